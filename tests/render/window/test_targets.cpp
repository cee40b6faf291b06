// Render targets, clears and resolves on a real device (lavapipe, validation on): resolves recorded into
// the renderer's frames through Resolve with the register values a game writes, the resolved images read
// back afterwards, and what a swap of the resolved front buffer shows in the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/pm4.h"
#include "image_readback.h"
#include "render/renderer.h"
#include "render/renderer_impl.h"
#include "support/read_file.h"
#include "support/renderer_fixture.h"

namespace {

using zq6render::Renderer;
using zq6render::TargetImage;
namespace targets = zq6render::targets;

// The registers a resolve reads.
struct ResolveSet {
  uint32_t surface = 0;          // 0x2000: bits 16-17 samples
  uint32_t colour_info = 0;      // 0x2001: EDRAM base, format << 16
  uint32_t depth_info = 0x200;   // 0x2002: EDRAM base, float bit 16
  uint32_t tl = 0;               // 0x2081
  uint32_t br = (720u << 16) | 1280;  // 0x2082
  uint32_t control = 0;          // 0x2318: source, clear bits 8/9
  uint32_t dest = kFront;        // 0x2319
  uint32_t pitch = (720u << 16) | 1280;  // 0x231A
  uint32_t dest_info = 6u << 7;  // 0x231B: format 6, 4 bytes per texel
  uint32_t depth_clear = 0;      // 0x231D
  uint32_t colour_clear = 0;     // 0x231E
  uint32_t rt1_info = 0;         // 0x2003
};

class Registers {
 public:
  Registers() : words_(zq6gpu::pm4::kRegisterCount, 0) {}
  explicit Registers(const ResolveSet& s) : Registers() {
    words_[0x2000] = s.surface;
    words_[0x2001] = s.colour_info;
    words_[0x2002] = s.depth_info;
    words_[0x2003] = s.rt1_info;
    words_[0x2081] = s.tl;
    words_[0x2082] = s.br;
    words_[0x2208] = 6;
    words_[0x2318] = s.control;
    words_[0x2319] = s.dest;
    words_[0x231A] = s.pitch;
    words_[0x231B] = s.dest_info;
    words_[0x231D] = s.depth_clear;
    words_[0x231E] = s.colour_clear;
  }
  const uint32_t* data() const { return words_.data(); }
  uint32_t& operator[](uint32_t i) { return words_[i]; }

 private:
  std::vector<uint32_t> words_;
};

uint32_t Corner(uint32_t x, uint32_t y) { return (y << 16) | x; }

// The tile offset of a corner in a 1280-pitch destination of 4-byte texels.
uint32_t TileOffset(uint32_t x, uint32_t y) { return 4 * 1024 * (((1280 + 31) >> 5) * (y >> 5) + (x >> 5)); }

struct Quadrant {
  uint32_t x, y;
  uint32_t clear;  // RGBA8, red in the low byte
  zq6test::Pixels::Rgb rgb;
};
constexpr Quadrant kQuadrants[4] = {{0, 0, 0xFF0000FF, {255, 0, 0}},
                                    {640, 0, 0xFF00FF00, {0, 255, 0}},
                                    {0, 360, 0xFFFF0000, {0, 0, 255}},
                                    {640, 360, 0xFFFFFFFF, {255, 255, 255}}};

class Targets : public RendererWindow {
 protected:
  void SetUp() override {
    RendererWindow::SetUp();
    StartDisplay();
    MakeWindow(1280, 720);
  }

  // The renderer goes before the window its swapchain presents to.
  void TearDown() override {
    renderer_.reset();
    RendererWindow::TearDown();
  }

  Renderer::Impl& Make(uint32_t internal_height = 0) {
    zq6render::Config config;
    config.window = window_->Info();
    config.shader_dir = ZQ6_DEMO_SHADER_PACK_DIR;
    config.internal_height = internal_height;
    renderer_ = Renderer::Create(config, nullptr);
    return *renderer_->impl();
  }

  // One frame: `record` runs with the frame open; the frame is submitted and the device drained.
  void Frame(const std::function<void(Renderer::Impl&)>& record) {
    Renderer::Impl& r = *renderer_->impl();
    ASSERT_TRUE(r.BeginFrame());
    record(r);
    r.SubmitFrame(false, nullptr);
    vkDeviceWaitIdle(r.ctx.device);
  }

  // A frame (as Frame) and the swap after it, which shows nothing.
  void SwappedFrame(const std::function<void(Renderer::Impl&)>& record) {
    Frame(record);
    renderer_->OnSwap(swap_registers_.data(), 0, 1280, 720);
  }

  // One frame as the game's command stream makes it: recorded and submitted, the device not waited for.
  void InFlightFrame(const std::function<void(Renderer::Impl&)>& record) {
    Renderer::Impl& r = *renderer_->impl();
    ASSERT_TRUE(r.BeginFrame());
    record(r);
    r.SubmitFrame(false, nullptr);
  }

  void Resolve(Renderer::Impl& r, const ResolveSet& s) {
    const Registers regs(s);
    r.targets.Resolve(targets::ReadResolveRegisters(regs.data()));
  }

  // The demo's quadrants: per quadrant a clear of render target 0 (a resolve that copies nothing: pitch
  // 0) and a copy into the front buffer under a scissor on the quadrant.
  void PaintQuadrants(Renderer::Impl& r) {
    for (const Quadrant& q : kQuadrants) {
      ResolveSet clear;
      clear.control = 0x100;
      clear.colour_clear = q.clear;
      clear.pitch = 0;
      Resolve(r, clear);
      ResolveSet copy;
      copy.tl = Corner(q.x, q.y);
      copy.br = Corner(q.x + 640, q.y + 360);
      copy.dest = kFront + TileOffset(q.x, q.y);
      Resolve(r, copy);
    }
  }

  std::unique_ptr<Renderer> renderer_;
  Registers swap_registers_;
};

uint32_t Word(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t x, uint32_t y, uint32_t bpp = 4) {
  uint32_t v = 0;
  std::memcpy(&v, &bytes[(size_t(y) * width + x) * bpp], 4);
  return v;
}

float Float(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t x, uint32_t y) {
  return std::bit_cast<float>(Word(bytes, width, x, y));
}

TEST_F(Targets, FourQuadrantResolvesLandInOneFrontImageAndTheSwapShowsThem) {
  Renderer::Impl& r = Make();
  Frame([&](Renderer::Impl& r) { PaintQuadrants(r); });
  ASSERT_EQ(r.targets.resolved.size(), 1u) << "every quadrant is keyed by the front buffer's origin";
  TargetImage* front = r.targets.FindResolved(kFront);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->width, 1280u);
  EXPECT_EQ(front->height, 720u);
  EXPECT_EQ(front->image.mip_levels, 1u);
  EXPECT_EQ(front->layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
  EXPECT_NE(front->heap_index, 0u);
  const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *front);
  ASSERT_EQ(pixels.size(), 1280u * 720 * 4);
  for (const Quadrant& q : kQuadrants) {
    for (auto [dx, dy] : {std::pair{1u, 1u}, {320u, 180u}, {638u, 358u}}) {
      EXPECT_EQ(Word(pixels, 1280, q.x + dx, q.y + dy), q.clear) << q.x << "," << q.y << " +" << dx << "," << dy;
    }
  }
  // Render target 0 holds the last clear; every clear differed from the one before: none skipped.
  EXPECT_EQ(r.targets.counters.clears_skipped.load(), 0u);

  // The swap of the front buffer shows the quadrants in the window.
  Registers regs;
  renderer_->OnSwap(regs.data(), kFront, 1280, 720);
  const zq6test::Pixels p = WaitForWindow([](const zq6test::Pixels& p) {
    for (const Quadrant& q : kQuadrants) {
      if (!(p.At(q.x + 320, q.y + 180) == q.rgb)) return false;
    }
    return true;
  });
  for (const Quadrant& q : kQuadrants) {
    EXPECT_EQ(p.At(q.x + 320, q.y + 180), q.rgb) << q.x << "," << q.y;
    EXPECT_EQ(p.At(q.x + 5, q.y + 5), q.rgb) << q.x << "," << q.y;
  }
}

