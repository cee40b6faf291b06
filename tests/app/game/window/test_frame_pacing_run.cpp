// Whole runs of zq6 on the demo's pacing scene: the frame-swap hook's timeline, frame trace and
// slowdown log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;

std::vector<std::smatch> All(const std::string& text, const std::regex& re) {
  std::vector<std::smatch> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    found.push_back(*it);
  }
  return found;
}

class FramePacingRun : public Zq6Run {
 protected:
  zq6test::ChildRun Pacing(const std::string& list, int frames, Env extra = {}) {
    Env env = {{"ZQ6_DEMO_SCENE", "pacing"},
               {"ZQ6_DEMO_PACING", list},
               {"ZQ6_DEMO_FRAMES", std::to_string(frames)},
               {"ZQ6_FRAME_TRACE", "1"},
               {"ZQ6_TIMELINE", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunZq6(env, {DemoRoot()});
  }
};

TEST_F(FramePacingRun, ASteadyPaceGivesTwoSecondStatisticsAtItsInterval) {
  const auto run = Pacing("16.667", 300);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(T\+\d+\.\ds VdSwap #1\n)"))) << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(T\+\d+\.\ds VdSwap #60\n)"))) << run.output;
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("VdSwap #600")));
  const auto stats = All(run.output, std::regex(R"(SWAP n=(\d+) mean=([0-9.]+) p95=[0-9.]+ max=[0-9.]+ >20ms=\d+ >25ms=\d+ >33ms=\d+\n)"));
  ASSERT_GE(stats.size(), 2u) << run.output;
  for (const auto& m : stats) EXPECT_NEAR(std::stod(m[2]), 16.667, 16.667 * 0.02) << m[0];
}

TEST_F(FramePacingRun, AHitchAfterEveryFiftyFramesIsReportedEachTime) {
  const auto run = Pacing("16.667*50,80", 160);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  // Three requested hitches, after frames 50, 101 and 152 (a loaded machine may add its own).
  const auto hitches = All(run.output, std::regex(R"(T\+\d+\.\d\ds HITCH guest frame interval (\d+) ms\n)"));
  size_t requested = 0;
  // 80 ms as asked; a busy machine makes it longer, or shorter by as much as the frame before it ended late
  // (the pacer keeps its deadlines): one of 73 ms was seen.
  for (const auto& m : hitches) requested += std::stoi(m[1]) >= 60;
  EXPECT_GE(requested, 3u) << run.output;
}

TEST_F(FramePacingRun, ASlowStretchAfterTwentySecondsIsLoggedToThePerfLog) {
  // zq6 writes logs/perf.log under its current folder: the test's home.
  std::filesystem::create_directories(home() / "logs");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(home());
  const std::time_t started = std::time(nullptr);
  // Three seconds at 50 fps after about 22 s: at least two whole monitor windows inside the stretch.
  const auto run = Pacing("16.667*1300,20*150", 1450);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  const std::string log = zq6test::ReadWhole(home() / "logs" / "perf.log");
  const auto lines = All(log, std::regex(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] game ran at ([0-9.]+) fps over ([0-9.]+) s, worst frame (\d+) ms\n)"));
  ASSERT_FALSE(lines.empty()) << log;
  bool fifty = false;
  for (const auto& m : lines) {
    std::tm tm{};
    strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    EXPECT_GE(std::mktime(&tm), started + 19) << "a line in the first 20 s: " << m[0];
    fifty = fifty || std::abs(std::stod(m[2]) - 50.0) <= 2.0;
  }
  EXPECT_TRUE(fifty) << log;
}

}  // namespace
}  // namespace game_test
