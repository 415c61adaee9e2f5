/*
 * Runs a registered child entry point when started with --sv-child, otherwise every GoogleTest
 * test.
 */
#include <gmock/gmock.h>

#include <cstring>

#include "child_races.h"
#include "sv_test.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--sv-child") == 0) return svtest::runChildMain(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    svtest::watchChildRaces();
    return RUN_ALL_TESTS();
}
