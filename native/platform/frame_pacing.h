// The frame-swap hook's timing of the game's frames, as classes over given times so that the rules can be
// tested without a clock:
//   GuestFrameMonitor  frame intervals for the FPS meter, and one-second windows that judge the pace
//                      (slow after the first 20 s of the run: below 55 fps or a frame above 50 ms)
//   FrameTrace         ZQ6_FRAME_TRACE: the intervals of two-second windows and their statistics line
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zq6plat {

using FrameClock = std::chrono::steady_clock;

class GuestFrameMonitor {
 public:
  struct Swap {
    bool has_interval = false;  // false on the first swap, which only starts the window
    double interval_ms = 0;
    bool window_ended = false;  // a window of at least 1 s ended with this swap
    bool slow = false;          // ... and it was slow, after the first 20 s of the run
    double fps = 0, window_s = 0, worst_ms = 0;  // the ended window's figures
  };
  Swap OnSwap(FrameClock::time_point now, double since_start_s);

 private:
  bool started_ = false;
  FrameClock::time_point window_start_{}, last_{};
  int32_t frames_ = 0;
  double worst_ms_ = 0;
};

// The slowdown log's line for a slow window: "[<local time>] game ran at %.1f fps over %.1f s, worst
// frame %.0f ms\n".
std::string PerfLine(std::time_t when, double fps, double window_s, double worst_ms);
// Appends the line to logs/perf.log of the current folder. No "logs" folder: no line, and no word; a line
// that cannot be written (a full disk) is cut back and told once per cause ("perf.log: <reason>").
void AppendPerfLine(const std::string& line);

class FrameTrace {
 public:
  struct Swap {
    bool has_interval = false;  // false on the first call
    double interval_ms = 0;
    std::string stats;          // the SWAP line when a two-second window ended, else empty
  };
  Swap OnSwap(FrameClock::time_point now);

 private:
  bool started_ = false;
  FrameClock::time_point window_start_{}, last_{};
  std::vector<double> intervals_;
};

// "SWAP n=%zu mean=%.2f p95=%.2f max=%.1f >20ms=%d >25ms=%d >33ms=%d\n" over intervals (not empty); p95 is
// the sorted element at index truncate(n * 0.95).
std::string SwapStats(const std::vector<double>& intervals_ms);

}  // namespace zq6plat
