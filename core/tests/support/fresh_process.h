// Runs a test body in a freshly started copy of the test program (a gtest death test
// that must exit 0), for behaviour that only a process's first use shows: once-per-process
// slots, the clock's origin, the process log.
#pragma once

namespace vesko::testing {

// Fails the calling test when body fails an assertion or the copy does not exit cleanly.
void in_fresh_process(void (*body)());

}  // namespace vesko::testing
