// Whole runs of zq6 on the demo's draws scene (lavapipe, validation on): the draw path's once-only
// reports, and the pipeline cache carried from one run to the next over one folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/read_file.h"
#include "zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The scene's distinct pipelines: its draws differ in shaders, topology, restart, rectangle lists and
// the blend, depth, stencil, mask and cull state.
constexpr size_t kScenePipelines = 21;

std::string PackArg() { return std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"; }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DemoDraws : public Zq6Run {
 protected:
  // The scene with a loading screen long enough for a second run to build every listed pipeline first.
  zq6test::ChildRun Run(uint32_t frames = 200, uint32_t loading = 160, Env extra = {}) {
    Env env = {{"ZQ6_DEMO_SCENE", "draws"},
               {"ZQ6_DEMO_FRAMES", std::to_string(frames)},
               {"ZQ6_DEMO_DRAWS_LOADING", std::to_string(loading)},
               {"ZQ6_VK_VALIDATION", "1"},
               {"ZQ6_PIPELINE_CACHE", ""},  // the tests' "off" would win over the folder
               {"ZQ6_PIPELINE_CACHE_DIR", (home() / "pipelines").string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunZq6(env, {DemoRoot(), PackArg()});
  }
  uint32_t ListedRecords() {
    const std::string list = zq6test::ReadWhole(home() / "pipelines" / "pipelines.list");
    if (list.size() < 16 || list.compare(0, 8, "ZQ6PLST2") != 0) return 0;
    uint32_t n = 0;
    std::memcpy(&n, list.data() + 8, 4);
    return n;
  }
};

TEST_F(DemoDraws, ASecondRunBuildsTheScenesPipelinesAheadOfTime) {
  const zq6test::ChildRun first = Run();
  EXPECT_EQ(first.status, 0) << first.output;
  ExpectDemoPassed(first.output);
  EXPECT_THAT(first.output, Not(HasSubstr("VULKAN ERROR")));
  const std::string folder = (home() / "pipelines").string();
  EXPECT_THAT(first.output, HasSubstr("RENDER pipeline cache: " + folder + " (driver blob 0 KB, 0 pipelines listed)"));
  // The once-only reports, once each.
  EXPECT_EQ(Occurrences(first.output, "RENDER draw skipped, unidentified vertex shader"), 1u) << first.output;
  EXPECT_EQ(Occurrences(first.output, "RENDER vertex attribute dropped (another fetch feeds the same input): vs="), 1u);
  EXPECT_EQ(Occurrences(first.output, "RENDER fetch swizzle differs: vs="), 1u);
  EXPECT_EQ(Occurrences(first.output, "RENDER draw skipped (idx): guest data out of range: index buffer 1FFFFFFC"), 1u);
  EXPECT_EQ(Occurrences(first.output, "RENDER draw skipped (ring): guest data out of range"), 1u);
  EXPECT_EQ(ListedRecords(), kScenePipelines);

  const zq6test::ChildRun second = Run();
  EXPECT_EQ(second.status, 0) << second.output;
  ExpectDemoPassed(second.output);
  EXPECT_THAT(second.output, Not(HasSubstr("VULKAN ERROR")));
  const std::string n = std::to_string(kScenePipelines);
  EXPECT_THAT(second.output, HasSubstr("RENDER pipeline cache: " + folder + " (driver blob 0 KB, " + n +
                                       " pipelines listed)"));
  EXPECT_THAT(second.output, HasSubstr("RENDER pipelines ahead of time: " + n + " of " + n + " listed, "));
  EXPECT_EQ(ListedRecords(), kScenePipelines);  // nothing new to list
}

TEST_F(DemoDraws, WithoutTheCompilePoolEachPipelineIsBuiltByItsDraw) {
  const zq6test::ChildRun run = Run(20, 5, {{"ZQ6_PIPELINE_ASYNC", "0"}});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("RENDER pipelines: built by the draw that needs them (ZQ6_PIPELINE_ASYNC=0)"));
  EXPECT_THAT(run.output, Not(HasSubstr("compiled by")));
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
}

}  // namespace
}  // namespace game_test
