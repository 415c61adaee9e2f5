#!/usr/bin/env bash
# Builds everything and runs every test, in three stages:
#  1. g++: the whole tree, every test, the benchmarks built (not run);
#  2. clang under AddressSanitizer and UndefinedBehaviorSanitizer: the
#     Qt-free test areas and every fuzz target, run for a bounded number of
#     inputs;
#  3. clang under ThreadSanitizer: the Qt-free test areas and the Qt areas
#     whose code starts threads.
# The sanitizer stages build only what they run (SONVARI_TEST_AREAS, target
# sv_test_programs). Each stage prints its wall time and the CPU time of its
# processes; the README's test section has the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Most tests wait on timers and on other processes: twice as many run at
# once as there are cores.
test_jobs=$((2 * jobs))

ticks=$(getconf CLK_TCK)
summary=()
# CPU seconds (user+sys) of this shell's finished children so far.
child_cpu() {
  local -a stat
  read -ra stat < <(sed 's/^.*) //' "/proc/$$/stat")
  echo $(((stat[13] + stat[14]) * 100 / ticks))
}
# stage NAME COMMAND...: runs COMMAND and prints how long it took.
stage() {
  local name=$1
  shift
  local t0=$SECONDS c0
  c0=$(child_cpu)
  "$@"
  local c1
  c1=$(child_cpu)
  local line
  line=$(printf '%-30s %5d s wall  %7d.%02d s CPU' "$name" $((SECONDS - t0)) $(((c1 - c0) / 100)) $(((c1 - c0) % 100)))
  echo "== stage: $line"
  summary+=("$line")
}

# Tests that fail are run again (up to three times in all) before they count
# as failed: the cross-process and clock-driven tests share a busy machine.
# Every test that passed only on a retry is named at the end of the command,
# with the GoogleTest cases its failed runs reported, so that new ones are seen.
retried=()
# run_tests BUILD_DIR [JOBS]
run_tests() {
  local status=0 line
  ctest --test-dir "$1" --output-on-failure -j "${2:-$test_jobs}" --repeat until-pass:3 || status=$?
  while IFS= read -r line; do
    retried+=("$1: $line")
  done < <(retried_tests "$1/Testing/Temporary/LastTest.log")
  return "$status"
}

# Reads ctest's log of a run (every run of every test, in the order they
# ended) and prints each test whose last run passed after a failed one:
# "NAME (failed F of R runs): CASE, CASE".
retried_tests() {
  [ -f "$1" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, ": ") + 2); cases = ""; state = "head"; next }
    state == "head" && $0 == "Output:" { state = "rule"; next }
    state == "rule" { state = "output"; next }
    state == "output" && $0 == "<end of output>" { state = "result"; next }
    state == "output" && /^\[  FAILED  \] [^ ]/ {
      c = $4; sub(/,$/, "", c)
      if (c !~ /^[0-9]+$/ && index(" " cases " ", " " c " ") == 0) cases = cases " " c
      next
    }
    state == "result" && /^Test (Passed|Failed)/ {
      if (!(name in runs)) { order[++n] = name; runs[name] = 0; fails[name] = 0; failed[name] = "" }
      runs[name]++
      passed[name] = ($0 == "Test Passed.")
      if (!passed[name]) {
        fails[name]++
        k = split(cases, list, " ")
        for (i = 1; i <= k; i++)
          if (index(" " failed[name] " ", " " list[i] " ") == 0) failed[name] = failed[name] " " list[i]
      }
      state = ""
      next
    }
    END {
      for (i = 1; i <= n; i++) {
        t = order[i]
        if (fails[t] == 0 || !passed[t]) continue
        shown = substr(failed[t], 2); gsub(/ /, ", ", shown)
        printf "%s (failed %d of %d runs)%s\n", t, fails[t], runs[t], shown == "" ? "" : ": " shown
      }
    }' "$1"
}

# The g++ build is build/, configured as the run command does
# (scripts/configure.sh); the sanitizer builds at -O1 with line tables and
# qualified function names, which their reports and the suppressions need.
san_flags="-O1 -gline-tables-only -fdebug-info-for-profiling -DNDEBUG"

gxx() {
  bash scripts/configure.sh
  cmake --build build -j "$jobs"
  QT_QPA_PLATFORM=offscreen run_tests build
}

asan() {
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$san_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$san_flags" \
    -DSONVARI_SANITIZE=ON -DSONVARI_FUZZ=ON -DSONVARI_BENCH=OFF -DSONVARI_TEST_AREAS=qt-free
  cmake --build build-san -j "$jobs" --target sv_test_programs
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests build-san
}

# tests/tsan.supp names only the places where ThreadSanitizer cannot see the
# synchronisation that is there; the children of tests get options of their
# own (tests/support/child_races.h). Threads left joinable are not reported:
# the program's workers are joined at the end of its main, which a test and
# the children it starts with a window never reach.
tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$san_flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$san_flags" \
    -DSONVARI_TSAN=ON -DSONVARI_BENCH=OFF "-DSONVARI_TEST_AREAS=qt-free;ui;report;news;online;routing;engine"
  cmake --build build-tsan -j "$jobs" --target sv_test_programs
  # One test per core here: instrumented processes start several times slower,
  # and with twice as many at once the cable sessions' route-guard helpers
  # missed their 1.5 s readiness.
  QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0" \
    run_tests build-tsan "$jobs"
}

# The figures of the stages that ran, also when one fails.
print_summary() {
  echo "== stages ($jobs cores):"
  printf '   %s\n' "${summary[@]}"
  if ((${#retried[@]})); then
    echo "== passed only on a retry (${#retried[@]}):"
    printf '   %s\n' "${retried[@]}"
  else
    echo "== passed only on a retry: none"
  fi
}
trap print_summary EXIT

stage "packages" bash scripts/deps.sh
stage "g++ (all, benchmarks built)" gxx
stage "clang ASan/UBSan + fuzz" asan
stage "clang ThreadSanitizer" tsan
