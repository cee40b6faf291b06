// The stall watchdog and sampling profiler: its decisions as tables, and whole runs in child processes
// (a driver that makes heartbeats and hangs), since its switches are read once per process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rt/stall_watchdog.h"
#include "support/child_run.h"

namespace {

using namespace zq6rt::hooks::detail;
using zq6test::EnvChanges;
using zq6test::RunSplit;

TEST(StallTrapWindow, ReadingStopsAtTheFirstPartThatIsNoNumber) {
  struct Case {
    const char* text;
    double lo, hi;
  };
  const Case cases[] = {
      {"5", 5, 1e9},       {"5:", 5, 1e9},       {":7", 0, 1e9},          {"x", 0, 1e9},
      {"", 0, 1e9},        {"1.5:2.5", 1.5, 2.5}, {"3:x", 3, 1e9},         {"0:1000000000", 0, 1e9},
      {"2:1", 2, 1},  // an empty window: the trap never fires
  };
  for (const Case& c : cases) {
    const TrapWindow w = ParseTrapWindow(c.text);
    EXPECT_EQ(w.lo, c.lo) << c.text;
    EXPECT_EQ(w.hi, c.hi) << c.text;
  }
}

TEST(StallTrapWindow, TheTrapFiresOnceOnALongGapInsideTheWindow) {
  const TrapWindow w = {1.5, 2.5};
  struct Case {
    int64_t gap;
    bool trapped;
    double t;
    bool due;
  };
  const Case cases[] = {
      {41, false, 2.0, true},  {40, false, 2.0, false}, {41, true, 2.0, false},
      {500, false, 1.5, true}, {500, false, 2.5, true}, {500, false, 1.49, false}, {500, false, 2.51, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrapDue(c.gap, c.trapped, w, c.t), c.due) << c.gap << " " << c.trapped << " " << c.t;
  }
}

TEST(StallStep, GapsCountsAndPasses) {
  struct Case {
    int64_t gap;
    int32_t count;
    bool all;
    StallSample sample;
    int32_t next;
  };
  const Case cases[] = {
      {30, 0, false, StallSample::kNone, 0},              // no stall yet
      {30, 17, false, StallSample::kNone, 0},             // on time again: the next stall starts afresh
      {31, 0, false, StallSample::kHeartbeatThread, 1},   // a stall's first sample
      {31, 39, false, StallSample::kHeartbeatThread, 40}, // its fortieth
      {31, 40, false, StallSample::kNone, 40},            // and no more
      {5000, 40, false, StallSample::kNone, 40},
      {31, 5, true, StallSample::kAllThreads, 6},  // the sixth pass over every thread
      {31, 6, true, StallSample::kNone, 7},        // no seventh; the count still runs on
      {31, 40, true, StallSample::kNone, 40},
      {30, 6, true, StallSample::kNone, 0},
  };
  for (const Case& c : cases) {
    const StallStep step = StepStall(c.gap, c.count, c.all);
    EXPECT_EQ(step.sample, c.sample) << c.gap << " " << c.count << " " << c.all;
    EXPECT_EQ(step.count, c.next) << c.gap << " " << c.count << " " << c.all;
  }
}

// ---- whole runs -----------------------------------------------------------------------------------------

struct Sample {
  std::string thread;
  std::vector<std::string> addresses;
};

struct DriverRun {
  zq6test::ChildResult result;
  std::vector<Sample> samples;
  std::vector<std::string> bases;      // STALLBASE lines
  std::map<std::string, uint64_t> libs;  // LIBBASE path -> load address
};

DriverRun Drive(std::vector<std::string> commands, EnvChanges env) {
  for (const char* name : {"ZQ6_STALL_TRACE", "ZQ6_PROFILE", "ZQ6_PROFILE_THREAD", "ZQ6_STALL_ALL", "ZQ6_STALL_TRAP"}) {
    env.try_emplace(name, std::nullopt);
  }
  commands.insert(commands.begin(), ZQ6_STALL_DRIVER);
  DriverRun run;
  run.result = RunSplit(commands, env);
  std::istringstream lines(run.result.err);
  static const std::regex kSample(R"(STALLBT t=\d+ th=(\S*)((?: 0x[0-9a-f]+)+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kSample)) {
      Sample s{m[1], {}};
      std::istringstream words(m[2].str());
      for (std::string w; words >> w;) s.addresses.push_back(w);
      run.samples.push_back(s);
    } else if (line.rfind("STALLBASE ", 0) == 0) {
      run.bases.push_back(line);
    } else if (line.rfind("LIBBASE ", 0) == 0) {
      std::istringstream words(line.substr(8));
      std::string path, address;
      words >> path >> address;
      run.libs[path] = std::stoull(address, nullptr, 16);
    }
  }
  return run;
}

size_t SamplesOf(const DriverRun& run, const std::string& thread) {
  size_t n = 0;
  for (const Sample& s : run.samples) n += s.thread == thread;
  return n;
}

TEST(StallRun, AHangOfOneSecondGivesFortySamplesOfTheHeartbeatThread) {
  const DriverRun run = Drive({"name:driver", "beat", "hang:1000"}, {{"ZQ6_STALL_TRACE", ""}});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.samples.size(), 40u) << run.result.err;
  EXPECT_EQ(SamplesOf(run, "driver"), 40u) << run.result.err;
  EXPECT_EQ(run.bases.size(), 1u) << run.result.err;
  EXPECT_TRUE(std::regex_match(run.bases.front(), std::regex("STALLBASE 0x[0-9a-f]+")));
  bool libc = false;
  for (const auto& [path, address] : run.libs) libc = libc || path.find("libc.so") != std::string::npos;
  EXPECT_TRUE(libc) << run.result.err;
  for (const Sample& s : run.samples) EXPECT_LE(s.addresses.size(), 96u);
}

