// A whole run of zq6 on the demo with the shader pack the build made for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using DemoShaderPack = Zq6Run;

// The pack is current: the native GPU is chosen (it draws nothing yet), and the demo's shader scenario
// runs through the host's D3D hooks as in every run.
TEST_F(DemoShaderPack, SelectsTheNativeGpuAndTheDemoPasses) {
  const zq6test::ChildRun run =
      RunZq6({}, {DemoRoot(), std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("no current shader cache")));
  // The native GPU records the window once, before the game launches.
  const std::string line = "NATIVE WINDOW: X11 surface, 1280x720\n";
  const size_t at = run.output.find(line);
  EXPECT_NE(at, std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(line, at + 1), std::string::npos) << run.output;
  ExpectDemoPassed(run.output);
}

}  // namespace
}  // namespace game_test
