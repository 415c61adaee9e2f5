// Precompiled for the test programs: what every larger target gets, with
// GoogleTest and, where the area links it, Qt's test library.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#ifdef QT_TESTLIB_LIB
#include <QSignalSpy>
#include <QTest>
#endif
