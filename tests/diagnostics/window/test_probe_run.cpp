// Whole runs of zq6 on the demo's D3D scene with the call probe on and off. The probe's files are read by
// an independent reader (probe_files.py), written from the record layouts alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ProbeRun = Zq6Run;

Env SceneEnv() {
  return {{"ZQ6_DEMO_SCENE", "d3d"}, {"ZQ6_DEMO_FRAMES", "8"}, {"ZQ6_DEMO_RUN_SECONDS", "1"}};
}

TEST_F(ProbeRun, TheFiveFilesHoldTheScenesCallsAsTheGameCountedThem) {
  const std::filesystem::path prefix = home() / "probe" / "p";
  std::filesystem::create_directories(prefix.parent_path());
  Env env = SceneEnv();
  env.emplace_back("ZQ6_D3D_PROBE", prefix.string());
  env.emplace_back("ZQ6_D3D_PROBE_WINDOW", "2:3");
  const zq6test::ChildRun run = RunZq6(env, {DemoRoot(), "--gpu=sdk"});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("D3DPROBE recording the 912 functions of the D3D block to " + prefix.string() +
                                    ".* (first 1500 calls of each; every call, with pointer dumps and PM4, in "
                                    "frames )\nD3DPROBE window: frames 2 to 4\n"));

  const std::filesystem::path output = home() / "output.txt";
  std::ofstream(output) << run.output;
  zq6os::SpawnOptions reader;
  reader.argv = {PYTHON3_PATH, PROBE_READER, prefix.string(), OVERRIDES_LIST, output.string(), "2", "3"};
  const zq6test::ChildRun read = zq6test::RunChild(reader, std::chrono::seconds(60));
  EXPECT_EQ(read.status, 0) << read.output;
}

TEST_F(ProbeRun, WithoutTheSwitchNoFileIsMadeAndTheSceneRunsTheSame) {
  const std::filesystem::path folder = home() / "probe";
  std::filesystem::create_directories(folder);
  const zq6test::ChildRun run = RunZq6(SceneEnv(), {DemoRoot(), "--gpu=sdk"});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("demo: d3d device "));
  EXPECT_THAT(run.output, HasSubstr("demo: calls 823D4CC8 "));
  EXPECT_THAT(run.output, Not(HasSubstr("D3DPROBE")));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The launcher and the mapper inherit the switch from whoever starts them, and start the game; only the
// process that hosts the game probes it. A zq6 that never launched the game module writes nothing.
TEST_F(ProbeRun, AProcessThatNeverLaunchedTheGameLeavesTheProbesFilesAlone) {
  const std::filesystem::path folder = home() / "probe";
  std::filesystem::create_directories(folder);
  const std::filesystem::path counts = folder / "p.counts";
  std::ofstream(counts) << "the game's counts\n";
  Env env = SceneEnv();
  env.emplace_back("ZQ6_D3D_PROBE", (folder / "p").string());
  env.emplace_back("ZQ6_GAME_MODULE", (home() / "no-such-module.so").string());
  const zq6test::ChildRun run = RunZq6(env, {DemoRoot(), "--gpu=sdk"});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("no-such-module.so"));
  EXPECT_THAT(run.output, Not(HasSubstr("D3DPROBE")));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"p.counts"});
  std::ifstream in(counts);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the game's counts\n");
}

}  // namespace
}  // namespace game_test
