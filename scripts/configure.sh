#!/usr/bin/env bash
# Configures build/, the folder the run command and the test command's g++
# stage share: both call this, so that whichever runs second builds only what
# the first left out. Extra arguments are passed to cmake.
#
# Optimised like a release, without debug information: no test and no tool
# reads it (crash dumps name their frames from the dynamic symbols), and it
# is most of what the linker writes. The test programs' own code is built at
# -O1; the code under test keeps -O2.
set -euo pipefail
cd "$(dirname "$0")/.."
flags="-O2 -g0 -DNDEBUG"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" \
  "-DSONVARI_TEST_CODE_FLAGS=-O1" "$@"