TEST_F(Targets, EachColourFormatHoldsItsClearAsItsFormatStoresIt) {
  Renderer::Impl& r = Make();
  struct Case {
    uint32_t format, base, clear, dest;
  };
  // 10:10:10:2 = (1023, 512, 3, alpha 2): stored as the same bits. The 16-bit and float targets clear to
  // zero whatever the register says.
  const uint32_t packed = 1023u | (512u << 10) | (3u << 20) | (2u << 30);
  const Case cases[] = {{0, 0x100, 0x80402010, 0x1D000000},
                        {2, 0x140, packed, 0x1D100000},
                        {6, 0x180, 0xFFFFFFFF, 0x1D200000},
                        {14, 0x1C0, 0x3F800000, 0x1D300000}};
  Frame([&](Renderer::Impl& r) {
    for (const Case& c : cases) {
      ResolveSet clear;
      clear.colour_info = c.base | (c.format << 16);
      clear.control = 0x100;
      clear.colour_clear = c.clear;
      clear.pitch = 0;
      Resolve(r, clear);
      ResolveSet copy;
      copy.colour_info = c.base | (c.format << 16);
      copy.dest = c.dest;
      Resolve(r, copy);
    }
  });
  const uint32_t expected[] = {0x80402010, packed, 0, 0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    TargetImage* t = r.targets.FindResolved(cases[i].dest);
    ASSERT_NE(t, nullptr) << cases[i].format;
    EXPECT_EQ(t->image.format, targets::ColorVkFormat(cases[i].format));
    const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *t);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(Word(pixels, 1280, 640, 360), expected[i]) << "format " << cases[i].format;
  }
  // Format 10 is format 2's target.
  EXPECT_EQ(r.targets.FindColorTarget(0x140, 10, 1), r.targets.FindColorTarget(0x140, 2, 1));
  EXPECT_NE(r.targets.FindColorTarget(0x140, 2, 1), nullptr);
}

TEST_F(Targets, DepthClearsAreResolvedAsTheirFormatDecodesThem) {
  Renderer::Impl& r = Make();
  struct Case {
    bool float_format;
    uint32_t clear;
  };
  const Case cases[] = {{false, 0xFFFFFF00}, {false, 0x80000000}, {true, 0x38000000}, {true, 0xF0000000}};
  for (const Case& c : cases) {
    Frame([&](Renderer::Impl& r) {
      ResolveSet clear;
      clear.depth_info = 0x200 | (uint32_t(c.float_format) << 16);
      clear.control = 0x200;
      clear.depth_clear = c.clear;
      clear.pitch = 0;
      Resolve(r, clear);
      ResolveSet copy = clear;
      copy.control = 4;
      copy.pitch = (720u << 16) | 1280;
      copy.dest = 0x1C000000;
      copy.dest_info = 6u << 7;
      Resolve(r, copy);
    });
    TargetImage* t = r.targets.FindResolvedAny(0x1C000000);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->is_depth);
    EXPECT_NE(t->depth_view, VK_NULL_HANDLE);
    const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *t);
    ASSERT_FALSE(pixels.empty());
    const float expected = targets::DecodeDepthClear(c.float_format, c.clear);
    EXPECT_EQ(Float(pixels, 1280, 0, 0), expected) << std::hex << c.clear;
    EXPECT_EQ(Float(pixels, 1280, 1279, 719), expected) << std::hex << c.clear;
  }
  EXPECT_EQ(targets::DecodeDepthClear(false, 0xFFFFFF00), 1.0f);
}

TEST_F(Targets, MultisampledSurfacesAreResolvedAndTwoSamplesBecomeWhatTheDeviceOffers) {
  Renderer::Impl& r = Make();
  ::testing::internal::CaptureStderr();
  for (uint32_t bits : {2u, 1u}) {
    Frame([&](Renderer::Impl& r) {
      ResolveSet clear;
      clear.surface = bits << 16;
      clear.colour_info = 0x400;
      clear.depth_info = 0x500;
      clear.control = 0x300;
      clear.colour_clear = 0xFF00FFFF;  // yellow
      clear.depth_clear = 0x80000000;
      clear.pitch = 0;
      Resolve(r, clear);
      ResolveSet copy = clear;
      copy.control = 0;
      copy.pitch = (720u << 16) | 1280;
      copy.dest = 0x1B000000 + (bits << 20);
      Resolve(r, copy);
      copy.control = 4;
      copy.dest = 0x1A000000 + (bits << 20);
      Resolve(r, copy);
    });
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  const uint32_t offered = r.ctx.properties.limits.framebufferColorSampleCounts;
  const uint32_t two = (offered & 2) ? 2 : 4;
  TargetImage* four = r.targets.FindColorTarget(0x400, 0, 4);
  TargetImage* pair = r.targets.FindColorTarget(0x400, 0, 2);
  ASSERT_NE(four, nullptr);
  ASSERT_NE(pair, nullptr);
  EXPECT_NE(four, pair) << "keys carry the requested count";
  EXPECT_EQ(four->samples, 4u);
  EXPECT_EQ(pair->samples, two);
  EXPECT_EQ(r.targets.FindDepthTarget(0x500, 0, 4)->samples, 4u);
  EXPECT_NE(out.find("RENDER multisampled colour target: EDRAM base 400 format 0, 4 samples\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("RENDER multisampled colour target: EDRAM base 400 format 0, " + std::to_string(two) +
                     " samples\n"),
            std::string::npos)
      << out;
  for (uint32_t bits : {2u, 1u}) {
    TargetImage* colour = r.targets.FindResolved(0x1B000000 + (bits << 20));
    TargetImage* depth = r.targets.FindResolvedAny(0x1A000000 + (bits << 20));
    ASSERT_NE(colour, nullptr);
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(Word(zq6test::ReadImage(r, *colour), 1280, 100, 100), 0xFF00FFFFu);
    EXPECT_EQ(Float(zq6test::ReadImage(r, *depth), 1280, 100, 100), targets::DecodeDepthClear(false, 0x80000000));
  }
}

TEST_F(Targets, WithMultisamplingOffAFourSampleSurfaceHasOneSampleAndKeepsItsOwnKey) {
  Renderer::Impl& r = Make();
  // Multisampling off as the render options switch it, at the frame start.
  zq6render::RenderOptions options = r.options.Load();
  options.msaa = false;
  r.options.Store(options);
  TargetImage* four = nullptr;
  TargetImage* one = nullptr;
  Frame([&](Renderer::Impl& r) {
    four = r.targets.GetColorTarget(0x600, 0, 4);
    one = r.targets.GetColorTarget(0x600, 0, 1);
  });
  EXPECT_FALSE(zq6render::MsaaFlag().load());
  zq6render::MsaaFlag().store(true);
  ASSERT_NE(four, nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_NE(four, one);
  EXPECT_EQ(four->samples, 1u);
  EXPECT_EQ(four->image.samples, uint32_t(VK_SAMPLE_COUNT_1_BIT));
  EXPECT_EQ(r.targets.FindColorTarget(0x600, 0, 4), four);
}

TEST_F(Targets, ASurfaceNeverDrawnIsMadeClearedAndCopied) {
  Renderer::Impl& r = Make();
  Frame([&](Renderer::Impl& r) {
    ResolveSet colour;
    colour.colour_info = 0x700 | (0u << 16);
    colour.dest = 0x19000000;
    Resolve(r, colour);
    ResolveSet depth;
    depth.depth_info = 0x780;
    depth.control = 4;
    depth.dest = 0x18000000;
    Resolve(r, depth);
  });
  ASSERT_NE(r.targets.FindColorTarget(0x700, 0, 1), nullptr);
  ASSERT_NE(r.targets.FindDepthTarget(0x780, 0, 1), nullptr);
  EXPECT_EQ(Word(zq6test::ReadImage(r, *r.targets.FindResolved(0x19000000)), 1280, 10, 10), 0u);
  EXPECT_EQ(Float(zq6test::ReadImage(r, *r.targets.FindResolvedAny(0x18000000)), 1280, 10, 10), 1.0f);
}

TEST_F(Targets, TheColourClearOfAResolveAlwaysClearsRenderTargetZero) {
  Renderer::Impl& r = Make();
  Frame([&](Renderer::Impl& r) {
    ResolveSet s;
    s.colour_info = 0x800;
    s.rt1_info = 0x900;
    s.control = 0x100 | 1;  // copy render target 1, clear colour
    s.colour_clear = 0xFF123456;
    s.dest = 0x17000000;
    Resolve(r, s);
  });
  TargetImage* rt0 = r.targets.FindColorTarget(0x800, 0, 1);
  TargetImage* rt1 = r.targets.FindColorTarget(0x900, 0, 1);
  ASSERT_NE(rt0, nullptr);
  ASSERT_NE(rt1, nullptr);
  EXPECT_EQ(rt0->clear_value[0], float(0x56) / 255.0f);
  EXPECT_EQ(rt1->clear_value[0], 0.0f);
  EXPECT_EQ(Word(zq6test::ReadImage(r, *rt0), 1280, 5, 5), 0xFF123456u);
  EXPECT_EQ(Word(zq6test::ReadImage(r, *rt1), 1280, 5, 5), 0u);
}

TEST_F(Targets, ARepeatedIdenticalClearIsSkippedUnlessClearsAreEager) {
  for (bool eager : {false, true}) {
    zq6test::ScopedEnv env("ZQ6_RENDER_EAGER_CLEAR", eager ? std::optional<std::string>("1") : std::nullopt);
    Renderer::Impl& r = Make();
    for (int frame = 0; frame < 3; ++frame) {
      Frame([&](Renderer::Impl& r) {
        ResolveSet clear;
        clear.colour_info = 0xA00;
        clear.control = 0x300;
        clear.colour_clear = 0xFF0000FF;
        clear.depth_clear = 0xFFFFFF00;  // the value a new depth target already holds: skipped every time
        clear.pitch = 0;
        Resolve(r, clear);
      });
    }
    EXPECT_EQ(r.targets.counters.clears_skipped.load(), eager ? 0u : 5u) << "eager " << eager;
    renderer_.reset();
  }
}

TEST_F(Targets, ResolvingToOneAddressWithAnotherPitchRetiresTheOldImage) {
  Renderer::Impl& r = Make();
  TargetImage* first = nullptr;
  Frame([&](Renderer::Impl& r) {
    ResolveSet s;
    s.dest = 0x16000000;
    Resolve(r, s);
    first = r.targets.FindResolved(0x16000000);
    s.pitch = (720u << 16) | 640;
    Resolve(r, s);
  });
  TargetImage* second = r.targets.FindResolved(0x16000000);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->width, 640u);
  ASSERT_EQ(r.targets.retired.size(), 1u);
  EXPECT_EQ(r.targets.retired[0].image.get(), first);
  EXPECT_NE(first->image.image, VK_NULL_HANDLE) << "earlier descriptors still name it";
  EXPECT_NE(first->heap_index, second->heap_index);
}

TEST_F(Targets, TheRetiredListStaysBoundedAndItsSlotsAreReused) {
  Renderer::Impl& r = Make();
  Registers swap;
  for (uint32_t frame = 0; frame < 120; ++frame) {
    Frame([&](Renderer::Impl& r) {
      ResolveSet s;
      s.dest = 0x15000000;
      s.pitch = (64u << 16) | (64 + 32 * (frame % 2));
      s.br = Corner(64, 64);
      Resolve(r, s);
    });
    renderer_->OnSwap(swap.data(), 0, 1280, 720);
  }
  EXPECT_LE(r.targets.retired.size(), 64u + zq6render::kFrameSlots + 1);
  EXPECT_GT(r.targets.counters.retired_freed.load(), 40u);
  // Freed slots serve new images: set 0 grew by the bound, not by every resolve.
  EXPECT_LT(r.heap_next[zq6render::kSet2d], 1u + 64 + 2 * (zq6render::kFrameSlots + 2));
}

TEST_F(Targets, ADestinationBelowTheTileOffsetIsKeyedByItsBase) {
  Renderer::Impl& r = Make();
  Frame([&](Renderer::Impl& r) {
    ResolveSet s;
    s.tl = Corner(640, 0);
    s.dest = 0x1000;  // the corner's tile lies 80 KiB in
    Resolve(r, s);
  });
  EXPECT_NE(r.targets.FindResolved(0x1000), nullptr);
  EXPECT_EQ(r.targets.resolved.size(), 1u);
}

TEST_F(Targets, FindResolvedAnyPrefersColour) {
  Renderer::Impl& r = Make();
  Frame([&](Renderer::Impl& r) {
    ResolveSet s;
    s.dest = 0x14000000;
    Resolve(r, s);
    s.control = 4;
    Resolve(r, s);
  });
  ASSERT_NE(r.targets.FindResolved(0x14000000), nullptr);
  ASSERT_NE(r.targets.resolved_depth.at(0x14000000), nullptr);
  EXPECT_EQ(r.targets.FindResolvedAny(0x14000000), r.targets.FindResolved(0x14000000));
  EXPECT_EQ(r.targets.FindResolvedAny(0x14001000), nullptr);
}

TEST_F(Targets, At1440ResolvedColourImagesHaveTwoMipsWhoseChainIsBuilt) {
  Renderer::Impl& r = Make(1440);
  Frame([&](Renderer::Impl& r) { PaintQuadrants(r); });
  TargetImage* front = r.targets.FindResolved(kFront);
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->width, 2560u);
  EXPECT_EQ(front->image.mip_levels, 2u);
  EXPECT_FALSE(front->mips_valid);
  Frame([&](Renderer::Impl& r) { r.targets.GenerateSnapshotMips(front); });
  EXPECT_TRUE(front->mips_valid);
  EXPECT_EQ(r.targets.counters.snapshot_mip_chains.load(), 1u);
  const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *front);
  for (const Quadrant& q : kQuadrants) EXPECT_EQ(Word(pixels, 2560, 2 * q.x + 640, 2 * q.y + 360), q.clear);
}

