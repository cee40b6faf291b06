// Whole runs of zq6 on the demo's targets scene (ZQ6_DEMO_SCENE=targets): the native GPU executes its
// copy-mode draws, the renderer clears and resolves into Vulkan images (lavapipe, validation on), the
// window shows the front buffer's four quadrants (read back from the display), the dumps hold each
// destination's clear and the report counts the scene.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/pixels.h"
#include "support/read_file.h"
#include "support/targets_picture.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Rgb = zq6test::Pixels::Rgb;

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
      const ::Window window = zq6test::FindGameWindow(display);
      if (!window) return false;
      const auto until = std::chrono::steady_clock::now() + zq6test::Scaled(std::chrono::seconds(20));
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
    for (const zq6test::Quadrant& q : zq6test::kQuadrants) {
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

using zq6test::Show;

// With dumps every 60 frames and the targets on, frame 60's dumps hold what the scene cleared: the
// front image's quadrants, each destination's clear colour as its format stores it, and each depth
// destination's last cleared depth.
TEST_F(DemoTargets, DumpsHoldEachDestinationsClearAsItsFormatStoresIt) {
  const std::string prefix = (home() / "dump").string();
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_DEMO_SCENE", "targets"}, {"ZQ6_DEMO_FRAMES", "61"},
              {"ZQ6_RENDER_DUMP", prefix}, {"ZQ6_RENDER_DUMP_EVERY", "60"}, {"ZQ6_RENDER_DUMP_TARGETS", "1"}},
             {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  unsigned front = 0, destinations = 0;
  const size_t at = run.output.find("demo: targets: front ");
  ASSERT_NE(at, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + at, "demo: targets: front %X, destinations from %X", &front, &destinations),
            2);

  const zq6test::Pixels f = zq6test::ReadPpm(prefix + "_000060_front.ppm");
  ASSERT_EQ(f.width, 1280u) << run.output;
  ASSERT_EQ(f.height, 720u);
  for (const zq6test::Quadrant& q : zq6test::kQuadrants) {
    for (double d : {0.0, 0.2}) {
      const uint32_t x = uint32_t((q.x + (q.x < 0.5 ? d : -d)) * 1280), y = uint32_t((q.y + (q.y < 0.5 ? d : -d)) * 720);
      EXPECT_EQ(f.At(x, y), q.rgb) << x << "," << y << " " << Show(f.At(x, y));
    }
  }

  // Colour destinations: RGBA8 bytes as cleared; 10:10:10:2 by the top 8 bits of each channel; the
  // 16-bit and float targets hold zero whatever the register said.
  struct Colour {
    uint32_t address, width;
    Rgb rgb;
  };
  const auto dest = [&](uint32_t i) { return destinations + i * 0x80000; };
  const Colour colours[] = {{dest(0), 256, {192, 64, 128}},  {dest(1), 256, {255, 128, 0}},
                            {dest(2), 256, {255, 128, 0}},   {dest(3), 256, {0, 0, 0}},
                            {dest(4), 256, {0, 0, 0}},       {dest(8), 256, {255, 255, 0}},
                            {dest(10), 256, {255, 0, 255}},  {dest(12), 256, {0, 0, 0}},
                            {dest(13), 128, {192, 64, 128}}, {0x10000, 1280, {192, 64, 128}}};
  for (const Colour& c : colours) {
    char name[96];
    std::snprintf(name, sizeof name, "%s_000060_resolved_%08X.ppm", prefix.c_str(), c.address);
    const zq6test::Pixels p = zq6test::ReadPpm(name);
    ASSERT_EQ(p.width, c.width) << name;
    EXPECT_EQ(p.At(p.width / 2, 64), c.rgb) << name << " " << Show(p.At(p.width / 2, 64));
  }
  // Depth destinations: each dump comes with its two lines, min and max the depth last cleared.
  struct Depth {
    uint32_t address;
    const char* value;
  };
  const Depth depths[] = {{dest(5), "1"}, {dest(6), "0.5"}, {dest(7), "0.5"}, {dest(9), "0.5"}, {dest(11), "0.25"}};
  for (const Depth& d : depths) {
    char name[64];
    std::snprintf(name, sizeof name, "resolved_depth_%08X", d.address);
    EXPECT_THAT(run.output, HasSubstr(std::string("RENDER depth samples ") + name + " (row "));
    EXPECT_THAT(run.output, HasSubstr(std::string("RENDER depth image ") + name + ": min " + d.value + " max " + d.value +
                                      ","));
    EXPECT_TRUE(std::filesystem::exists(prefix + "_000060_" + name + ".ppm")) << name;
  }
}

// The statistics of the report count the scene: 34 resolves a frame, and the identical clears repeated
// from the second frame on skipped (4 in the first frame, 10 in each later one).
TEST_F(DemoTargets, TheReportCountsTheScenesResolvesAndSkippedClears) {
  const int frames = 40;
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_DEMO_SCENE", "targets"}, {"ZQ6_DEMO_FRAMES", std::to_string(frames)}, {"ZQ6_DEMO_RUN_SECONDS", "12"}},
             {DemoRoot(), PackArg()},
             EndTheRunWhen([](const std::string& output) { return !RenderReportAfterDone(output).empty(); }));
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  // The first report after the scene ended (the run holds up to 12 s after it, longer than a report
  // period, until that report is out).
  const std::string report = RenderReportAfterDone(run.output);
  ASSERT_FALSE(report.empty()) << run.output;
  unsigned long long resolves = 0, skipped = 0, reopened = 0, mips = 0;
  const size_t r = report.find("; resolves ");
  ASSERT_NE(r, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + r, "; resolves %llu", &resolves), 1);
  const size_t c = report.find("clears skipped because the image already held that value: ");
  ASSERT_NE(c, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + c,
                        "clears skipped because the image already held that value: %llu; passes reopened for a pending "
                        "clear: %llu; snapshot mip chains made: %llu",
                        &skipped, &reopened, &mips),
            3)
      << report;
  EXPECT_EQ(resolves, 34ull * frames);
  EXPECT_EQ(skipped, 4ull + 10ull * (frames - 1));
  EXPECT_EQ(reopened, 0u);
  EXPECT_EQ(mips, 0u);
}

}  // namespace
}  // namespace game_test
