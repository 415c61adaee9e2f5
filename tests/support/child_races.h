#pragma once
// What ThreadSanitizer finds in the processes a test starts. Under SV_TSAN a
// test program hands its children (and theirs) options of their own: each
// writes its reports to a file of a folder of this run, carries on, and ends
// with kChildRaceExit in place of its exit code when it made one. Children
// read the same suppression file as the test, so blind spots never get that
// far: a report in a child is a race, and the test that started the child
// fails with it. Without SV_TSAN both calls do nothing.
namespace svtest {

// Not an exit code of ours (nor the sanitizer's own 66, which is what a child
// with the test's options would give).
constexpr int kChildRaceExit = 86;

// From main(), in the test program itself (not in its children): sets the
// children's options and fails each test that leaves a report behind.
void watchChildRaces();
// When a child is reaped: fails the running test with that child's report.
void childEnded(int pid, int exitCode);
// When a test ends: fails it with the reports of processes it started that
// were reaped elsewhere (a program it killed, the helpers a program starts).
void reportLeftBehindRaces();

}  // namespace svtest
