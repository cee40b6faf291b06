// The renderer's statistics and dumps on a real device: images read back through DumpImage (to a file
// and to the capture pointer), the dumps of a frame, the swap bookkeeping (window counters, hitch lines,
// the present-time file), the GPU trace's draw lines and the per-segment profile.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "support/pixels.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/text_search.h"
#include "support/renderer_fixture.h"

namespace {

using zq6render::Renderer;
using zq6render::TargetImage;

// A target image the test clears itself: colour formats to `colour`, depth to `depth`. It is owned by
// the test (or handed to one of the renderer's tables).
std::unique_ptr<TargetImage> ClearedImage(Renderer::Impl& r, uint32_t format, uint32_t width, uint32_t height,
                                          const float colour[4], float depth = 0.0f,
                                          uint32_t samples = VK_SAMPLE_COUNT_1_BIT) {
  auto t = std::make_unique<TargetImage>();
  const bool is_depth = format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  const uint32_t usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                         (is_depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) |
                         (samples == 1 ? VK_IMAGE_USAGE_SAMPLED_BIT : 0);
  t->aspect = is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  t->is_depth = is_depth;
  t->width = width;
  t->height = height;
  t->samples = samples;
  EXPECT_TRUE(r.ctx.CreateImage(format, width, height, 1, 1, usage, 0, VK_IMAGE_VIEW_TYPE_2D,
                                is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, &t->image, samples));
  r.Transition(t.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkImageSubresourceRange range{t->aspect, 0, 1, 0, 1};
  if (is_depth) {
    const VkClearDepthStencilValue value{depth, 0};
    vkCmdClearDepthStencilImage(r.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  } else {
    VkClearColorValue value;
    std::memcpy(value.float32, colour, 16);
    vkCmdClearColorImage(r.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
  }
  // As the renderer leaves them: resolved images readable by shaders, multisampled targets as sources.
  r.Transition(t.get(), samples == 1 ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  return t;
}

void Destroy(Renderer::Impl& r, std::unique_ptr<TargetImage>& t) {
  vkDeviceWaitIdle(r.ctx.device);
  r.ctx.DestroyImage(&t->image);
  t.reset();
}

using zq6test::Occurrences;

class RendererDumps : public RendererWindow {
 protected:
  void SetUp() override {
    RendererWindow::SetUp();
    StartDisplay();
    MakeWindow(1280, 720);
  }
  zq6test::TempDir dir_{"zq6-dumps"};
  zq6test::ScopedEnv env_;
};

TEST_F(RendererDumps, ImagesAreReadBackToAFileOrToTheCapture) {
  env_.Set("ZQ6_RENDER_DUMP", (dir_.path() / "d").string());
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  ASSERT_TRUE(r.BeginFrame());
  const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
  auto rgba = ClearedImage(r, VK_FORMAT_R8G8B8A8_UNORM, 64, 32, colour);
  auto packed = ClearedImage(r, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 16, 8, colour);
  auto wide = ClearedImage(r, VK_FORMAT_R16G16B16A16_SFLOAT, 16, 8, colour);
  auto depth = ClearedImage(r, VK_FORMAT_D32_SFLOAT_S8_UINT, 32, 16, nullptr, 0.5f);
  auto multi = ClearedImage(r, VK_FORMAT_R8G8B8A8_UNORM, 16, 8, colour, 0.0f, VK_SAMPLE_COUNT_4_BIT);
  r.SubmitFrame(false, nullptr);

  // To the capture: RGB bytes, nothing written, nothing printed.
  std::vector<uint8_t> pixels{1, 2, 3};
  r.diag.capture = &pixels;
  ::testing::internal::CaptureStderr();
  r.diag.DumpImage(rgba.get(), "screenshot");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(pixels.size(), 64u * 32 * 3);
  EXPECT_EQ(pixels[0], 51);
  EXPECT_EQ(pixels[1], 102);
  EXPECT_EQ(pixels[2], 153);
  EXPECT_EQ(pixels[pixels.size() - 1], 153);
  // A multisampled image cannot be read back: the capture is left empty.
  r.diag.DumpImage(multi.get(), "screenshot");
  EXPECT_TRUE(pixels.empty());
  r.diag.capture = nullptr;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // To files named after the prefix, the frame counter and the name.
  ::testing::internal::CaptureStderr();
  r.diag.DumpImage(rgba.get(), "rgba");
  r.diag.DumpImage(packed.get(), "packed");
  r.diag.DumpImage(wide.get(), "wide");
  r.diag.DumpImage(depth.get(), "depth");
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string file = (dir_.path() / "d_000000_rgba.ppm").string();
  EXPECT_NE(out.find("RENDER dumped rgba of frame 0 to " + file + "\n"), std::string::npos) << out;

  const zq6test::Pixels a = zq6test::ReadPpm(file);
  ASSERT_EQ(a.width, 64u);
  ASSERT_EQ(a.height, 32u);
  ASSERT_EQ(a.rgb.size(), 64u * 32 * 3);
  EXPECT_EQ(a.At(63, 31), (zq6test::Pixels::Rgb{51, 102, 153}));
  // 10-bit channels: the top 8 bits (0.2 x 1023 = 205 -> 51, 409 -> 102, 614 -> 153).
  EXPECT_EQ(zq6test::ReadPpm(dir_.path() / "d_000000_packed.ppm").At(3, 3), (zq6test::Pixels::Rgb{51, 102, 153}));
  // Half floats: 0.2 x 255 + 0.5 = 51.5 -> 51 (the half of 0.2 is a little below it: still 51).
  EXPECT_EQ(zq6test::ReadPpm(dir_.path() / "d_000000_wide.ppm").At(15, 7), (zq6test::Pixels::Rgb{51, 102, 153}));
  // Depth: a flat image is black, and its statistics are printed.
  const zq6test::Pixels d = zq6test::ReadPpm(dir_.path() / "d_000000_depth.ppm");
  EXPECT_EQ(d.width, 32u);
  EXPECT_EQ(d.At(5, 5), (zq6test::Pixels::Rgb{0, 0, 0}));
  EXPECT_NE(out.find("RENDER depth samples depth (row 8, x = 1/16 .. 15/16): 0.5000 0.5000 0.5000 0.5000 | "
                     "0.5000 0.5000 0.5000 0.5000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("RENDER depth image depth: min 0.5 max 0.5, > 0.99: left half 0.0% right half 0.0%\n"),
            std::string::npos)
      << out;

  // A file that cannot be opened: the dump is skipped without a word.
  r.diag.dump_prefix = (dir_.path() / "missing" / "d").string();
  ::testing::internal::CaptureStderr();
  r.diag.DumpImage(rgba.get(), "rgba");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  for (auto* t : {&rgba, &packed, &wide, &depth, &multi}) Destroy(r, *t);
}

// A run of swaps with dumps every 2 frames, at most 2: the front image, the window, and the targets and
// resolved images, named by frame.
TEST_F(RendererDumps, DumpedFramesWriteTheFrontTheWindowAndTheTargets) {
  env_.Set("ZQ6_RENDER_DUMP", (dir_.path() / "f").string());
  env_.Set("ZQ6_RENDER_DUMP_EVERY", "2");
  env_.Set("ZQ6_RENDER_DUMP_MAX", "2");
  env_.Set("ZQ6_RENDER_DUMP_FINAL", "1");
  env_.Set("ZQ6_RENDER_DUMP_TARGETS", "1");
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  ASSERT_TRUE(r.BeginFrame());
  const float green[4] = {0, 1, 0, 1}, grey[4] = {0.5f, 0.5f, 0.5f, 1};
  r.targets.resolved[kFront] = ClearedImage(r, VK_FORMAT_R8G8B8A8_UNORM, 1280, 720, green);
  r.targets.resolved_depth[0x1D000000] = ClearedImage(r, VK_FORMAT_D32_SFLOAT_S8_UINT, 64, 64, nullptr, 1.0f);
  auto target = ClearedImage(r, VK_FORMAT_R8G8B8A8_UNORM, 32, 32, grey);
  target->edram_base = 0x200;
  target->format = 1;
  r.targets.colour_targets[0x10000000200ull] = std::move(target);
  r.targets.colour_targets[(4ull << 56) | 0x300] =
      ClearedImage(r, VK_FORMAT_R8G8B8A8_UNORM, 32, 32, grey, 0.0f, VK_SAMPLE_COUNT_4_BIT);
  r.SubmitFrame(false, nullptr);

  std::vector<uint32_t> registers(0x10000, 0);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 7; ++i) renderer->OnSwap(registers.data(), kFront, 1280, 720);
  const std::string out = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"f_000002_final.ppm", "f_000002_front.ppm",
                                             "f_000002_resolved_1E000000.ppm", "f_000002_resolved_depth_1D000000.ppm",
                                             "f_000002_target0_fmt1_base200.ppm", "f_000004_final.ppm",
                                             "f_000004_front.ppm", "f_000004_resolved_1E000000.ppm",
                                             "f_000004_resolved_depth_1D000000.ppm",
                                             "f_000004_target0_fmt1_base200.ppm"}))
      << out;
  const zq6test::Pixels front = zq6test::ReadPpm(dir_.path() / "f_000002_front.ppm");
  ASSERT_EQ(front.width, 1280u);
  EXPECT_EQ(front.At(640, 360), (zq6test::Pixels::Rgb{0, 255, 0}));
  const zq6test::Pixels window = zq6test::ReadPpm(dir_.path() / "f_000004_final.ppm");
  ASSERT_EQ(window.width, 1280u);
  ASSERT_EQ(window.height, 720u);
  EXPECT_EQ(window.At(10, 10), (zq6test::Pixels::Rgb{0, 255, 0}));
  EXPECT_EQ(zq6test::ReadPpm(dir_.path() / "f_000002_target0_fmt1_base200.ppm").At(1, 1),
            (zq6test::Pixels::Rgb{128, 128, 128}));
  EXPECT_NE(out.find("RENDER dumped the presented window of frame 2 to " +
                     (dir_.path() / "f_000002_final.ppm").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("RENDER depth image resolved_depth_1D000000: min 1 max 1, > 0.99: left half 100.0% right half "
                     "100.0%\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(renderer->stats()->presented.load(), 7u);
}

TEST_F(RendererDumps, WithoutAPrefixNothingIsDumped) {
  env_.Set("ZQ6_RENDER_DUMP", std::nullopt);
  env_.Set("ZQ6_RENDER_DUMP_EVERY", "1");
  env_.Set("ZQ6_RENDER_DUMP_FINAL", "1");
  env_.Set("ZQ6_RENDER_DUMP_TARGETS", "1");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  {
    auto renderer = MakeRenderer();
    std::vector<uint32_t> registers(0x10000, 0);
    for (int i = 0; i < 3; ++i) renderer->OnSwap(registers.data(), kFront, 1280, 720);
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The swap bookkeeping: each statistics text takes the window since the previous one; every swap after
// the first writes its interval to the present-time file; hitch lines stop at 200.
TEST_F(RendererDumps, SwapsFillTheWindowTheHitchLinesAndThePresentTimes) {
  const auto times = dir_.path() / "present.txt";
  env_.Set("ZQ6_PRESENT_DUMP", times.string());
  env_.Set("ZQ6_RENDER_HITCH_MS", "0");
  auto renderer = MakeRenderer();
  std::vector<uint32_t> registers(0x10000, 0);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 205; ++i) renderer->OnSwap(registers.data(), kFront, 1280, 720);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Occurrences(out, "RENDER hitch: frame "), 200u);
  EXPECT_NE(out.find("RENDER hitch: frame 200 interval "), std::string::npos);
  EXPECT_EQ(out.find("RENDER hitch: frame 201 "), std::string::npos);
  EXPECT_NE(out.find("RENDER hitch: frame 1 interval 0.0 ms, renderer CPU "), std::string::npos) << out.substr(0, 400);

  const std::string first = renderer->StatsLine();
  static const std::regex kWindow(
      "\n    window: ([0-9.]+) fps \\(swap interval avg ([0-9.]+) ms, max [0-9.]+ ms\\); intervals "
      "<12/15/18/21/26/34/50/>=50 ms: (\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+); renderer CPU/frame "
      "avg [0-9.]+ ms max [0-9.]+ ms \\(<12/15/18/21/26/34/50/>=50: (\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/"
      "(\\d+)\\); GPU/frame avg [0-9.]+ ms max [0-9.]+ ms\n    draw cost per frame \\(ms\\): ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, kWindow)) << first;
  uint64_t intervals = 0, cpu_frames = 0;
  for (int i = 3; i <= 10; ++i) intervals += std::stoull(m[i]);
  for (int i = 11; i <= 18; ++i) cpu_frames += std::stoull(m[i]);
  EXPECT_EQ(intervals, 204u);
  EXPECT_EQ(cpu_frames, 205u);
  EXPECT_TRUE(first.starts_with("render: 205 presented (0 dropped); ")) << first;

  const std::string second = renderer->StatsLine();
  EXPECT_EQ(second.find("window:"), std::string::npos) << second;
  EXPECT_EQ(second.find("draw cost"), std::string::npos) << second;
  EXPECT_TRUE(second.starts_with("render: 205 presented (0 dropped); ")) << second;

  renderer.reset();
  std::istringstream lines(zq6test::ReadWhole(times));
  double t, interval, last = 0, sum = 0;
  size_t n = 0;
  while (lines >> t >> interval) {
    EXPECT_GT(t, last);
    EXPECT_GE(interval, 0.0);
    last = t;
    sum += interval;
    ++n;
  }
  EXPECT_EQ(n, 204u);
  EXPECT_NEAR(sum / double(n), std::stod(m[2]), 0.01);
}

// The trace: after the skipped swaps, each draw writes its "D" or "R" line with the registers, and "t"
// lines for the texture fetch constants it has; nothing of a skipped swap's draws.
TEST_F(RendererDumps, TheTraceWritesTheDrawsOfTheTracedFramesOnly) {
  env_.Set("ZQ6_GPU_TRACE_SKIP", "3");
  zq6render::Config config;
  config.window = window_->Info();
  config.shader_dir = ZQ6_DEMO_SHADER_PACK_DIR;
  config.trace_path = (dir_.path() / "trace.txt").string();
  config.trace_frames = 5;
  auto renderer = Renderer::Create(config, nullptr);
  std::vector<uint32_t> r(0x10000, 0);
  r[0x2000] = 0x20000;
  r[0x2001] = 0x00010000;
  r[0x2081] = 0;
  r[0x2082] = (720u << 16) | 1280;
  r[0x210F] = 0x3F800000;  // 1.0
  r[0x2318] = 0x100;
  r[0x2319] = kFront;
  r[0x231A] = (720u << 16) | 1280;
  r[0x231B] = 6u << 7;
  r[0x231E] = 0xFF0000FF;
  r[0x231D] = 0xFFFFFF00;
  // Fetch constant 1 is a texture (type 2); constant 0 is a vertex fetch (type 3), constant 2 has an
  // empty second word.
  r[0x4800] = 3;
  r[0x4801] = 0x1234;
  r[0x4806] = 0x12;
  r[0x4807] = 0x8000;
  r[0x480C] = 2;
  zq6gpu::DrawParams draw;
  draw.primitive_type = 4;
  draw.index_count = 3;
  draw.source_select = 2;
  ::testing::internal::CaptureStderr();
  for (int frame = 1; frame <= 10; ++frame) {
    r[0x2208] = 6;
    renderer->OnDraw(r.data(), draw);
    r[0x2208] = 4;
    renderer->OnDraw(r.data(), draw);
    renderer->OnSwap(r.data(), kFront, 1280, 720);
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Occurrences(out, "RENDER trace complete\n"), 1u);
  renderer.reset();
  const std::string trace = zq6test::ReadWhole(dir_.path() / "trace.txt");
  EXPECT_EQ(Occurrences(trace, "S frame="), 5u);
  EXPECT_EQ(Occurrences(trace, "R prim="), 5u) << trace;
  EXPECT_EQ(Occurrences(trace, "D prim="), 5u) << trace;
  EXPECT_EQ(Occurrences(trace, "   t1: 00000012 00008000 00000000 00000000 00000000 00000000\n"), 10u) << trace;
  EXPECT_EQ(Occurrences(trace, "   t0:"), 0u);
  EXPECT_EQ(Occurrences(trace, "   t2:"), 0u);
  EXPECT_TRUE(trace.starts_with(
      "R prim=4 n=3 src=2 i32=0 dma=00000000 sz=0 | vs=0000000000000000 ps=0000000000000000 | surf=00020000 "
      "col=00010000 d=00000000 c1=00000000 mode=6 | scissor=00000000-02D00500 off=00000000 | depth=00000000 "
      "blend0=00000000 cc=00000000 mask=00000000 sc=00000000 vte=00000000 | vp=1,0,0,0 | copy=00000100 "
      "dst=1E000000 pitch=02D00500 info=00000300 clear=FF0000FF/FFFFFF00\n"))
      << trace;
  EXPECT_NE(trace.find("S frame=3 front=1E000000 1280x720 draws=2 resolves=1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("S frame=7 "), std::string::npos) << trace;
  EXPECT_EQ(trace.find("S frame=8 "), std::string::npos) << trace;
}

// Profiling: "misc" at each frame start and "end" before each submit; the statistics text lists the
// labels per profiled frame and then starts over.
TEST_F(RendererDumps, TheProfileListsTheFrameSegments) {
  env_.Set("ZQ6_RENDER_PROFILE", "1");
  auto renderer = MakeRenderer();
  Renderer::Impl& r = *renderer->impl();
  std::vector<uint32_t> registers(0x10000, 0);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(r.BeginFrame());
    for (int k = 0; k < 12; ++k) r.diag.ProfMark("label %02d", k);
    renderer->OnSwap(registers.data(), kFront, 1280, 720);
  }
  const std::string text = renderer->StatsLine();
  static const std::regex kHeading("\n    GPU profile \\(per frame, (\\d+) frames\\):");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kHeading)) << text;
  // The frames whose slots came round again (the last three are still to be collected).
  EXPECT_EQ(m[1], "3") << text;
  const std::string profile = text.substr(size_t(m.position(0)));
  static const std::regex kLine("\n      [ 0-9]{3}\\.\\d\\d ms  [ 0-9]{3}\\.\\d segments  ([^\n]+)");
  size_t lines = 0;
  for (auto it = std::sregex_iterator(profile.begin(), profile.end(), kLine); it != std::sregex_iterator(); ++it) {
    ++lines;
  }
  EXPECT_EQ(lines, 10u) << text;  // 13 labels with a segment ("end" closes the frame), 10 listed

  const std::string again = renderer->StatsLine();
  EXPECT_NE(again.find("\n    GPU profile (per frame, 0 frames):"), std::string::npos) << again;
}

}  // namespace
