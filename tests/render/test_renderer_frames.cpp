// The renderer's frame bookkeeping that needs no Vulkan: the internal resolution, the letterbox, the
// trace's swap lines, and a renderer whose Vulkan start fails (a window of no known kind).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using zq6render::Renderer;

// Each case is the requested internal height followed by the width and height the renderer settles
// on. A request of 0 gives 720, heights are held between 360 and 4320, and the width is the height
// times 16/9 with the fraction dropped. For example, 768 gives 1365 because 768 × 16 / 9 is
// 1365.33. Each Create prints exactly one resolution line, and its scale is height/720 to three
// places: 1440 prints "2560x1440 (scale 2.000)".
TEST(RendererFrames, InternalResolution) {
  const struct {
    uint32_t requested, width, height;
  } cases[] = {{0, 1280, 720},   {300, 640, 360},   {360, 640, 360},   {5000, 7680, 4320},
               {1440, 2560, 1440}, {768, 1365, 768}, {1080, 1920, 1080}, {4320, 7680, 4320}};
  for (const auto& c : cases) {
    zq6render::Config config;
    config.internal_height = c.requested;
    ::testing::internal::CaptureStderr();
    // The config has no window, so Create still returns a renderer; stderr is captured so the
    // resolution line can be compared in full.
    auto renderer = Renderer::Create(config, nullptr);
    const std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->impl()->internal_width, c.width) << c.requested;
    EXPECT_EQ(renderer->impl()->internal_height, c.height) << c.requested;
    EXPECT_EQ(renderer->impl()->options.height, c.height) << c.requested;
    char line[96];
    std::snprintf(line, sizeof line, "RENDER internal resolution %ux%u (scale %.3f)\n", c.width, c.height,
                  c.height / 720.0);
    EXPECT_EQ(out, line);
  }
}