// Above 720 lines a resolved colour image has snapshot mips for the render scale, but never more than its
// own size holds: a 1 x 1 destination (the last step of a luminance average) is 3 x 3 at 1800 and 2160
// lines, which has room for 2 levels, not the 3 of the scale. Every destination from 1 x 1 to 8 x 8 is
// made, copied and its chain built at the 1440-, 1800- and 2160-line resolutions without invalid usage
// (the fixture checks the validation layer), and every level holds the copied colour.
TEST_F(Targets, TinyResolvesAtHighResolutionsHaveNoMoreLevelsThanTheirSize) {
  struct Row {
    uint32_t lines, render_width;
    uint32_t scale_levels;  // of a destination large enough
  };
  const Row rows[] = {{1440, 2560, 2}, {1800, 3200, 3}, {2160, 3840, 3}};
  constexpr uint32_t kColour = 0xFF336699;  // RGBA8, red in the low byte
  const auto dest = [](uint32_t w, uint32_t h) { return 0x10000000 + ((h * 16 + w) << 16); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines);
    Renderer::Impl& r = Make(row.lines);
    Frame([&](Renderer::Impl& r) {
      ResolveSet clear;
      clear.control = 0x100;
      clear.colour_clear = kColour;
      clear.pitch = 0;
      Resolve(r, clear);
      for (uint32_t h = 1; h <= 8; ++h) {
        for (uint32_t w = 1; w <= 8; ++w) {
          ResolveSet copy;
          copy.br = Corner(w, h);
          copy.pitch = (h << 16) | w;
          copy.dest = dest(w, h);
          Resolve(r, copy);
        }
      }
    });
    ASSERT_EQ(r.internal_width, row.render_width);
    Frame([&](Renderer::Impl& r) {
      for (uint32_t h = 1; h <= 8; ++h) {
        for (uint32_t w = 1; w <= 8; ++w) {
          if (TargetImage* t = r.targets.FindResolved(dest(w, h))) r.targets.GenerateSnapshotMips(t);
        }
      }
    });
    for (uint32_t h = 1; h <= 8; ++h) {
      for (uint32_t w = 1; w <= 8; ++w) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        TargetImage* t = r.targets.FindResolved(dest(w, h));
        ASSERT_NE(t, nullptr);
        // The destination at render scale, rounded to the nearest pixel (halves up).
        const double scale = row.lines / 720.0;
        EXPECT_EQ(t->width, uint32_t(std::floor(w * scale + 0.5)));
        EXPECT_EQ(t->height, uint32_t(std::floor(h * scale + 0.5)));
        // Halving the larger side down to 1 pixel, at most the scale's own levels.
        uint32_t fit = 1;
        while ((std::max(t->width, t->height) >> fit) != 0) ++fit;
        const uint32_t levels = std::min(fit, row.scale_levels);
        EXPECT_EQ(t->image.mip_levels, levels);
        EXPECT_TRUE(t->mips_valid);
        for (uint32_t level = 0; level < t->image.mip_levels; ++level) {
          const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *t, level);
          ASSERT_FALSE(pixels.empty());
          const uint32_t width = std::max(1u, t->width >> level), height = std::max(1u, t->height >> level);
          EXPECT_EQ(Word(pixels, width, width - 1, height - 1), kColour) << "level " << level;
          EXPECT_EQ(Word(pixels, width, 0, 0), kColour) << "level " << level;
        }
      }
    }
    renderer_.reset();
  }
}

