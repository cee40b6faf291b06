// The frame-swap hook's timing rules over given times: the monitor's windows and slowdown judgement, the
// perf line, and the frame trace's statistics; and the hook's wiring to the FPS meter and the timeline.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "platform/frame_pacing.h"
#include "rt/boundary.h"
#include "rt/host_services.h"
#include "support/in_child.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

using zq6plat::FrameClock;
using zq6plat::FrameTrace;
using zq6plat::GuestFrameMonitor;

FrameClock::time_point At(double ms) {
  return FrameClock::time_point(std::chrono::duration_cast<FrameClock::duration>(std::chrono::duration<double, std::milli>(ms)));
}

// Swaps at the given times (ms) with the run `since_start_s` seconds old; the result of the swap that
// ended a window, else of the last one.
GuestFrameMonitor::Swap Feed(GuestFrameMonitor& m, const std::vector<double>& times, double since_start_s) {
  GuestFrameMonitor::Swap last;
  for (double t : times) {
    last = m.OnSwap(At(t), since_start_s);
    if (last.window_ended) break;
  }
  return last;
}

std::vector<double> Steady(double start, double step, int frames) {
  std::vector<double> t;
  for (int i = 0; i < frames; ++i) t.push_back(start + step * i);
  return t;
}

TEST(GuestFrameMonitor, TheFirstSwapOnlyStartsTheWindow) {
  GuestFrameMonitor m;
  const auto first = m.OnSwap(At(1000), 30);
  EXPECT_FALSE(first.has_interval);
  EXPECT_FALSE(first.window_ended);
  const auto second = m.OnSwap(At(1016.5), 30);
  EXPECT_TRUE(second.has_interval);
  EXPECT_NEAR(second.interval_ms, 16.5, 1e-6);
}

TEST(GuestFrameMonitor, WindowsOfASecondJudgeThePaceAfterTheFirstTwentySeconds) {
  struct Case {
    const char* what;
    std::vector<double> times;  // the first starts the window
    double since_start_s;
    bool window_ended, slow;
    double fps;
  };
  std::vector<double> one_long = Steady(0, 1000.0 / 60, 61);
  for (size_t i = 30; i < one_long.size(); ++i) one_long[i] += 51 - 1000.0 / 60;  // one 51 ms interval
  std::vector<double> exactly55 = Steady(0, 18, 55);  // 54 intervals of 18 ms, then one to 1000 ms
  exactly55.push_back(1000);
  std::vector<double> slow_long = Steady(0, 16, 60);  // 59 frames, then one that ends a 1.2 s window
  slow_long.push_back(1200);
  const Case cases[] = {
      {"a second at 50 fps", Steady(0, 20, 61), 30, true, true, 50},
      {"the same in the first 20 s", Steady(0, 20, 61), 19.9, true, false, 50},
      {"1.2 s with 60 frames", slow_long, 30, true, true, 50},
      {"exactly 55.0 fps, no long frame", exactly55, 30, true, false, 55},
      {"60 fps with one 51 ms interval", one_long, 30, true, true, -1},
      {"60 fps", Steady(0, 1000.0 / 60, 61), 30, true, false, 60},
      {"not a second yet", Steady(0, 20, 40), 30, false, false, -1},
  };
  for (const Case& c : cases) {
    GuestFrameMonitor m;
    const auto swap = Feed(m, c.times, c.since_start_s);
    EXPECT_EQ(swap.window_ended, c.window_ended) << c.what;
    EXPECT_EQ(swap.slow, c.slow) << c.what;
    if (c.fps >= 0) {
      EXPECT_NEAR(swap.fps, c.fps, 0.01) << c.what;
    }
  }
}

TEST(GuestFrameMonitor, AnEndedWindowStartsAFreshOne) {
  GuestFrameMonitor m;
  Feed(m, {0, 20, 1100}, 30);  // a window of 1.1 s with a 1080 ms frame: slow, then reset
  const auto next = Feed(m, Steady(1100 + 1000.0 / 60, 1000.0 / 60, 60), 30);
  EXPECT_TRUE(next.window_ended);
  EXPECT_FALSE(next.slow) << "the long frame belonged to the last window";
  EXPECT_NEAR(next.worst_ms, 1000.0 / 60, 0.01);
}

TEST(GuestFrameMonitor, ThePerfLine) {
  const std::string line = zq6plat::PerfLine(1700000000, 50.0, 1.2, 20.4);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] game ran at 50\.0 fps over 1\.2 s, worst frame 20 ms\n)")))
      << line;
}

TEST(FrameTrace, StatisticsEveryTwoSeconds) {
  FrameTrace t;
  EXPECT_FALSE(t.OnSwap(At(0)).has_interval);
  std::string stats;
  double now = 0;
  int swaps = 0;
  while (stats.empty()) {
    now += 20;
    const auto swap = t.OnSwap(At(now));
    ASSERT_TRUE(swap.has_interval);
    stats = swap.stats;
    ++swaps;
  }
  EXPECT_EQ(now, 2000);
  EXPECT_EQ(stats, "SWAP n=100 mean=20.00 p95=20.00 max=20.0 >20ms=0 >25ms=0 >33ms=0\n");
  // The next window starts empty.
  EXPECT_TRUE(t.OnSwap(At(now + 20)).stats.empty());
}

