/*
 * Records a monotonic start time once, when the program loads, and answers the elapsed seconds
 * since then.
 */
#include "rt/process_clock.h"

#include <chrono>

namespace {
const std::chrono::steady_clock::time_point g_process_t0 = std::chrono::steady_clock::now();
}  // namespace

namespace zq6rt::hooks {

// duration<double> turns the tick difference into fractional seconds, so 1500 ms after load gives
// 1.5.
double SinceStart() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_t0).count(); }

}  // namespace zq6rt::hooks
