/*
 * Times the game's frame swaps from the times it is given rather than from a clock.
 * GuestFrameMonitor turns each swap into an interval and, once at least a second has passed,
 * closes a window with its frame rate, worst frame and slow verdict. FrameTrace gathers two-second
 * windows of intervals and hands them to SwapStats for a summary line. PerfLine and AppendPerfLine
 * format and write the slowdown log line. Each class's first call only starts its clock.
 */
#include "platform/frame_pacing.h"

#include <algorithm>
#include <cstdio>

#include "os/written_file.h"

namespace zq6plat {
namespace {

constexpr double kWindowSeconds = 1.0;
constexpr double kGraceSeconds = 20.0;
constexpr double kSlowFps = 55.0;
constexpr double kSlowFrameMs = 50.0;
constexpr auto kTraceWindow = std::chrono::seconds(2);

double Ms(FrameClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

GuestFrameMonitor::Swap GuestFrameMonitor::OnSwap(FrameClock::time_point now, double since_start_s) {
  Swap swap;
  if (!started_) {
    started_ = true;
    last_ = window_start_ = now;
    return swap;
  }
  swap.has_interval = true;
  swap.interval_ms = Ms(now - last_);
  last_ = now;
  ++frames_;
  worst_ms_ = std::max(worst_ms_, swap.interval_ms);
  // Windows end on the first swap at or past one second, so they run slightly long: 60 frames over
  // 1.02 s give 58.8 fps.
  const double window_s = Ms(now - window_start_) / 1000.0;
  if (window_s >= kWindowSeconds) {
    swap.window_ended = true;
    swap.window_s = window_s;
    swap.fps = frames_ / window_s;
    swap.worst_ms = worst_ms_;
    // Example: at 30 s of run time, 58.8 fps with one 60 ms frame is slow because of the frame;
    // before 20 s nothing is slow.
    swap.slow = since_start_s > kGraceSeconds && (swap.fps < kSlowFps || worst_ms_ > kSlowFrameMs);
    window_start_ = now;
    frames_ = 0;
    worst_ms_ = 0;
  }
  return swap;
}

void AppendPerfLine(const std::string& line) {
  static zq6os::FileWriter writer("perf.log");
  writer.Append("logs/perf.log", line);
}

std::string PerfLine(std::time_t when, double fps, double window_s, double worst_ms) {
  char stamp[32] = {};
  std::tm local{};
  localtime_r(&when, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char line[128];
  std::snprintf(line, sizeof line, "[%s] game ran at %.1f fps over %.1f s, worst frame %.0f ms\n", stamp, fps, window_s,
                worst_ms);
  return line;
}

FrameTrace::Swap FrameTrace::OnSwap(FrameClock::time_point now) {
  Swap swap;
  if (!started_) {
    started_ = true;
    window_start_ = last_ = now;
    return swap;
  }
  swap.has_interval = true;
  swap.interval_ms = Ms(now - last_);
  last_ = now;
  intervals_.push_back(swap.interval_ms);
  if (now - window_start_ >= kTraceWindow) {
    swap.stats = SwapStats(intervals_);
    intervals_.clear();
    window_start_ = now;
  }
  return swap;
}

std::string SwapStats(const std::vector<double>& intervals_ms) {
  std::vector<double> sorted = intervals_ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  int over20 = 0, over25 = 0, over33 = 0;
  for (double v : sorted) {
    sum += v;
    over20 += v > 20.0;
    over25 += v > 25.0;
    over33 += v > 33.4;
  }
  const size_t n = sorted.size();
  // An empty list gives an empty string, before any element is indexed.
  if (n == 0) return {};
  char line[160];
  std::snprintf(line, sizeof line, "SWAP n=%zu mean=%.2f p95=%.2f max=%.1f >20ms=%d >25ms=%d >33ms=%d\n", n, sum / n,
                sorted[static_cast<size_t>(n * 0.95)], sorted.back(), over20, over25, over33);
  return line;
}

}  // namespace zq6plat
