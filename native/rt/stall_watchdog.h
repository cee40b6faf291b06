// Frame-stall watchdog and sampling profiler, both off unless an environment variable asks:
//   ZQ6_STALL_TRACE     (present) stall mode: when the frames stop, sample the heartbeat thread's stack
//   ZQ6_PROFILE         (present) profiling mode, which wins: sample every 2 ms whatever the frames do
//   ZQ6_PROFILE_THREAD  profiling mode: sample every thread whose name begins with this prefix (empty:
//                       every thread, the watchdog included); absent: the heartbeat thread
//   ZQ6_STALL_ALL       stall mode: a stall samples every thread but the watchdog, six passes at most
//   ZQ6_STALL_TRAP      stall mode: "lo:hi" seconds of run time in which the first stall of 41 ms or
//                       more raises SIGTRAP once (a debugger stops there; without one the process ends)
//
// The frame hooks call Heartbeat at the start of every call. The first heartbeat prints where the code
// lies ("STALLBASE %p" with Heartbeat's own address, "LIBBASE <path> 0x<load address>" per shared
// object) and starts the watchdog; each sample is one line on standard error:
//   STALLBT t=<monotonic ms> th=<thread name, spaces as "_"> <return address>...
// Only the first heartbeat's thread is sampled in the default modes. Every thread the samples interrupt
// sees its sleep cut short (EINTR); the watchdog and the frame loop resume theirs, other code may not.
#pragma once

#include <cstdint>

namespace zq6rt::hooks::detail {

// Marks a frame: one clock read and one atomic exchange when a mode is on, nothing else.
void Heartbeat();

// The watchdog thread's body (never returns) and the SIGUSR2 handler that writes a sample line.
void StallWatchdog();
void StallSampleHandler(int signal);

// The run-time window of the trap, in seconds.
struct TrapWindow {
  double lo = 0;
  double hi = 1000000000;
};
// Reads "lo:hi"; reading stops at the first part that is no number, the rest keep their defaults
// ("5" and "5:" give 5 to 1e9, ":7" and "x" give 0 to 1e9).
TrapWindow ParseTrapWindow(const char* text);

// True when the trap fires on this wake-up: not fired yet, a gap of at least 41 ms, the run time inside
// the window.
bool TrapDue(int64_t gap_ms, bool trapped, const TrapWindow& window, double since_start_s);

// What one stall-mode wake-up does after a heartbeat gap, given the late wake-ups of this stall so far.
enum class StallSample { kNone, kHeartbeatThread, kAllThreads };
struct StallStep {
  StallSample sample = StallSample::kNone;
  int32_t count = 0;  // the late wake-ups of the stall after this one
};
StallStep StepStall(int64_t gap_ms, int32_t count, bool all_threads);

}  // namespace zq6rt::hooks::detail