TEST_F(Targets, PassesStayOpenOnOnePairAndAClearReopensThem) {
  Renderer::Impl& r = Make();
  Frame([&](Renderer::Impl& r) {
    TargetImage* c = r.targets.GetColorTarget(0xB00, 0, 1);
    TargetImage* d = r.targets.GetDepthTarget(0xC00, 0, 1);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    r.targets.last_pipeline = reinterpret_cast<VkPipeline>(uintptr_t(1));
    r.targets.BeginRendering(c, d);
    EXPECT_TRUE(r.targets.rendering);
    EXPECT_EQ(r.targets.last_pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(c->clear_state, 0);
    EXPECT_EQ(c->layout, uint32_t(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
    EXPECT_EQ(d->layout, uint32_t(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL));
    r.targets.last_pipeline = reinterpret_cast<VkPipeline>(uintptr_t(1));
    r.targets.BeginRendering(c, d);
    EXPECT_NE(r.targets.last_pipeline, VK_NULL_HANDLE) << "the same pair keeps its pass";
    const float red[4] = {1, 0, 0, 1};
    r.targets.SetClear(c, red, 0, 0);
    EXPECT_TRUE(r.targets.rendering) << "a clear waits for the next pass on the target";
    EXPECT_EQ(c->clear_state, 2);
    r.targets.BeginRendering(c, nullptr);
    EXPECT_EQ(c->clear_state, 0);
    EXPECT_EQ(r.targets.pass_colour, c);
    EXPECT_EQ(r.targets.pass_depth, nullptr);
  });
  EXPECT_FALSE(r.targets.rendering);
}

// A clear waits for the next pass on its target and is then that pass's load op; one no pass takes is
// done by the frame's end. Both leave the same values: the colour bytes, the depth and the stencil of a
// transfer clear, over the whole image.
TEST_F(Targets, AClearTakenByAPassHoldsWhatATransferClearHolds) {
  Renderer::Impl& r = Make();
  const float colour[4] = {64 / 255.0f, 128 / 255.0f, 191 / 255.0f, 32 / 255.0f};
  const float depth = 0.375f;
  const uint32_t stencil = 0x5A;
  TargetImage *passed_colour = nullptr, *passed_depth = nullptr, *left_colour = nullptr, *left_depth = nullptr;
  Frame([&](Renderer::Impl& r) {
    passed_colour = r.targets.GetColorTarget(0x100, 0, 1);
    passed_depth = r.targets.GetDepthTarget(0x200, 0, 1);
    left_colour = r.targets.GetColorTarget(0x300, 0, 1);
    left_depth = r.targets.GetDepthTarget(0x400, 0, 1);
    ASSERT_TRUE(passed_colour && passed_depth && left_colour && left_depth);
    for (TargetImage* t : {passed_colour, left_colour}) r.targets.SetClear(t, colour, 0, 0);
    for (TargetImage* t : {passed_depth, left_depth}) r.targets.SetClear(t, colour, depth, stencil);
    r.targets.BeginRendering(passed_colour, passed_depth);
    EXPECT_TRUE(r.targets.rendering);
    EXPECT_EQ(left_colour->clear_state, 2);
  });
  EXPECT_EQ(passed_colour->clear_state, 0);
  EXPECT_EQ(passed_depth->clear_state, 0);
  EXPECT_EQ(left_colour->clear_state, 1) << "the frame's end executed the clear no pass took";
  EXPECT_EQ(left_depth->clear_state, 1);

  const auto stencil_bytes = [&](const TargetImage& t) {
    return zq6test::ReadBack(r, uint64_t(t.width) * t.height, [&](VkCommandBuffer cmd, VkBuffer buffer) {
      const auto barrier = [&](VkImageLayout from, VkImageLayout to) {
        zq6render::LevelBarrier(cmd, t.image.image, 0, 1, 1, from, to, t.aspect);
      };
      barrier(VkImageLayout(t.layout), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1};
      region.imageExtent = {t.width, t.height, 1};
      vkCmdCopyImageToBuffer(cmd, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
      barrier(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VkImageLayout(t.layout));
    });
  };
  const uint32_t expected_colour = 0x20BF8040;  // R 64, G 128, B 191, A 32
  for (const TargetImage* t : {passed_colour, left_colour}) {
    const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *t);
    ASSERT_EQ(pixels.size(), size_t(1280) * 720 * 4);
    for (uint32_t i = 0; i < 1280 * 720; ++i) {
      ASSERT_EQ(Word(pixels, 1280, i % 1280, i / 1280), expected_colour) << (t == passed_colour) << " pixel " << i;
    }
  }
  for (const TargetImage* t : {passed_depth, left_depth}) {
    const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *t);
    ASSERT_EQ(pixels.size(), size_t(1280) * 720 * 4);
    const std::vector<uint8_t> stencils = stencil_bytes(*t);
    ASSERT_EQ(stencils.size(), size_t(1280) * 720);
    for (uint32_t i = 0; i < 1280 * 720; ++i) {
      ASSERT_EQ(Float(pixels, 1280, i % 1280, i / 1280), depth) << (t == passed_depth) << " pixel " << i;
      ASSERT_EQ(stencils[i], stencil) << (t == passed_depth) << " pixel " << i;
    }
  }
}

// Resolve registers are guest data: every set gives a copy, nothing or a refused image, no invalid
// Vulkan usage (the fixture checks the validation layer), and frames go on. A 16383-pixel pitch is more
// than a texture fetch names (and at 1080 lines scales beyond the device's 2D limit): that image is
// refused and the clears still happen.
TEST_F(Targets, ExtremeResolveRegistersNeverBreakTheFrame) {
  Renderer::Impl& r = Make(1080);
  std::vector<std::pair<const char*, ResolveSet>> sets;
  sets.push_back({"all zero", ResolveSet{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  const ResolveSet all_ones{~0u, ~0u, ~0u, 0, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  sets.push_back({"maximal fields", all_ones});
  ResolveSet beyond;
  beyond.tl = Corner(2000, 900);
  beyond.br = Corner(3000, 1000);
  sets.push_back({"rectangle beyond 1280 x 720", beyond});
  ResolveSet inverted;
  inverted.tl = Corner(700, 400);
  inverted.br = Corner(100, 100);
  sets.push_back({"inverted rectangle", inverted});
  ResolveSet tiny;
  tiny.pitch = (1u << 16) | 1;
  tiny.br = Corner(1, 1);
  sets.push_back({"one pixel", tiny});
  ResolveSet zero_base;
  zero_base.dest = 0;
  sets.push_back({"destination 0", zero_base});
  ResolveSet top;
  top.dest = 0x1FFFF000;
  sets.push_back({"destination 0x1FFFF000", top});
  for (uint32_t source = 0; source < 8; ++source) {
    ResolveSet s;
    s.control = source | 0x300;
    s.dest = 0x13000000 + (source << 16);
    s.colour_info = 0xD00 | (source << 17);
    s.depth_info = 0xE00 | ((source & 1) << 16);
    static const char* names[] = {"source 0", "source 1", "source 2", "source 3",
                                  "source 4", "source 5", "source 6", "source 7"};
    sets.push_back({names[source], s});
  }
  for (uint32_t format = 0; format < 64; format += 7) {
    ResolveSet s;
    s.dest_info = format << 7;
    s.dest = 0x12000000 + (format << 16);
    sets.push_back({"destination format", s});
  }
  for (const auto& [name, s] : sets) {
    SCOPED_TRACE(name);
    Frame([&](Renderer::Impl& r) { Resolve(r, s); });
  }
  EXPECT_TRUE(r.vulkan_started);
  ASSERT_GT(targets::ScaleX(0x3FFF, r.internal_width), r.ctx.properties.limits.maxImageDimension2D);
  EXPECT_EQ(r.targets.FindResolved(0xFFFFFFFF), nullptr) << "the maximal destination is refused";
  // Its colour clear reached render target 0 (EDRAM 0xFFF, format 15: a float target, cleared to zero).
  TargetImage* rt0 = r.targets.FindColorTarget(0xFFF, 15, 1);
  ASSERT_NE(rt0, nullptr);
  EXPECT_EQ(rt0->clear_state, 1);
  Registers swap;
  renderer_->OnSwap(swap.data(), kFront, 1280, 720);
  EXPECT_EQ(renderer_->stats()->presented.load(), 1u);
}

// What the process holds resident, from /proc/self/status ("VmRSS:  <n> kB"): the software device's
// images are host memory, so this is what a user meets.
uint64_t ResidentBytes() {
  const std::string status = zq6test::ReadWhole("/proc/self/status");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// Resolve registers can name destinations far larger than anything a texture fetch samples (a pitch and
// height of 0x3FFF are 16383 x 16383 texels: 1 GiB at 4 bytes a texel), each address another image that
// stays for the run. Twenty-four of them keep the process under 3 GB resident: destinations beyond what a
// fetch names (8192 x 8192) get no image, and the resolved images stay within their budget (1 GiB at
// 1280 x 720; four 8192 x 8192 ones at 4 bytes a texel, two at 8), the least recently used ones freed
// once no frame in flight uses them (the first destination, which every frame samples, stays), the rest
// refused. Each refusal is counted under its reason, and an ordinary resolve afterwards still makes its
// picture. (The software device clears such an image in seconds: the large rows are kept short.)
TEST_F(Targets, GuestResolveSizesStayWithinTheBudgetOfResolvedImages) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kResidentLimit = 3'000'000'000;
  struct Row {
    const char* name;
    uint32_t size;          // destination pitch and height
    uint32_t colour_format; // of the copied surface: 0 (4 bytes a texel) or 3 (8 bytes)
    uint32_t resolves;      // to as many addresses
    bool one_per_frame;     // each resolve in a frame of its own that also samples the first destination,
                            // with a swap after it; else all in one frame
    uint64_t made, size_refused, memory_refused, freed_for_room;
    uint64_t most_alive_bytes;
  };
  const Row rows[] = {
      {"16383 x 16383, one a frame", 0x3FFF, 0, 24, true, 0, 24, 0, 0, 0},
      // The fifth comes while the frames that used the others may still run: refused.
      {"8192 x 8192 at 4 bytes, one a frame", 8192, 0, 7, true, 6, 0, 1, 2, 1024 * kMiB},
      {"8192 x 8192 at 8 bytes, all in one frame", 8192, 3, 24, false, 2, 0, 22, 0, 1024 * kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Renderer::Impl& r = Make();
    Registers swap;
    Frame([&](Renderer::Impl&) {});
    const uint64_t resident_before = ResidentBytes();
    ASSERT_GT(resident_before, 0u);
    uint64_t most_resident = resident_before, most_alive = 0, most_device = 0;
    const auto note = [&] {
      most_resident = std::max(most_resident, ResidentBytes());
      most_alive = std::max(most_alive, r.targets.counters.resolved_bytes.load());
      most_device = std::max(most_device, r.ctx.DeviceMemoryInUse());
    };
    const uint64_t device_before = r.ctx.DeviceMemoryInUse();
    ResolveSet big;
    big.colour_info = 0x100 | (row.colour_format << 16);
    big.pitch = (row.size << 16) | row.size;
    uint64_t made = 0;
    const auto address = [](uint32_t i) { return 0x01000000 + i * 0x00800000; };
    const auto resolve_big = [&](Renderer::Impl& r, uint32_t i) {
      big.dest = address(i);
      Resolve(r, big);
      if (r.targets.FindResolved(big.dest)) ++made;
    };
    if (row.one_per_frame) {
      for (uint32_t i = 0; i < row.resolves; ++i) {
        Frame([&](Renderer::Impl& r) {
          r.targets.FindResolvedAny(address(0));  // as a draw sampling it
          resolve_big(r, i);
        });
        note();
        renderer_->OnSwap(swap.data(), 0, 1280, 720);
        ASSERT_LT(most_resident, kResidentLimit) << "after resolve " << i;
      }
    } else {
      Frame([&](Renderer::Impl& r) {
        for (uint32_t i = 0; i < row.resolves; ++i) resolve_big(r, i);
      });
      note();
      ASSERT_LT(most_resident, kResidentLimit);
    }
    const auto& fallbacks = r.targets.counters.resolve_fallbacks;
    EXPECT_EQ(made, row.made);
    EXPECT_EQ(fallbacks[zq6render::TargetCounters::kResolveFallbackSize].load(), row.size_refused);
    EXPECT_EQ(fallbacks[zq6render::TargetCounters::kResolveFallbackMemory].load(), row.memory_refused);
    EXPECT_EQ(r.targets.counters.freed_for_room.load(), row.freed_for_room);
    EXPECT_EQ(most_alive, row.most_alive_bytes);
    if (row.freed_for_room != 0) {
      EXPECT_NE(r.targets.FindResolved(address(0)), nullptr) << "in use by every frame";
      for (uint32_t i = 1; i <= row.freed_for_room; ++i) {
        EXPECT_EQ(r.targets.FindResolved(address(i)), nullptr) << "the least recently used: " << i;
      }
    }
    EXPECT_LE(most_device, device_before + 1024 * kMiB + 64 * kMiB) << "the budget and the copied surface";
    // The images are resident while they live: the budget, and little else, on top of what was there.
    EXPECT_LE(most_resident, resident_before + 1024 * kMiB + 256 * kMiB);
    EXPECT_LT(most_resident, kResidentLimit);
    // The statistics text names the reasons.
    char counted[160];
    std::snprintf(counted, sizeof counted, "resolves without their image by reason (size/memory/target): %llu/%llu/0",
                  static_cast<unsigned long long>(row.size_refused), static_cast<unsigned long long>(row.memory_refused));
    EXPECT_NE(renderer_->StatsLine().find(counted), std::string::npos) << renderer_->StatsLine();

    // Once the frames that used the big images are done, an ordinary resolve makes its picture again.
    for (uint32_t i = 0; i < zq6render::kFrameSlots + 1; ++i) renderer_->OnSwap(swap.data(), 0, 1280, 720);
    Frame([&](Renderer::Impl& r) { PaintQuadrants(r); });
    TargetImage* front = r.targets.FindResolved(kFront);
    ASSERT_NE(front, nullptr);
    const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *front);
    ASSERT_EQ(pixels.size(), size_t(1280) * 720 * 4);
    for (const Quadrant& q : kQuadrants) EXPECT_EQ(Word(pixels, 1280, q.x + 320, q.y + 180), q.clear) << q.x << "," << q.y;
    renderer_.reset();
  }
}

// Past the budget of render targets, a new one takes the room of targets no frame in flight uses: first
// one a newer target at the same EDRAM base replaced (though used more recently than the rest), then the
// least recently used. When every target is in use by a frame in flight, a resolve naming a new surface
// still has it (the frame needs it and the device has room): the budget is passed, nothing is refused.
TEST_F(Targets, PastTheirBudgetTargetsGiveWayReplacedFirstThenLeastRecentlyUsed) {
  Renderer::Impl& r = Make();
  const auto next_frame = [&](const std::function<void(Renderer::Impl&)>& record) { SwappedFrame(record); };
  const auto idle_frames = [&] {
    for (uint32_t i = 0; i < zq6render::kFrameSlots + 2; ++i) next_frame([](Renderer::Impl&) {});
  };
  const auto kept = [&](uint32_t base, uint32_t format) {
    return r.targets.depth_targets.count(targets::DepthKey(4, format, base)) != 0;
  };
  // Four-sample depth surfaces, the largest kind; how many the budget holds.
  uint64_t heap = 0;
  for (uint32_t i = 0; i < r.ctx.memory_properties.memoryHeapCount; ++i) {
    const VkMemoryHeap& h = r.ctx.memory_properties.memoryHeaps[i];
    if (h.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) heap = std::max(heap, h.size);
  }
  const uint64_t budget = targets::TargetBudget(1280, 720, heap);
  uint64_t each = 0;
  next_frame([&](Renderer::Impl& r) {
    TargetImage* t = r.targets.GetDepthTarget(0x801, 0, 4);
    ASSERT_NE(t, nullptr);
    each = targets::ImageBytes(t->image.format, t->width, t->height, 1, t->samples);
  });
  ASSERT_GT(each, 0u);
  const uint32_t fit = uint32_t(budget / each);
  ASSERT_GE(fit, 4u);
  // The oldest at bases of their own, then two at 0x900, the second replacing the first there.
  for (uint32_t i = 1; i + 2 < fit; ++i) {
    next_frame([&](Renderer::Impl& r) { ASSERT_NE(r.targets.GetDepthTarget(0x801 + i, 0, 4), nullptr); });
  }
  next_frame([&](Renderer::Impl& r) { ASSERT_NE(r.targets.GetDepthTarget(0x900, 0, 4), nullptr); });
  next_frame([&](Renderer::Impl& r) { ASSERT_NE(r.targets.GetDepthTarget(0x900, 1, 4), nullptr); });
  EXPECT_EQ(r.targets.counters.target_bytes.load(), fit * each);
  EXPECT_EQ(r.targets.counters.targets_freed.load(), 0u);
  idle_frames();
  next_frame([&](Renderer::Impl& r) { r.targets.FindDepthTarget(0x801, 0, 4); });  // as a draw would
  idle_frames();

  next_frame([&](Renderer::Impl& r) { ASSERT_NE(r.targets.GetDepthTarget(0xA00, 0, 4), nullptr); });
  EXPECT_FALSE(kept(0x900, 0)) << "replaced at its EDRAM base";
  EXPECT_TRUE(kept(0x900, 1));
  EXPECT_TRUE(kept(0x802, 0));
  next_frame([&](Renderer::Impl& r) { ASSERT_NE(r.targets.GetDepthTarget(0xA01, 0, 4), nullptr); });
  EXPECT_FALSE(kept(0x802, 0)) << "the least recently used";
  EXPECT_TRUE(kept(0x801, 0)) << "used since";
  EXPECT_TRUE(kept(0x803, 0));
  EXPECT_EQ(r.targets.counters.targets_freed.load(), 2u);
  EXPECT_LE(r.targets.counters.target_bytes.load(), budget);

  // Every target used by the frame being recorded: a resolve of a new surface passes the budget.
  Frame([&](Renderer::Impl& r) {
    for (const auto& [key, t] : r.targets.depth_targets) {
      r.targets.FindDepthTarget(t->edram_base, t->format, uint32_t(key >> 56));  // as draws would
    }
    ResolveSet s;
    s.surface = 2u << 16;
    s.control = 4;
    s.depth_info = 0xB00;
    s.dest = 0x11000000;
    Resolve(r, s);
  });
  EXPECT_TRUE(kept(0xB00, 0));
  EXPECT_NE(r.targets.FindResolvedAny(0x11000000), nullptr);
  EXPECT_EQ(r.targets.counters.targets_freed.load(), 2u);
  EXPECT_EQ(r.targets.counters.targets_refused.load(), 0u);
  EXPECT_EQ(r.targets.counters.target_bytes.load(), (fit + 1) * each);
  EXPECT_NE(renderer_->StatsLine().find("resolves without their image by reason (size/memory/target): 0/0/0"),
            std::string::npos)
      << renderer_->StatsLine();
  // Once that frame is done, the next new surface takes the room of one no frame in flight uses.
  idle_frames();
  next_frame([&](Renderer::Impl& r) { ASSERT_NE(r.targets.GetDepthTarget(0xB01, 0, 4), nullptr); });
  EXPECT_EQ(r.targets.counters.targets_freed.load(), 4u) << "back within the budget";
  EXPECT_LE(r.targets.counters.target_bytes.load(), budget);
}

// A resolve names its source surface by EDRAM base, format and sample count, and every new combination is
// a render target of the render size (0.9 to 7 MiB at 640 x 360), even for a resolve that copies nothing.
// 1,536 resolves naming distinct ones (most copying nothing, every fifth 64 x 64; a third each of 1, 2 and
// 4 samples), eight to a frame beside a game's own four-quadrant picture, in frames that follow each other
// as the game's do, keep the process under 2.5 GB resident without invalid usage: past their budget
// (512 MiB, as at 720 lines) the targets no frame in flight uses are freed, least recently used first, so
// what is kept stays near the budget, passing it only by what the frames in flight use; every resolve,
// which the frame being recorded needs, has its target while the device has room. The game's picture,
// drawn every frame, stays whole. (Each of these surfaces is a target made and cleared: on the software
// device 1,536 of them at 720 lines take five minutes, 12,288 a quarter of an hour at 360.)
TEST_F(Targets, ResolvesNamingEverySurfaceKeepTheirTargetsWithinTheirBudget) {
  constexpr uint64_t kResidentLimit = 2'500'000'000;
  constexpr uint32_t kResolves = 1536, kPerFrame = 8, kFramesPerPresent = 64;
  const auto flood = [](uint32_t i) {
    ResolveSet s;
    s.surface = ((i / 512) % 3) << 16;  // 1, 2 and 4 samples
    const uint32_t base = i % 4096;
    if (i % 4 == 0) {
      s.control = 4;
      s.depth_info = base | (((i / 4) & 1) << 16);
    } else {
      s.control = 0;
      s.colour_info = base | (((i / 4 + i) % 16) << 16);
    }
    s.dest = 0x02000000 + i * 0x4000;
    if (i % 5 == 0) {
      s.pitch = (64u << 16) | 64;
      s.br = Corner(64, 64);
    } else {
      s.pitch = 0;
    }
    return s;
  };
  // Whether the surface a flood resolve copies from is kept (a lookup: the resolve has just used it).
  const auto source_kept = [](Renderer::Impl& r, const ResolveSet& s) {
    const uint32_t samples = targets::RequestedSamples(s.surface);
    return (s.control == 4 ? r.targets.FindDepthTarget(s.depth_info & 0xFFF, (s.depth_info >> 16) & 1, samples)
                           : r.targets.FindColorTarget(s.colour_info & 0xFFF, (s.colour_info >> 16) & 0xF,
                                                       samples)) != nullptr;
  };
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  constexpr uint64_t kTargetBudget = 512 * kMiB;  // as at 720 lines: it never shrinks below that
  constexpr uint32_t kWidth = 640, kHeight = 360;
  Renderer::Impl& r = Make(kHeight);
  ASSERT_EQ(targets::TargetBudget(kWidth, kHeight, 0), kTargetBudget);
  Registers swap;
  Frame([&](Renderer::Impl& r) { PaintQuadrants(r); });
  const uint64_t resident_before = ResidentBytes();
  ASSERT_GT(resident_before, 0u);
  const uint64_t device_before = r.ctx.DeviceMemoryInUse();
  uint64_t most_resident = resident_before, most_device = 0, most_targets = 0;
  uint64_t refused = 0, copies = 0, copies_made = 0;
  for (uint32_t first = 0; first < kResolves; first += kPerFrame) {
    // Frames follow each other as the game's do, without waiting for the device in between.
    InFlightFrame([&](Renderer::Impl& r) {
      PaintQuadrants(r);
      for (uint32_t i = first; i < first + kPerFrame; ++i) {
        const ResolveSet s = flood(i);
        Resolve(r, s);
        const bool kept = source_kept(r, s);
        refused += kept ? 0 : 1;
        if (s.pitch == 0) continue;
        ++copies;
        const bool made = (s.control == 4 ? r.targets.resolved_depth : r.targets.resolved).count(s.dest) != 0;
        copies_made += made ? 1 : 0;
        EXPECT_TRUE(made) << "resolve " << i;
      }
      most_targets = std::max(most_targets, r.targets.counters.target_bytes.load());
    });
    // The swap that ends the frame; every 64th shows the picture (the software device presents slowly).
    if ((first / kPerFrame) % kFramesPerPresent == kFramesPerPresent - 1) {
      renderer_->OnSwap(swap.data(), kFront, 1280, 720);
    } else {
      ++r.frame;
    }
    most_resident = std::max(most_resident, ResidentBytes());
    most_device = std::max(most_device, r.ctx.DeviceMemoryInUse());
    ASSERT_LT(most_resident, kResidentLimit) << "after resolve " << first + kPerFrame;
  }
  EXPECT_TRUE(r.vulkan_started);
  EXPECT_EQ(renderer_->stats()->presented.load(), kResolves / kPerFrame / kFramesPerPresent);
  // Near the budget: beyond it only the targets of the frames in flight (the one being recorded and the
  // kFrameSlots before it, eight each, at most four samples of 8 bytes), which cannot be freed yet.
  const uint64_t largest = targets::ImageBytes(targets::kDepthVkFormat, kWidth, kHeight, 1, 4);
  const uint64_t in_flight = uint64_t(kPerFrame) * (zq6render::kFrameSlots + 1) * largest;
  EXPECT_LE(most_targets, kTargetBudget + in_flight);
  EXPECT_GT(most_targets, kTargetBudget - largest) << "the budget is used, not a smaller part of it";
  EXPECT_GT(r.targets.counters.targets_freed.load(), 1000u);
  EXPECT_EQ(refused, 0u) << "resolves whose surface the device had room for went without it";
  EXPECT_EQ(copies, (kResolves + 4) / 5);
  EXPECT_EQ(copies_made, copies);
  const auto& fallbacks = r.targets.counters.resolve_fallbacks;
  EXPECT_EQ(fallbacks[zq6render::TargetCounters::kResolveFallbackTarget].load(), 0u);
  EXPECT_EQ(fallbacks[zq6render::TargetCounters::kResolveFallbackMemory].load(), 0u);
  // The device holds the targets near their budget and the small resolved images, and little else, on top
  // of what was there; the process the same.
  EXPECT_LE(most_device, device_before + kTargetBudget + in_flight + copies_made * 64 * 1024 + 64 * kMiB);
  EXPECT_LE(most_resident, resident_before + kTargetBudget + in_flight + 512 * kMiB);
  char counted[96];
  std::snprintf(counted, sizeof counted, "resolves without their image by reason (size/memory/target): 0/0/%llu",
                static_cast<unsigned long long>(refused));
  const std::string stats = renderer_->StatsLine();
  EXPECT_NE(stats.find(counted), std::string::npos) << stats;
  EXPECT_NE(stats.find(" MB (" + std::to_string(r.targets.counters.targets_freed.load()) +
                       " freed to make room, 0 made again blank after being freed)"),
            std::string::npos)
      << stats;

  TargetImage* front = r.targets.FindResolved(kFront);
  ASSERT_NE(front, nullptr);
  const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *front);
  ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight * 4);
  for (const Quadrant& q : kQuadrants) {
    EXPECT_EQ(Word(pixels, kWidth, (q.x + 320) / 2, (q.y + 180) / 2), q.clear) << q.x << "," << q.y;
  }
  const zq6test::Pixels p = WaitForWindow([](const zq6test::Pixels& p) {
    for (const Quadrant& q : kQuadrants) {
      if (!(p.At(q.x + 320, q.y + 180) == q.rgb)) return false;
    }
    return true;
  });
  for (const Quadrant& q : kQuadrants) EXPECT_EQ(p.At(q.x + 320, q.y + 180), q.rgb) << q.x << "," << q.y;
}

}  // namespace

namespace {

// One frame of the demo's `targets` scene: 34 resolves over 12 surfaces (colour formats 0, 2 and 10, 6,
// 14; two depth formats; a 4x and a 2x surface with their depth; one never drawn), into the front buffer's
// quadrants and destinations `first_dest` + i * 0x80000.
std::vector<ResolveSet> TargetsSceneFrame(uint32_t first_dest) {
  constexpr uint32_t kStride = 0x80000, k256 = (256u << 16) | 256;
  constexpr uint32_t kDest8888 = 6, kDest2101010 = 7, kDest1616Float = 31, kDest32Float = 36, kDestDepth = 22;
  const auto dest = [&](uint32_t i) { return first_dest + i * kStride; };
  const auto info = [](uint32_t base, uint32_t format) { return base | (format << 16); };
  // The scene's resolve: a 256 x 256 copy of render target 0 unless told otherwise.
  const auto base = [] {
    ResolveSet s;
    s.depth_info = 0;
    s.br = k256;
    s.pitch = k256;
    return s;
  };
  std::vector<ResolveSet> frame;
  const auto clear_and_copy = [&](ResolveSet s, uint32_t clear_bits, uint32_t to) {
    ResolveSet clear = s;
    clear.control = clear_bits;
    clear.pitch = 0;
    frame.push_back(clear);
    s.control = clear_bits == 0x200 ? 4 : 0;
    s.dest = to;
    frame.push_back(s);
  };
  for (const Quadrant& q : kQuadrants) {
    ResolveSet s = base();
    s.colour_clear = q.clear;
    s.control = 0x100;
    s.pitch = 0;
    frame.push_back(s);
    s.control = 0;
    s.tl = Corner(q.x, q.y);
    s.br = Corner(q.x + 640, q.y + 360);
    s.pitch = (720u << 16) | 1280;
    s.dest = kFront + TileOffset(q.x, q.y);
    frame.push_back(s);
  }
  constexpr uint32_t kPacked = 1023u | (512u << 10) | (3u << 30);
  const uint32_t colours[5][4] = {{0x100, 0, 0xFF8040C0, kDest8888},
                                  {0x200, 2, kPacked, kDest2101010},
                                  {0x200, 10, kPacked, kDest2101010},
                                  {0x300, 6, 0x3C003C00, kDest1616Float},
                                  {0x380, 14, 0x3F800000, kDest32Float}};
  for (uint32_t i = 0; i < 5; ++i) {
    ResolveSet s = base();
    s.colour_info = info(colours[i][0], colours[i][1]);
    s.colour_clear = colours[i][2];
    s.dest_info = colours[i][3] << 7;
    clear_and_copy(s, 0x100, dest(i));
  }
  const uint32_t depths[3][2] = {{info(0x400, 0), 0xFFFFFF00}, {info(0x400, 0), 0x80000000}, {info(0x480, 1), 0xE0000000}};
  for (uint32_t i = 0; i < 3; ++i) {
    ResolveSet s = base();
    s.depth_info = depths[i][0];
    s.depth_clear = depths[i][1];
    s.dest_info = kDestDepth << 7;
    clear_and_copy(s, 0x200, dest(5 + i));
  }
  const uint32_t msaa[2][5] = {{2u << 16, 0x500, 0x580, 0xFF00FFFF, 0x80000000},
                               {1u << 16, 0x600, 0x680, 0xFFFF00FF, 0x40000000}};
  for (uint32_t i = 0; i < 2; ++i) {
    ResolveSet s = base();
    s.surface = msaa[i][0];
    s.colour_info = info(msaa[i][1], 0);
    s.depth_info = info(msaa[i][2], 0);
    s.colour_clear = msaa[i][3];
    s.depth_clear = msaa[i][4];
    s.control = 0x300;
    s.pitch = 0;
    frame.push_back(s);
    s.pitch = k256;
    s.control = 0;
    s.dest = dest(8 + 2 * i);
    frame.push_back(s);
    s.control = 4;
    s.dest = dest(9 + 2 * i);
    s.dest_info = kDestDepth << 7;
    frame.push_back(s);
  }
  ResolveSet never = base();
  never.colour_info = info(0x700, 0);
  never.dest = dest(12);
  frame.push_back(never);
  ResolveSet twice = base();
  twice.colour_info = info(0x100, 0);
  twice.dest = dest(13);
  frame.push_back(twice);
  twice.pitch = (256u << 16) | 128;
  frame.push_back(twice);
  ResolveSet low = base();
  low.colour_info = info(0x100, 0);
  low.tl = Corner(640, 0);
  low.br = Corner(768, 128);
  low.pitch = (128u << 16) | 1280;
  low.dest = 0x10000;
  frame.push_back(low);
  return frame;
}

}  // namespace

// A frame's own surfaces may pass the budget of render targets: the demo's `targets` scene with
// multisampling on needs 1,076 MiB of targets at 2160 lines (the budget on a device with a 1.5 GiB heap is
// a quarter of it, 384 MiB) and 478 MiB at 1440 lines (256 MiB on 1 GiB). Replayed for 8 frames, no resolve
// goes without its image while the device has room: every destination holds its picture and the budget
// is passed only by what the frames in flight use. On a heap too small for the frame (2160 lines on 1 GiB)
// the device's own budget refuses what does not fit, and each resolve that went without its target is
// counted under "target".
TEST_F(Targets, AFrameWhoseOwnSurfacesPassTheBudgetLosesNoResolveWhileTheDeviceHasRoom) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Row {
    uint32_t lines;
    uint64_t heap;
    bool fits;  // the frame's targets and resolved images fit on the device
  };
  const Row rows[] = {{2160, 1536 * kMiB, true}, {1440, 1024 * kMiB, true}, {2160, 1024 * kMiB, false}};
  constexpr uint32_t kFirstDest = 0x08000000, kFrames = 8;
  const std::vector<ResolveSet> frame = TargetsSceneFrame(kFirstDest);
  ASSERT_EQ(frame.size(), 34u);
  ASSERT_TRUE(zq6render::MsaaFlag().load());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.lines) + " lines, heap " + std::to_string(row.heap / kMiB) + " MiB");
    Renderer::Impl& r = Make(row.lines);
    r.ctx.heap_limit = row.heap;
    Registers swap;
    uint64_t most_targets = 0;
    for (uint32_t f = 0; f < kFrames; ++f) {
      Frame([&](Renderer::Impl& r) {
        for (const ResolveSet& s : frame) Resolve(r, s);
        most_targets = std::max(most_targets, r.targets.counters.target_bytes.load());
      });
      renderer_->OnSwap(swap.data(), kFront, 1280, 720);
    }
    ASSERT_TRUE(r.vulkan_started);
    uint64_t heap = 0;
    for (uint32_t i = 0; i < r.ctx.memory_properties.memoryHeapCount; ++i) {
      const VkMemoryHeap& h = r.ctx.memory_properties.memoryHeaps[i];
      if (h.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) heap = std::max(heap, h.size);
    }
    EXPECT_EQ(heap, row.heap) << "the device's heap as the renderer sees it";
    EXPECT_LE(r.ctx.DeviceMemoryInUse(), row.heap);
    const uint64_t budget = targets::TargetBudget(r.internal_width, r.internal_height, heap);
    EXPECT_EQ(budget, row.heap / 4);
    const auto& fallbacks = r.targets.counters.resolve_fallbacks;
    const uint64_t lost = fallbacks[zq6render::TargetCounters::kResolveFallbackTarget].load();
    char counted[96];
    std::snprintf(counted, sizeof counted, "resolves without their image by reason (size/memory/target): 0/0/%llu",
                  static_cast<unsigned long long>(lost));
    EXPECT_NE(renderer_->StatsLine().find(counted), std::string::npos) << renderer_->StatsLine();
    if (!row.fits) {
      EXPECT_GT(lost, 0u);
      EXPECT_GE(r.targets.counters.targets_refused.load(), lost);
      renderer_.reset();
      continue;
    }
    EXPECT_EQ(lost, 0u) << "resolves that went without their target";
    EXPECT_EQ(r.targets.counters.targets_refused.load(), 0u);
    EXPECT_GT(most_targets, budget) << "the frame's own surfaces pass the budget";
    for (uint32_t i = 0; i < 14; ++i) {
      EXPECT_NE(r.targets.FindResolvedAny(kFirstDest + i * 0x80000), nullptr) << "destination " << i;
    }
    // What the player sees: the front buffer's quadrants, and the 4x surface's yellow (RGBA8, red low).
    TargetImage* front = r.targets.FindResolved(kFront);
    ASSERT_NE(front, nullptr);
    const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *front);
    ASSERT_EQ(pixels.size(), size_t(r.internal_width) * r.internal_height * 4);
    const double scale = row.lines / 720.0;
    for (const Quadrant& q : kQuadrants) {
      EXPECT_EQ(Word(pixels, r.internal_width, uint32_t((q.x + 320) * scale), uint32_t((q.y + 180) * scale)), q.clear)
          << q.x << "," << q.y;
    }
    if (TargetImage* yellow = r.targets.FindResolved(kFirstDest + 8 * 0x80000)) {
      const std::vector<uint8_t> four = zq6test::ReadImage(r, *yellow);
      ASSERT_FALSE(four.empty());
      EXPECT_EQ(Word(four, yellow->width, yellow->width / 2, yellow->height / 2), 0xFF00FFFFu);
    }
    renderer_.reset();
  }
}