TEST(StallRun, HeartbeatsEveryTenMillisecondsGiveNoSample) {
  // A loaded machine may oversleep a 10 ms sleep past 30 ms, which is a stall: such a run is tried again
  // (the driver says its longest gap); one whose gaps all stayed below 30 ms must give no sample.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const DriverRun run = Drive({"beats:10:50", "quit"}, {{"ZQ6_STALL_TRACE", "1"}});
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.bases.size(), 1u);
    double max_gap = 1e9;
    ASSERT_EQ(std::sscanf(run.result.out.c_str(), "MAXGAP %lf", &max_gap), 1) << run.result.out;
    if (max_gap >= 30) continue;
    EXPECT_EQ(run.samples.size(), 0u) << run.result.err;
    return;
  }
  GTEST_SKIP() << "every run overslept a heartbeat past 30 ms: the machine is too loaded to tell";
}

TEST(StallRun, WithoutASwitchNothingStarts) {
  const DriverRun run = Drive({"beat", "hang:200"}, {});
  ASSERT_EQ(run.result.exit_status, 0);
  EXPECT_EQ(run.result.err, "");
}

TEST(StallRun, ANameWithSpacesShowsUnderscores) {
  const DriverRun run = Drive({"name:a b", "beat", "hang:500"}, {{"ZQ6_STALL_TRACE", ""}});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  ASSERT_FALSE(run.samples.empty()) << run.result.err;
  EXPECT_EQ(SamplesOf(run, "a_b"), run.samples.size()) << run.result.err;
}

TEST(StallRun, AStallInsideTheTrapWindowEndsTheProcessBySigtrap) {
  const DriverRun run = Drive({"beat", "hang:1000"}, {{"ZQ6_STALL_TRACE", ""}, {"ZQ6_STALL_TRAP", "0:1000000000"}});
  EXPECT_EQ(run.result.term_signal, SIGTRAP) << run.result.err;
  // Outside the window, the same stall is only sampled.
  const DriverRun late = Drive({"beat", "hang:500"}, {{"ZQ6_STALL_TRACE", ""}, {"ZQ6_STALL_TRAP", "100000:"}});
  EXPECT_EQ(late.result.exit_status, 0) << late.result.err;
  EXPECT_FALSE(late.samples.empty());
}

TEST(StallRun, StallAllSamplesEveryThreadButTheWatchdogSixTimes) {
  const DriverRun run = Drive({"name:driver", "thread:helper", "beat", "hang:600"},
                        {{"ZQ6_STALL_TRACE", ""}, {"ZQ6_STALL_ALL", ""}});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  // Six passes (the watchdog, which inherits the driver's name, left out); a pass that finds a thread's
  // previous sample still pending merges with it, so a busy machine may show fewer.
  EXPECT_LE(SamplesOf(run, "helper"), 6u) << run.result.err;
  EXPECT_GE(SamplesOf(run, "helper"), 3u) << run.result.err;
  EXPECT_LE(SamplesOf(run, "driver"), 6u) << run.result.err;
  EXPECT_GE(SamplesOf(run, "driver"), 3u) << run.result.err;
  EXPECT_EQ(SamplesOf(run, "driver") + SamplesOf(run, "helper"), run.samples.size());
}

TEST(StallRun, ProfilingWinsOverStallModeAndSamplesEveryTwoMilliseconds) {
  // Both switches and a trap: profiling, so no trap and more samples than a stall's forty.
  const DriverRun run = Drive({"name:driver", "beat", "hang:400"},
                        {{"ZQ6_STALL_TRACE", ""}, {"ZQ6_PROFILE", "1"}, {"ZQ6_STALL_TRAP", "0:1000000000"}});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_GT(SamplesOf(run, "driver"), 40u) << run.result.err;
  EXPECT_EQ(SamplesOf(run, "driver"), run.samples.size());
}

TEST(StallRun, AProfilePrefixChoosesTheThreadsAndAnEmptyOneTakesThemAll) {
  const DriverRun some = Drive({"name:driver", "thread:worker-1", "thread:other", "beat", "hang:300"},
                         {{"ZQ6_PROFILE", ""}, {"ZQ6_PROFILE_THREAD", "work"}});
  ASSERT_EQ(some.result.exit_status, 0) << some.result.err;
  EXPECT_GT(SamplesOf(some, "worker-1"), 10u) << some.result.err;
  EXPECT_EQ(SamplesOf(some, "worker-1"), some.samples.size()) << some.result.err;

  const DriverRun all = Drive({"name:driver", "thread:worker-1", "thread:other", "beat", "hang:300"},
                        {{"ZQ6_PROFILE", ""}, {"ZQ6_PROFILE_THREAD", ""}});
  ASSERT_EQ(all.result.exit_status, 0) << all.result.err;
  std::set<std::string> threads;
  for (const Sample& s : all.samples) threads.insert(s.thread);
  EXPECT_EQ(threads, (std::set<std::string>{"driver", "worker-1", "other"})) << all.result.err;
  // The driver's name counts the driver and the watchdog, which inherited it.
  EXPECT_GT(SamplesOf(all, "driver"), SamplesOf(all, "other") * 5 / 4) << all.result.err;
}

}  // namespace
