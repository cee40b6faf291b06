// Whole runs of zq6 on the demo's targets scene (ZQ6_DEMO_SCENE=targets): the native GPU executes its
// copy-mode draws, the renderer clears and resolves into Vulkan images (lavapipe, validation on), and
// the window shows the front buffer's four quadrants, read back from the display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Rgb = zq6test::Pixels::Rgb;

std::string PackArg() { return std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"; }

// The scene's quadrants: top left red, top right green, bottom left blue, bottom right white.
struct Quadrant {
  double x, y;  // the quadrant's centre, as a share of the picture
  Rgb rgb;
};
constexpr Quadrant kQuadrants[4] = {{0.25, 0.25, {255, 0, 0}},
                                    {0.75, 0.25, {0, 255, 0}},
                                    {0.25, 0.75, {0, 0, 255}},
                                    {0.75, 0.75, {255, 255, 255}}};

// The window shows the quadrants at each one's centre and near its inner corner (the picture fills a
// 16:9 window whatever the render size).
bool ShowsQuadrants(const zq6test::Pixels& p) {
  if (p.rgb.empty() || p.width < 64 || p.height < 36) return false;
  for (const Quadrant& q : kQuadrants) {
    for (double d : {0.0, 0.2}) {
      const double x = q.x + (q.x < 0.5 ? d : -d), y = q.y + (q.y < 0.5 ? d : -d);
      if (!(p.At(uint32_t(x * p.width), uint32_t(y * p.height)) == q.rgb)) return false;
    }
  }
  return true;
}

::Window FindGameWindow(Display* display) {
  ::Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.width >= 640) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

class DemoTargets : public Zq6Run {
 protected:
  // Runs the targets scene; once it draws, reads the game's window until it shows the quadrants (at
  // most 20 s). Returns the run; `shown` tells whether the window showed them.
  zq6test::ChildRun RunScene(Env env, std::vector<std::string> args, bool* shown) {
    Display* display = XOpenDisplay(display_.name().c_str());
    EXPECT_NE(display, nullptr);
    *shown = false;
    env.emplace_back("ZQ6_VK_VALIDATION", "1");
    env.emplace_back("ZQ6_DEMO_SCENE", "targets");
    env.emplace_back("ZQ6_DEMO_FRAMES", "150");
    args.insert(args.begin(), {DemoRoot(), PackArg()});
    const zq6test::ChildRun run = RunZq6(env, args, [&](const std::string& output) {
      if (!display || output.find("RENDER vulkan ready") == std::string::npos) return false;
      const ::Window window = FindGameWindow(display);
      if (!window) return false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!*shown && std::chrono::steady_clock::now() < until) {
        last_ = zq6test::WindowPixels(display, window);
        *shown = ShowsQuadrants(last_);
        if (!*shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return true;
    });
    if (display) XCloseDisplay(display);
    return run;
  }

  std::string Describe() const {
    if (last_.rgb.empty()) return "no pixels";
    std::string s = std::to_string(last_.width) + "x" + std::to_string(last_.height);
    for (const Quadrant& q : kQuadrants) {
      const Rgb c = last_.At(uint32_t(q.x * last_.width), uint32_t(q.y * last_.height));
      s += " " + std::to_string(c.r) + "/" + std::to_string(c.g) + "/" + std::to_string(c.b);
    }
    return s;
  }

  zq6test::Pixels last_;
};

TEST_F(DemoTargets, TheFrontBuffersQuadrantsAreShownWithoutValidationErrors) {
  bool shown = false;
  const zq6test::ChildRun run = RunScene({}, {}, &shown);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_TRUE(shown) << Describe();
  EXPECT_THAT(run.output, HasSubstr("demo: targets: front "));
  EXPECT_THAT(run.output, HasSubstr("demo: gpu: 150 frames"));
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  EXPECT_THAT(run.output, Not(HasSubstr("Validation")));
  // The 4x surface, and the 2x one with what lavapipe offers instead: 4 samples.
  EXPECT_THAT(run.output, HasSubstr("RENDER multisampled colour target: EDRAM base 500 format 0, 4 samples\n"));
  EXPECT_THAT(run.output, HasSubstr("RENDER multisampled colour target: EDRAM base 600 format 0, 4 samples\n"));
}

TEST_F(DemoTargets, WithoutMultisamplingTheSameQuadrantsAreShown) {
  bool shown = false;
  const zq6test::ChildRun run = RunScene({{"ZQ6_MSAA", "0"}}, {}, &shown);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_TRUE(shown) << Describe();
  EXPECT_THAT(run.output, Not(HasSubstr("RENDER multisampled colour target")));
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
}

TEST_F(DemoTargets, At1080LinesTheQuadrantsAreScaledWithTheSameColours) {
  bool shown = false;
  const zq6test::ChildRun run =
      RunScene({}, {"--render_resolution=1080", "--window_width=1280", "--window_height=720"}, &shown);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("RENDER internal resolution 1920x1080 (scale 1.500)"));
  EXPECT_TRUE(shown) << Describe();
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
}

// The default run plays the GPU core's frames and then the targets scene, in the one ring.
TEST_F(DemoTargets, TheDefaultRunPlaysTheTargetsSceneAfterTheGpuFrames) {
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_DEMO_FRAMES", "30"}}, {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  const size_t first = run.output.find("demo: gpu: 30 frames");
  const size_t targets = run.output.find("demo: targets: front ");
  ASSERT_NE(first, std::string::npos) << run.output;
  ASSERT_NE(targets, std::string::npos) << run.output;
  EXPECT_LT(first, targets);
  EXPECT_NE(run.output.find("demo: gpu: 30 frames", targets), std::string::npos) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
}

}  // namespace
}  // namespace game_test
