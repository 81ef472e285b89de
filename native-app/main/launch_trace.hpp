// Timestamps of the launch's steps, for the start-up benchmark: in a build
// configured with WALKORA_LAUNCH_TRACE (the benchmark preset's), each step
// writes one line "launch-trace <step> <milliseconds>" on standard error,
// the time read from the monotonic clock, which the benchmark relates to the
// moment it started the program. In every other build a mark is nothing.
#pragma once

namespace launch_trace {

#if WALKORA_LAUNCH_TRACE
// One line for the step that just ended; `step` is one word.
void mark(const char* step);
#else
inline void mark(const char*) {}
#endif

}  // namespace launch_trace
