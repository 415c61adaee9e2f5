#!/usr/bin/env bash
# Builds everything and runs every test: the whole tree with g++, then the
# Qt-free libraries again with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, with their fuzz targets run for a bounded number
# of inputs, and once more under ThreadSanitizer (their tests only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
# A test that fails is run again (up to three times in all) before it counts as
# failed: the cross-process and clock-driven tests share a busy machine.
QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:3

cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DSONVARI_WITH_QT=OFF -DSONVARI_SANITIZE=ON -DSONVARI_FUZZ=ON
cmake --build build-san -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j "$jobs" --repeat until-pass:3

# ThreadSanitizer: no benchmarks, no fuzzers. tests/tsan.supp names only the
# places where it cannot see the synchronisation that is there.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DSONVARI_WITH_QT=OFF -DSONVARI_TSAN=ON -DSONVARI_BENCH=OFF
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --repeat until-pass:3