TEST(FrameTrace, P95IsTheElementAtNTimes095) {
  std::vector<double> ten;
  for (int i = 10; i >= 1; --i) ten.push_back(i);  // sorted: 1..10; index 9 is the largest
  EXPECT_EQ(zq6plat::SwapStats(ten), "SWAP n=10 mean=5.50 p95=10.00 max=10.0 >20ms=0 >25ms=0 >33ms=0\n");
  std::vector<double> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  EXPECT_EQ(zq6plat::SwapStats(twenty), "SWAP n=20 mean=10.50 p95=20.00 max=20.0 >20ms=0 >25ms=0 >33ms=0\n");
  // The thresholds: above 20, above 25 and above 33.4 ms.
  EXPECT_EQ(zq6plat::SwapStats({20.0, 20.1, 25.0, 25.1, 33.4, 33.5}),
            "SWAP n=6 mean=26.18 p95=33.50 max=33.5 >20ms=5 >25ms=3 >33ms=1\n");
}

}  // namespace

// ---- the hook's wiring, in child processes (its switches are read once per process) --------------------

namespace {

class FrameRecorder : public zq6rt::InertServices {
 public:
  void NoteGuestFrame(double ms) override { frames.push_back(ms); }
  void DumpCvars() override { ++dumps; }
  std::vector<double> frames;
  int dumps = 0;
};

using zq6test::InChild;

// Swaps `n` times `ms` apart through the hook.
void Swaps(int n, int ms) {
  uint8_t memory[64] = {};
  for (int i = 0; i < n; ++i) {
    PPCContext ctx{};
    __wrap___imp__VdSwap(ctx, memory);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

TEST(FrameHookDeathTest, IntervalsReachTheFpsMeterAndTheTimelineCountsSwaps) {
  InChild(
      [] {
        setenv("ZQ6_TIMELINE", "1", 1);
        setenv("ZQ6_DUMP_CVARS", "1", 1);
        setenv("ZQ6_FRAME_TRACE", "1", 1);
        setenv("ZQ6_FRAME_DUMP", "/nonexistent-folder/dump.txt", 1);  // cannot be made: no dump
        static FrameRecorder host;
        zq6rt::SetHostServices(&host);
        Swaps(61, 2);
        if (host.frames.size() != 60 || host.dumps != 1) return 1;
        for (double ms : host.frames) {
          if (ms < 2.0) return 2;
        }
        return 0;
      },
      "^T\\+[0-9]+\\.[0-9]s VdSwap #1\nT\\+[0-9]+\\.[0-9]s VdSwap #60\n$");
}

// On a full disk (the file-size limit) the dump says why once, keeps only whole lines, and the frames go on.
TEST(FrameHookDeathTest, AFrameDumpOnAFullDiskSaysWhyOnceAndKeepsWholeLines) {
  // The death test's child runs the test again from its start: the folder reaches it by the environment.
  constexpr const char* kFolder = "ZQ6_TEST_FRAME_DUMP_FOLDER";
  std::optional<zq6test::TempDir> made;
  if (!std::getenv(kFolder)) {
    made.emplace("zq6-frame-dump");
    setenv(kFolder, made->path().c_str(), 1);
  }
  const std::string dump = std::string(std::getenv(kFolder)) + "/dump.txt";
  const std::string told = "^ZQ6_FRAME_DUMP: cannot write " + dump + ": File too large\n$";
  InChild(
      [&] {
        for (const char* name : {"ZQ6_TIMELINE", "ZQ6_DUMP_CVARS"}) unsetenv(name);
        setenv("ZQ6_FRAME_TRACE", "1", 1);
        setenv("ZQ6_FRAME_DUMP", dump.c_str(), 1);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit room{200, 200};
        REQUIRE(setrlimit(RLIMIT_FSIZE, &room) == 0);
        static FrameRecorder host;
        zq6rt::SetHostServices(&host);
        Swaps(41, 1);
        REQUIRE(host.frames.size() == 40);
        return 0;
      },
      told.c_str());
  unsetenv(kFolder);
  const std::string held = zq6test::ReadWhole(dump);
  ASSERT_FALSE(held.empty());
  EXPECT_LE(held.size(), 200u);
  EXPECT_EQ(held.back(), '\n') << held;
}

TEST(FrameHookDeathTest, WithoutTheSwitchesOnlyTheFpsMeterHearsOfFrames) {
  InChild(
      [] {
        for (const char* name : {"ZQ6_TIMELINE", "ZQ6_DUMP_CVARS", "ZQ6_FRAME_TRACE", "ZQ6_FRAME_DUMP"}) unsetenv(name);
        static FrameRecorder host;
        zq6rt::SetHostServices(&host);
        Swaps(3, 1);
        return host.frames.size() == 2 && host.dumps == 0 ? 0 : 1;
      },
      "^$");
}

}  // namespace