// A surface drawn (here: cleared red and copied), then freed past the budget after other surfaces, and
// resolved again without drawing comes back transparent black, where the console's surface memory may
// still hold the picture. The statistics text counts it, so that such a wrong picture can be traced.
TEST_F(Targets, ATargetFreedPastTheBudgetAndNamedAgainIsCountedAsMadeAgainBlank) {
  Renderer::Impl& r = Make();
  const auto next_frame = [&](const std::function<void(Renderer::Impl&)>& record) { SwappedFrame(record); };
  constexpr uint32_t kRed = 0xFF0000FF, kFirst = 0x03000000, kAgain = 0x03400000;
  ResolveSet red;
  red.colour_info = 0x100;
  red.colour_clear = kRed;
  red.control = 0x100;
  red.pitch = 0;
  ResolveSet copy;
  copy.colour_info = 0x100;
  copy.pitch = (64u << 16) | 64;
  copy.br = Corner(64, 64);
  copy.dest = kFirst;
  next_frame([&](Renderer::Impl& r) {
    Resolve(r, red);
    Resolve(r, copy);
  });
  // Four-sample depth surfaces (28 MiB each) one a frame, past the 512 MiB budget: the least recently
  // used, the red one first, give way.
  for (uint32_t i = 0; i < 24; ++i) {
    next_frame([&](Renderer::Impl& r) { ASSERT_NE(r.targets.GetDepthTarget(0x800 + i, 0, 4), nullptr); });
  }
  ASSERT_EQ(r.targets.FindColorTarget(0x100, 0, 1), nullptr) << "freed to make room";
  const std::string before = renderer_->StatsLine();
  EXPECT_NE(before.find(" freed to make room, 0 made again blank after being freed)"), std::string::npos) << before;

  copy.dest = kAgain;
  next_frame([&](Renderer::Impl& r) { Resolve(r, copy); });
  const auto pixel = [&](uint32_t address) {
    TargetImage* t = r.targets.FindResolved(address);
    EXPECT_NE(t, nullptr) << std::hex << address;
    if (!t) return uint32_t{0xDEADBEEF};
    const std::vector<uint8_t> pixels = zq6test::ReadImage(r, *t);
    return pixels.empty() ? uint32_t{0xDEADBEEF} : Word(pixels, t->width, 32, 32);
  };
  EXPECT_EQ(pixel(kFirst), kRed);
  EXPECT_EQ(pixel(kAgain), 0u) << "made again: transparent black";
  EXPECT_EQ(r.targets.counters.targets_made_again.load(), 1u);
  const std::string after = renderer_->StatsLine();
  const std::string freed = std::to_string(r.targets.counters.targets_freed.load());
  EXPECT_NE(after.find("render targets "), std::string::npos) << after;
  EXPECT_NE(after.find(" MB (" + freed + " freed to make room, 1 made again blank after being freed)"),
            std::string::npos)
      << after;
}