// LetterboxRect fits a w×h image into a W×H output at the largest size that keeps its shape, then
// centres it. For 1280x720 on 1920x1200, the width limits the scale to 1.5, which gives 1920x1080
// and y = (1200 − 1080) / 2 = 60. For 640x480 on 1920x1080, the height limits it to 2.25, which
// gives 1440 wide and x = 240. A zero-sized image gives an all-zero box.
TEST(RendererFrames, Letterbox) {
  const struct {
    uint32_t W, H, w, h;
    zq6render::Letterbox box;
  } cases[] = {
      {1920, 1200, 1280, 720, {0, 60, 1920, 1080}},  {1280, 720, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1080, 640, 480, {240, 0, 1440, 1080}},  {800, 600, 1280, 720, {0, 75, 800, 450}},
      {1280, 720, 0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto b = zq6render::LetterboxRect(c.W, c.H, c.w, c.h);
    EXPECT_EQ(std::tie(b.x, b.y, b.width, b.height), std::tie(c.box.x, c.box.y, c.box.width, c.box.height))
        << c.w << "x" << c.h << " on " << c.W << "x" << c.H;
  }
}

// Window kind 7 matches no known kind, so the Vulkan start fails. Every swap is then counted as
// dropped and never reaches on_present. The trace skips its first 10 swaps (ZQ6_GPU_TRACE_SKIP)
// and records 120, so 140 swaps run it to its end.
TEST(RendererFrames, AFailedVulkanStartIsToldOnceAndEverySwapIsDroppedWithoutACallback) {
  zq6test::TempDir dir;
  zq6test::ScopedEnv skip("ZQ6_GPU_TRACE_SKIP", "10");
  zq6render::Config config;
  config.window.kind = 7;
  config.trace_path = (dir.path() / "trace.txt").string();
  config.trace_frames = 120;
  int callbacks = 0;
  config.on_present = [&](uint32_t, uint32_t) { ++callbacks; };
  ::testing::internal::CaptureStderr();
  auto renderer = Renderer::Create(config, nullptr);
  std::vector<uint32_t> registers(0x10000, 0);
  for (int i = 0; i < 140; ++i) renderer->OnSwap(registers.data(), 0x1F000000 + i, 1280, 720);
  // The value at register index 0x2208 selects the draw kind. The trace test below shows that 6 is
  // counted as a resolve and 4 is not, which is why one resolve is expected from these two draws.
  registers[0x2208] = 4;
  renderer->OnDraw(registers.data(), {});
  registers[0x2208] = 6;
  renderer->OnDraw(registers.data(), {});
  EXPECT_FALSE(renderer->PresentOverlay());
  const std::string out = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(callbacks, 0);
  EXPECT_EQ(renderer->stats()->dropped.load(), 140u);
  EXPECT_EQ(renderer->stats()->presented.load(), 0u);
  EXPECT_EQ(renderer->stats()->draws_seen.load(), 2u);
  EXPECT_EQ(renderer->stats()->resolves.load(), 1u);
  // The count starts at the no-window line, then counts every later "RENDER vulkan:" line. The
  // failure is expected to be reported once, not once per swap or draw. If the no-window line is
  // missing, the count stays 0.
  size_t count = 0;
  for (size_t at = out.find("RENDER vulkan: no window to present to\n"); at != std::string::npos;
       at = out.find("RENDER vulkan:", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << out;
  EXPECT_NE(out.find("RENDER trace complete\n"), std::string::npos) << out;

  // The first 10 swaps write nothing, the next 120 one line each, and then the file is closed.
  std::istringstream trace(zq6test::ReadWhole(dir.path() / "trace.txt"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(trace, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 120u);
  // Swap i passes front address 0x1F000000 + i, so frame 10 shows 1F00000A and frame 129 (0x81)
  // shows 1F000081. No draws run during the traced swaps, so their counts are 0.
  EXPECT_EQ(lines.front(), "S frame=10 front=1F00000A 1280x720 draws=0 resolves=0");
  EXPECT_EQ(lines.back(), "S frame=129 front=1F000081 1280x720 draws=0 resolves=0");
}

// With the skip unset, tracing starts at frame 0. Only 2 frames are traced, so the third swap
// writes no line.
TEST(RendererFrames, TheTraceCountsTheFramesDrawsAndResolves) {
  zq6test::TempDir dir;
  zq6test::ScopedEnv skip("ZQ6_GPU_TRACE_SKIP", std::nullopt);
  zq6render::Config config;
  config.trace_path = (dir.path() / "trace.txt").string();
  config.trace_frames = 2;
  ::testing::internal::CaptureStderr();
  auto renderer = Renderer::Create(config, nullptr);
  std::vector<uint32_t> registers(0x10000, 0);
  for (uint32_t mode : {4u, 5u, 1u, 6u, 6u, 0u}) {
    registers[0x2208] = mode;
    renderer->OnDraw(registers.data(), {});
  }
  renderer->OnSwap(registers.data(), 0xA000, 640, 480);
  renderer->OnSwap(registers.data(), 0xB000, 640, 480);
  renderer->OnSwap(registers.data(), 0xC000, 640, 480);
  ::testing::internal::GetCapturedStderr();
  // Each draw's line ("R" for the copy-mode ones) before its frame's swap line.
  std::istringstream trace(zq6test::ReadWhole(dir.path() / "trace.txt"));
  std::string kinds;
  std::vector<std::string> swaps;
  for (std::string line; std::getline(trace, line);) {
    kinds += line.substr(0, 1);
    if (line[0] == 'S') swaps.push_back(line);
  }
  // The six draws each write a line ahead of frame 0's swap line. Modes 6 and 6 write "R" and the
  // rest write "D". Frame 0's swap line then reports all six draws and two resolves. Frame 1 had
  // no draws, so it shows zeros, and frame 2 is past the limit.
  EXPECT_EQ(kinds, "DDDRRDSS");
  EXPECT_EQ(swaps, (std::vector<std::string>{"S frame=0 front=0000A000 640x480 draws=6 resolves=2",
                                             "S frame=1 front=0000B000 640x480 draws=0 resolves=0"}));
}

}  // namespace

// A trace of 0 frames is never opened; one whose skip outlasts the run stays empty, draws included.
TEST(RendererFrames, ATraceOfNoFramesOrSkippedToTheEndWritesNothing) {
  // With mode 6 every draw is a resolve, so draw lines would appear if anything were written.
  zq6test::TempDir dir;
  std::vector<uint32_t> registers(0x10000, 0);
  registers[0x2208] = 6;
  const auto run = [&](const char* name, uint32_t frames, const char* skip) {
    zq6test::ScopedEnv env("ZQ6_GPU_TRACE_SKIP", skip);
    zq6render::Config config;
    config.trace_path = (dir.path() / name).string();
    config.trace_frames = frames;
    ::testing::internal::CaptureStderr();
    auto renderer = Renderer::Create(config, nullptr);
    for (int i = 0; i < 5; ++i) {
      renderer->OnDraw(registers.data(), {});
      renderer->OnSwap(registers.data(), 0x1F000000, 1280, 720);
    }
    renderer.reset();
    ::testing::internal::GetCapturedStderr();
  };
  // With 0 frames the trace file is never created.
  run("none.txt", 0, "0");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.txt"));
  // A skip of 100 outlasts the 5 swaps. The file is still created, but it stays empty, with
  // neither draw lines nor swap lines.
  run("skipped.txt", 5, "100");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "skipped.txt"));
  EXPECT_EQ(zq6test::ReadWhole(dir.path() / "skipped.txt"), "");
}

// Switches that are not numbers keep their defaults: the statistics of a renderer without Vulkan.
TEST(RendererFrames, StatisticsSwitchesThatAreNotNumbersKeepTheirDefaults) {
  // Each switch set here is not a number. HITCH_MS and PROFILE_SLOW keep their defaults of 20 and
  // 14 ms. DUMP_EVERY falls to 0, so even with a dump path set and the frame at 120, no dump is
  // due.
  zq6test::ScopedEnv env;
  env.Set("ZQ6_RENDER_HITCH_MS", "fast");
  env.Set("ZQ6_RENDER_PROFILE_SLOW", "");
  env.Set("ZQ6_RENDER_DUMP", "/nonexistent/d");
  env.Set("ZQ6_RENDER_DUMP_EVERY", "often");
  ::testing::internal::CaptureStderr();
  auto renderer = Renderer::Create({}, nullptr);
  Renderer::Impl& r = *renderer->impl();
  EXPECT_EQ(r.diag.hitch_ms, 20.0);
  EXPECT_EQ(r.diag.slow_ms, 14.0);
  EXPECT_EQ(r.diag.dump_every, 0u) << "not a number: no dumps";
  r.frame = 120;
  EXPECT_FALSE(r.diag.DumpDue());
  ::testing::internal::GetCapturedStderr();
}