// Every snapshot mip level is the average of the render pixels it covers (a box filter), also where it is
// not a halving of the level above: a 1 x 1 destination is 2 x 2 render pixels at 1440 lines and 3 x 3 at
// 1800 and 2160, and the last level of its chain (the last step of a luminance average) is the mean of all
// of them at every internal resolution, not the middle one. Level 0 holds a known pattern; each level of
// each destination is compared, pixel by pixel, with the area-weighted average of the level-0 pixels it
// covers, within 2 of 255.
TEST_F(Targets, SnapshotMipLevelsAreTheAverageOfThePixelsTheyCover) {
  struct Row {
    uint32_t lines;
  };
  const Row rows[] = {{1440}, {1800}, {2160}};
  struct Size {
    uint32_t w, h;  // guest texels
  };
  const Size sizes[] = {{1, 1}, {2, 2}, {3, 1}};
  const auto dest = [](uint32_t i) { return 0x12000000 + i * 0x10000; };
  // Level 0's bytes in memory order: each channel its own function of the pixel.
  const auto pattern = [](uint32_t x, uint32_t y, uint32_t c) {
    return uint8_t((x * 97 + y * 59 + c * 71 + x * y * 13 + (x == 1 && y == 1 ? 200 : 0)) & 0xFF);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.lines) + " lines");
    Renderer::Impl& r = Make(row.lines);
    Frame([&](Renderer::Impl& r) {
      for (uint32_t i = 0; i < std::size(sizes); ++i) {
        ResolveSet copy;
        copy.br = Corner(sizes[i].w, sizes[i].h);
        copy.pitch = (sizes[i].h << 16) | sizes[i].w;
        copy.dest = dest(i);
        Resolve(r, copy);
      }
    });
    for (uint32_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(std::to_string(sizes[i].w) + " x " + std::to_string(sizes[i].h));
      TargetImage* t = r.targets.FindResolved(dest(i));
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->image.format, uint32_t(VK_FORMAT_B8G8R8A8_UNORM));
      ASSERT_GE(t->image.mip_levels, 2u);
      const uint32_t w = t->width, h = t->height;
      std::vector<uint8_t> level0(size_t(w) * h * 4);
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          for (uint32_t c = 0; c < 4; ++c) level0[(size_t(y) * w + x) * 4 + c] = pattern(x, y, c);
        }
      }
      zq6vk::Buffer staging;
      ASSERT_TRUE(r.ctx.CreateBuffer(level0.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, &staging));
      std::memcpy(staging.mapped, level0.data(), level0.size());
      Frame([&](Renderer::Impl& r) {
        zq6render::RecordTransition(r.cmd, t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {w, h, 1}};
        vkCmdCopyBufferToImage(r.cmd, staging.buffer, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        zq6render::RecordTransition(r.cmd, t, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        r.targets.GenerateSnapshotMips(t);
      });
      r.ctx.DestroyBuffer(&staging);
      ASSERT_TRUE(t->mips_valid);
      for (uint32_t level = 1; level < t->image.mip_levels; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const uint32_t lw = std::max(1u, w >> level), lh = std::max(1u, h >> level);
        std::vector<uint8_t> got = zq6test::ReadImage(r, *t, level);
        ASSERT_EQ(got.size(), size_t(lw) * lh * 4);
        for (uint32_t y = 0; y < lh; ++y) {
          for (uint32_t x = 0; x < lw; ++x) {
            // The level-0 rectangle the pixel covers, and each level-0 pixel's share of it.
            const double x0 = double(x) * w / lw, x1 = double(x + 1) * w / lw;
            const double y0 = double(y) * h / lh, y1 = double(y + 1) * h / lh;
            std::vector<uint8_t> want(4);
            for (uint32_t c = 0; c < 4; ++c) {
              double sum = 0;
              for (uint32_t sy = uint32_t(y0); double(sy) < y1; ++sy) {
                for (uint32_t sx = uint32_t(x0); double(sx) < x1; ++sx) {
                  const double share = (std::min(x1, sx + 1.0) - std::max(x0, double(sx))) *
                                       (std::min(y1, sy + 1.0) - std::max(y0, double(sy)));
                  sum += share * pattern(sx, sy, c);
                }
              }
              want[c] = uint8_t(std::lround(sum / ((x1 - x0) * (y1 - y0))));
            }
            zq6test::InRgbaOrder(t->image.format, &want);
            for (uint32_t c = 0; c < 4; ++c) {
              EXPECT_NEAR(int(got[(size_t(y) * lw + x) * 4 + c]), int(want[c]), 2)
                  << "pixel " << x << "," << y << " channel " << c;
            }
          }
        }
      }
    }
    renderer_.reset();
  }
}
