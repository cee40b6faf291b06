// The draw path's decisions without a device: primitives, indices and their lists, the viewport and
// scissor, the block's scalars, and the ring copy against memcpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "render/draw_steps.h"
#include "render/renderer_impl.h"

namespace {

using zq6render::PrimitiveFor;

// The byte offsets of these fields are pinned, so resizing or reordering anything before them
// fails the build here instead of passing silently.
static_assert(offsetof(zq6render::DrawBlock, texture_cube) == 128 && offsetof(zq6render::DrawBlock, slot_value) == 192);
static_assert(offsetof(zq6render::DrawPushConstants, ps_constants) == 8 &&
              offsetof(zq6render::DrawPushConstants, draw_block) == 16);

// Types 1, 7, 9 and 14 are not drawn, so their other fields go unchecked. Rectangle lists (8) and
// quad lists (13) become triangle lists with rebuilt indices; only strips and fans allow primitive
// restart.
TEST(DrawSteps, PrimitiveTable) {
  const struct {
    uint32_t type;
    bool drawn;
    VkPrimitiveTopology topology;
    bool restart;
  } cases[] = {
      {1, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false},
      {2, true, VK_PRIMITIVE_TOPOLOGY_LINE_LIST, false},
      {3, true, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, true},
      {4, true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false},
      {5, true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN, true},
      {6, true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, true},
      {7, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false},
      {8, true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false},
      {9, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false},
      {13, true, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false},
      {14, false, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, false},
  };
  for (const auto& c : cases) {
    const auto p = PrimitiveFor(c.type);
    EXPECT_EQ(p.drawn, c.drawn) << c.type;
    if (!c.drawn) continue;
    EXPECT_EQ(p.topology, c.topology) << c.type;
    EXPECT_EQ(p.restart_allowed, c.restart) << c.type;
  }
  EXPECT_TRUE(PrimitiveFor(8).rectangles);
  EXPECT_TRUE(PrimitiveFor(13).quads);
}

// Bits 2 and 4 of the second argument count only when both are set, while a nonzero first argument
// counts on its own.
TEST(DrawSteps, NothingWritten) {
  EXPECT_TRUE(zq6render::WritesNothing(0, 0));
  EXPECT_TRUE(zq6render::WritesNothing(0, 2));   // test without write
  EXPECT_TRUE(zq6render::WritesNothing(0, 4));   // write without test
  EXPECT_FALSE(zq6render::WritesNothing(0, 6));
  EXPECT_FALSE(zq6render::WritesNothing(0, 1));  // stencil
  EXPECT_FALSE(zq6render::WritesNothing(1, 0));
}

// Puts each value high byte first, the order that ReadIndices undoes with endian mode 1 in the
// rows below.
std::vector<uint8_t> BigEndian16(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> out;
  for (uint16_t x : v) out.insert(out.end(), {uint8_t(x >> 8), uint8_t(x)});
  return out;
}

TEST(DrawSteps, IndexListBuilders) {
  // 6 rectangle indices: 2 rectangles, 12 indices over 8 vertices
  auto list = zq6render::BuildIndexList(PrimitiveFor(8), 6, nullptr, 0);
  // Each group of three indices becomes a rectangle of four vertices, drawn as triangles 0,1,2 and
  // 1,2,3; the next rectangle starts at vertex 4.
  EXPECT_EQ(list, (std::vector<uint32_t>{0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7}));
  // a quad list of 7: one quad
  list = zq6render::BuildIndexList(PrimitiveFor(13), 7, nullptr, 0);
  // The three indices after the first quad are dropped, and fewer than four give an empty list.
  EXPECT_EQ(list, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_TRUE(zq6render::BuildIndexList(PrimitiveFor(13), 3, nullptr, 0).empty());

  // a 16-bit buffer (8-in-16) with restarts, rebased on its smallest index
  const auto bytes = BigEndian16({100, 101, 0xFFFF, 102, 103, 104});
  std::vector<uint32_t> indices;
  uint32_t min = 0, max = 0;
  // The arguments are bytes, count, 32-bit, endian mode, restart on and restart index. For 16-bit
  // indices only the low half of 0x1234FFFF is compared, so 0xFFFF restarts; min and max skip
  // restarts, giving 100 and 104.
  ASSERT_TRUE(zq6render::ReadIndices(bytes.data(), 6, false, 1, true, 0x1234FFFF, &indices, &min, &max));
  EXPECT_EQ(min, 100u);
  EXPECT_EQ(max, 104u);
  // Rebasing subtracts min (100 - 100 = 0), while a restart widens to 0xFFFFFFFF.
  list = zq6render::BuildIndexList(PrimitiveFor(6), 6, &indices, min);
  EXPECT_EQ(list, (std::vector<uint32_t>{0, 1, 0xFFFFFFFF, 2, 3, 4}));
  std::vector<uint16_t> narrow(list.size());
  zq6render::NarrowIndices(list, narrow.data());
  EXPECT_EQ(narrow[2], 0xFFFF);  // the restart survives narrowing

  // without restart the 0xFFFF is an index
  ASSERT_TRUE(zq6render::ReadIndices(bytes.data(), 6, false, 1, false, 0xFFFF, &indices, &min, &max));
  // With restart off, 0xFFFF raises the maximum.
  EXPECT_EQ(max, 0xFFFFu);

  // all restarts: no index
  const auto restarts = BigEndian16({0xFFFF, 0xFFFF});
  // ReadIndices returns false when no index is left to draw.
  EXPECT_FALSE(zq6render::ReadIndices(restarts.data(), 2, false, 1, true, 0xFFFF, &indices, &min, &max));

  // 32-bit (8-in-32), as quads after rebasing
  const uint8_t be32[] = {0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 10};
  ASSERT_TRUE(zq6render::ReadIndices(be32, 4, true, 2, false, 0, &indices, &min, &max));
  EXPECT_EQ(min, 7u);
  list = zq6render::BuildIndexList(PrimitiveFor(13), 4, &indices, min);
  // Indices 9, 8, 7 and 10 rebased by 7 become 2, 1, 0 and 3, and the quad pattern 0,1,2,0,2,3
  // picks them in that order.
  EXPECT_EQ(list, (std::vector<uint32_t>{2, 1, 0, 2, 0, 3}));
  // 0xFFFFFFFE as a 32-bit index reads as itself (its range is checked by the vertex stream)
  const uint8_t big[] = {0xFF, 0xFF, 0xFF, 0xFE};
  // A 16-bit restart value of 0xFFFF does not match the 32-bit 0xFFFFFFFE.
  ASSERT_TRUE(zq6render::ReadIndices(big, 1, true, 2, true, 0xFFFF, &indices, &min, &max));
  EXPECT_EQ(max, 0xFFFFFFFEu);
}

TEST(DrawSteps, IndexWidthAndRange) {
  // ShortIndices holds up to 65534, because 65535 is the value a narrowed restart takes.
  EXPECT_TRUE(zq6render::ShortIndices(65534));
  EXPECT_FALSE(zq6render::ShortIndices(65535));
  EXPECT_TRUE(zq6render::IndexBufferFits(0x1000, 100, false));
  EXPECT_FALSE(zq6render::IndexBufferFits(0, 100, false));
  // The buffer must end at or before 0x20000000. 0x1FFFFFF8 plus 2 four-byte indices ends exactly
  // there, plus 3 goes past it. Address 0 is refused, and a count whose byte size wraps in 32 bits
  // fails instead of passing as small.
  EXPECT_TRUE(zq6render::IndexBufferFits(0x1FFFFFF8, 2, true));
  EXPECT_FALSE(zq6render::IndexBufferFits(0x1FFFFFF8, 3, true));
  EXPECT_FALSE(zq6render::IndexBufferFits(0x1000, 0xFFFFFFFF, true));  // would wrap in 32 bits
  EXPECT_FALSE(zq6render::IndexBufferFits(0x20000000, 1, false));
}

// The registers are x scale, x offset, y scale, y offset, z scale and z offset. With control 0 the
// viewport covers the whole 1280 x 720 target, and positions are scaled and offset into clip space
// (1/640, -1/360, -1 and 1 here). Depth still runs from the z offset to offset plus scale, 0.25 to
// 0.75.
TEST(DrawSteps, TransformWithAndWithoutVte) {
  const zq6render::ViewportRegisters v{640.0f, 640.0f, -360.0f, 360.0f, 0.5f, 0.25f};
  auto t = zq6render::TransformFor(0, v, 1280, 720, false);
  EXPECT_FLOAT_EQ(t.position_scale[0], 1.0f / 640);
  EXPECT_FLOAT_EQ(t.position_scale[1], -1.0f / 360);
  EXPECT_FLOAT_EQ(t.position_offset[0], -1.0f);
  EXPECT_FLOAT_EQ(t.position_offset[1], 1.0f);
  EXPECT_EQ(t.viewport.width, 1280.0f);
  EXPECT_EQ(t.viewport.height, 720.0f);
  EXPECT_FLOAT_EQ(t.viewport.minDepth, 0.25f);
  EXPECT_FLOAT_EQ(t.viewport.maxDepth, 0.75f);

  // With all six enable bits (0x3F) the registers set the viewport, scaled by 2560 / 1280 = 2.
  // That gives x = (640 - 640) * 2 = 0. The negative y scale gives y = (360 + 360) * 2 = 1440 with
  // height -1440, a flipped viewport.
  t = zq6render::TransformFor(0x3F, v, 2560, 1440, false);
  EXPECT_EQ(t.position_scale[1], -1.0f);
  EXPECT_EQ(t.position_offset[0], 0.0f);
  EXPECT_FLOAT_EQ(t.viewport.x, 0.0f);
  EXPECT_FLOAT_EQ(t.viewport.y, 1440.0f);
  EXPECT_FLOAT_EQ(t.viewport.width, 2560.0f);
  EXPECT_FLOAT_EQ(t.viewport.height, -1440.0f);
  EXPECT_TRUE(t.drawable);

  // ZQ6_RENDER_ZVTE=0: [0, 1] unless both z enables are set
  EXPECT_EQ(zq6render::TransformFor(0x0F, v, 1280, 720, true).viewport.maxDepth, 1.0f);
  EXPECT_FLOAT_EQ(zq6render::TransformFor(0x3F, v, 1280, 720, true).viewport.maxDepth, 0.75f);

  // a negative x scale: the same picture with a positive width; a zero scale is not drawn
  const zq6render::ViewportRegisters flipped{-320.0f, 640.0f, 360.0f, 360.0f, 1.0f, 0.0f};
  t = zq6render::TransformFor(0xF, flipped, 1280, 720, false);
  EXPECT_TRUE(t.drawable);
  EXPECT_FLOAT_EQ(t.viewport.width, 640.0f);
  EXPECT_FLOAT_EQ(t.viewport.x, 320.0f);
  const zq6render::ViewportRegisters zero{0.0f, 640.0f, 360.0f, 360.0f, 1.0f, 0.0f};
  EXPECT_FALSE(zq6render::TransformFor(0xF, zero, 1280, 720, false).drawable);
}

// Guest registers the device cannot take as a viewport leave the draw out, as one of no width; a NaN
// depth range is [0, 1]. Limits of 16384 and [-32768, 32767], as devices commonly have.
TEST(DrawSteps, HostileViewportRegisters) {
  // The limits are maximum width, maximum height, then the lowest and highest viewport bound.
  const zq6render::ViewportLimits limits{16384.0f, 16384.0f, -32768.0f, 32767.0f};
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    zq6render::ViewportRegisters v;
    bool drawable;
  } rows[] = {
      {"the whole target", {640.0f, 640.0f, -360.0f, 360.0f, 1.0f, 0.0f}, true},
      {"x scale 1e30", {1e30f, 640.0f, -360.0f, 360.0f, 1.0f, 0.0f}, false},
      {"y scale 1e30", {640.0f, 640.0f, 1e30f, 360.0f, 1.0f, 0.0f}, false},
      {"x offset 1e30", {640.0f, 1e30f, -360.0f, 360.0f, 1.0f, 0.0f}, false},
      {"y offset -1e30", {640.0f, 640.0f, -360.0f, -1e30f, 1.0f, 0.0f}, false},
      {"x scale NaN", {nan, 640.0f, -360.0f, 360.0f, 1.0f, 0.0f}, false},
      {"x offset NaN", {640.0f, nan, -360.0f, 360.0f, 1.0f, 0.0f}, false},
      {"y scale NaN", {640.0f, 640.0f, nan, 360.0f, 1.0f, 0.0f}, false},
      {"y offset NaN", {640.0f, 640.0f, -360.0f, nan, 1.0f, 0.0f}, false},
      {"x scale infinite", {inf, 640.0f, -360.0f, 360.0f, 1.0f, 0.0f}, false},
      {"y scale -infinite", {640.0f, 640.0f, -inf, 360.0f, 1.0f, 0.0f}, false},
      {"x offset infinite", {640.0f, inf, -360.0f, 360.0f, 1.0f, 0.0f}, false},
      {"width just over the largest", {8193.0f * 1280 / 2560, 0.0f, -360.0f, 360.0f, 1.0f, 0.0f}, false},
      {"width at the largest, within the bounds", {8192.0f * 1280 / 2560, 8192.0f * 1280 / 2560, -360.0f, 360.0f, 1.0f, 0.0f}, true},
      {"left edge beyond the bounds", {640.0f, -20000.0f, -360.0f, 360.0f, 1.0f, 0.0f}, false},
      {"z scale NaN", {640.0f, 640.0f, -360.0f, 360.0f, nan, 0.0f}, true},
      {"z offset NaN", {640.0f, 640.0f, -360.0f, 360.0f, 1.0f, nan}, true},
  };
  // At 2560 x 1440 the registers double. An x scale of 8192 * 1280 / 2560 = 4096 gives a width of
  // 4096 * 2 * 2 = 16384, the maximum, while 4096.5 gives 16386. An x offset of -20000 puts the
  // left edge at (-20000 - 640) * 2, below -32768.
  for (const auto& row : rows) {
    const auto t = zq6render::TransformFor(0x3F, row.v, 2560, 1440, false, limits);
    EXPECT_EQ(t.drawable, row.drawable) << row.what;
    // Whatever the row, depth stays finite and inside [0, 1].
    EXPECT_FALSE(std::isnan(t.viewport.minDepth) || std::isnan(t.viewport.maxDepth)) << row.what;
    EXPECT_GE(t.viewport.minDepth, 0.0f) << row.what;
    EXPECT_LE(t.viewport.maxDepth, 1.0f) << row.what;
  }
  // A NaN in either z register is enough on its own, with the other register a normal 0.5.
  for (const zq6render::ViewportRegisters& v : {zq6render::ViewportRegisters{640.0f, 640.0f, -360.0f, 360.0f, nan, 0.5f},
                                                zq6render::ViewportRegisters{640.0f, 640.0f, -360.0f, 360.0f, 0.5f, nan}}) {
    const auto t = zq6render::TransformFor(0x3F, v, 1280, 720, false, limits);
    EXPECT_EQ(t.viewport.minDepth, 0.0f);
    EXPECT_EQ(t.viewport.maxDepth, 1.0f);
  }
}

TEST(DrawSteps, ScissorScaling) {
  // Scissor words are y << 16 | x in 1280 x 720 guest pixels, scaled to the target and rounded to
  // nearest, so (10 * 360 + 360) / 720 gives a y of 5.
  const auto r = zq6render::ScissorFor(0, 720u << 16 | 1280, 2560, 1440);
  EXPECT_EQ(r.offset.x, 0);
  EXPECT_EQ(r.extent.width, 2560u);
  EXPECT_EQ(r.extent.height, 1440u);
  // 0x3FFF corners are held at 1280 x 720, so the extent runs to 640 x 360 less the offset: 640 -
  // 10 = 630 and 360 - 5 = 355.
  const auto half = zq6render::ScissorFor(10u << 16 | 20, 0x3FFFu << 16 | 0x3FFF, 640, 360);
  EXPECT_EQ(half.offset.x, 10);  // (20*640+640)/1280
  EXPECT_EQ(half.offset.y, 5);
  EXPECT_EQ(half.extent.width, 630u);
  EXPECT_EQ(half.extent.height, 355u);
  // A bottom-right above or left of the top-left gives an empty rectangle rather than a wrapped
  // one.
  const auto inverted = zq6render::ScissorFor(100u << 16 | 100, 50u << 16 | 50, 1280, 720);
  EXPECT_EQ(inverted.extent.width, 0u);
  EXPECT_EQ(inverted.extent.height, 0u);
}

// With flags 4 | 8 the reference rises by 0.0019607844, and with 6 | 8 it stays as it is.
// PipelineBlendWord maps 0x00010001 to 0 and passes 0x07060706 through. BackStencilRegister picks
// 0x210C when bit 7 of its argument is set, else 0x210D.
TEST(DrawSteps, BlockScalarsAndWords) {
  EXPECT_FLOAT_EQ(zq6render::AlphaReference(0.5f, 4 | 8), 0.5f + 0.0019607844f);
  EXPECT_EQ(zq6render::AlphaReference(0.5f, 6 | 8), 0.5f);
  EXPECT_EQ(zq6render::PipelineBlendWord(0x00010001), 0u);
  EXPECT_EQ(zq6render::PipelineBlendWord(0xE0010001), 0u);  // bits outside the mask do not count
  EXPECT_EQ(zq6render::PipelineBlendWord(0x07060706), 0x07060706u);
  EXPECT_EQ(zq6render::BackStencilRegister(0x80), 0x210Cu);
  EXPECT_EQ(zq6render::BackStencilRegister(0x7F), 0x210Du);
}

// The loops run every length from 0 to 200, at destination offsets 0 to 15 and source offsets 0,
// 1, 7 and the destination's own, so aligned and misaligned copies both run. The 0xCC fill catches
// any byte written outside the copy, and the 16 spare bytes keep offset plus length inside the
// arrays.
TEST(DrawSteps, RingCopyMatchesMemcpy) {
  alignas(64) uint8_t src[256 + 16], dst[256 + 16], want[256 + 16];
  for (size_t i = 0; i < sizeof src; ++i) src[i] = uint8_t(i * 7 + 3);
  for (size_t length = 0; length <= 200; ++length) {
    for (size_t d = 0; d < 16; ++d) {
      for (size_t s : {size_t(0), size_t(1), size_t(7), d}) {
        std::memset(dst, 0xCC, sizeof dst);
        std::memset(want, 0xCC, sizeof want);
        std::memcpy(want + d, src + s, length);
        zq6render::RingCopy(dst + d, src + s, length);
        ASSERT_EQ(0, std::memcmp(dst, want, sizeof dst)) << length << " " << d << " " << s;
      }
    }
  }
}

}  // namespace

namespace {

// The draw log's position and normal ranges: float attributes of 2 to 4 components at their offset in
// each vertex; other formats, NaNs and vertices cut by the end of the data are left out.
TEST(DrawSteps, AttributeRangesForTheDrawLog) {
  // 20 bytes: a float4 position, then a word that no row reads.
  struct Vertex {
    float position[4];
    uint32_t colour;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The second vertex's z is NaN, so z ranges over 0, 0.5 and 0.25 only.
  const std::vector<Vertex> vertices = {
      {{16, 16, 0, 1}, 0}, {{144, 16, nan, 1}, 0}, {{144, 128, 0.5f, 1}, 0}, {{-3, 2000, 0.25f, 1}, 0}};
  const auto* data = reinterpret_cast<const uint8_t*>(vertices.data());
  const size_t all = vertices.size() * sizeof(Vertex);
  struct Case {
    const char* what;
    VkFormat format;
    uint64_t count;
    size_t length;
    std::string text;
  };
  // The count limits the vertices read, so three leaves out -3 and 2000. A length that ends 8
  // bytes into the fourth vertex holds its x and y but not a whole 12-byte xyz, so that vertex is
  // left out entirely.
  const Case cases[] = {
      {"xyzw", VK_FORMAT_R32G32B32A32_SFLOAT, 4, all, " pos x -3..144 y 16..2000 z 0..0.5"},
      {"xyz, three vertices", VK_FORMAT_R32G32B32_SFLOAT, 3, all, " pos x 16..144 y 16..128 z 0..0.5"},
      {"xy", VK_FORMAT_R32G32_SFLOAT, 2, all, " pos x 16..144 y 16..16"},
      {"the last vertex cut", VK_FORMAT_R32G32B32_SFLOAT, 4, all - sizeof(Vertex) + 8, " pos x 16..144 y 16..128 z 0..0.5"},
      {"a half-float format", VK_FORMAT_R16G16B16A16_SFLOAT, 4, all, ""},
      {"a packed format", VK_FORMAT_A2B10G10R10_SNORM_PACK32, 4, all, ""},
      {"no vertices", VK_FORMAT_R32G32B32_SFLOAT, 0, all, ""},
  };
  for (const Case& c : cases) {
    zq6render::AttributeRange range;
    // ExtendRange takes the data, its length, the vertex count, the stride, the attribute offset,
    // the format and the range to widen.
    zq6render::ExtendRange(data, c.length, c.count, sizeof(Vertex), 0, c.format, &range);
    EXPECT_EQ(zq6render::RangeText("pos", range), c.text) << c.what;
  }
  // A component that is NaN in every vertex is left out; ranges widen over several streams.
  const float only_nan[2][3] = {{1, nan, 2}, {3, nan, 4}};
  zq6render::AttributeRange range;
  zq6render::ExtendRange(reinterpret_cast<const uint8_t*>(only_nan), sizeof only_nan, 2, 12, 0,
                         VK_FORMAT_R32G32B32_SFLOAT, &range);
  EXPECT_EQ(zq6render::RangeText("normal", range), " normal x 1..3 z 2..4");
  const float more[3] = {-1, 5, 9};
  // A second call widens the same range: x down to -1 and z up to 9, and y appears with its first
  // value, 5.
  zq6render::ExtendRange(reinterpret_cast<const uint8_t*>(more), sizeof more, 1, 12, 0, VK_FORMAT_R32G32B32_SFLOAT,
                         &range);
  EXPECT_EQ(zq6render::RangeText("normal", range), " normal x -1..3 y 5..5 z 2..9");
}

// Each word of the snapshot comes from the register the draw reads it from (a register file whose words
// hold their own index).
TEST(DrawSteps, TheRegisterSnapshotTakesEachWordFromItsRegister) {
  // Each word holds its own index, so a snapshot field equals the number of the register it came
  // from.
  std::vector<uint32_t> file(0x5003);
  for (uint32_t i = 0; i < file.size(); ++i) file[i] = i;
  const zq6render::DrawRegisters r = zq6render::ReadDrawRegisters(file.data());
  const struct {
    const char* name;
    uint32_t got, reg;
  } cases[] = {
      {"surface info", r.surface_info, 0x2000},   {"colour info", r.colour_info, 0x2001},
      {"depth info", r.depth_info, 0x2002},       {"scissor tl", r.scissor_tl, 0x2081},
      {"scissor br", r.scissor_br, 0x2082},       {"index min", r.index_min, 0x2100},
      {"index max", r.index_max, 0x2101},         {"index offset", r.index_offset, 0x2102},
      {"restart index", r.restart_index, 0x2103}, {"colour mask", r.colour_mask, 0x2104},
      {"blend red", r.blend_constants[0], 0x2105}, {"blend alpha", r.blend_constants[3], 0x2108},
      {"stencil back", r.stencil_back, 0x210C},   {"stencil front", r.stencil_front, 0x210D},
      {"alpha reference", r.alpha_reference, 0x210E}, {"viewport x scale", r.viewport[0], 0x210F},
      {"viewport z offset", r.viewport[5], 0x2114}, {"depth control", r.depth_control, 0x2200},
      {"blend control", r.blend_control, 0x2201}, {"colour control", r.colour_control, 0x2202},
      {"primitive setup", r.primitive_setup, 0x2205}, {"vte", r.viewport_control, 0x2206},
      {"edram mode", r.edram_mode, 0x2208},       {"vertex booleans", r.vertex_booleans, 0x4900},
      {"pixel booleans", r.pixel_booleans, 0x4904}, {"texture slot 15 word 5", r.TextureFetch(15)[5], 0x4800 + 6 * 15 + 5},
      {"vertex slot 95 word 1", r.VertexWord1(95), 0x4800 + 2 * 95 + 1},
      {"vertex slot 3 address", r.VertexAddress(3), 0x4806 & ~3u}, {"vertex slot 3 endian", r.VertexEndian(3), 0x4807 & 3},
      {"vertex constants", r.vertex_constants[0], 0x4000}, {"pixel constants", r.pixel_constants[1023], 0x47FF},
  };
  // Texture slots take six words and vertex slots two, both starting at 0x4800. The vertex address
  // drops the low two bits of its word (0x4806 & ~3), and the endian field keeps only those bits
  // (0x4807 & 3).
  for (const auto& c : cases) EXPECT_EQ(c.got, c.reg) << c.name;
  // Register 0x2200 holds 0x2200, and 0x2200 & 0x80 is 0. Writing 0x80 there switches to 0x210C.
  EXPECT_EQ(zq6render::BackStencil(r), 0x210Du) << "front stencil for back faces without bit 7";
  file[0x2200] = 0x80;
  EXPECT_EQ(zq6render::BackStencil(zq6render::ReadDrawRegisters(file.data())), 0x210Cu);
}

// A constant block is copied whole while it is compared: a difference in any word, and none.
TEST(DrawSteps, AConstantBlockIsTakenWholeAndComparedWithTheKeptOne) {
  // out starts as 0xDEADBEEF, so the first check shows that every word was written; the multiplier
  // only spreads the values.
  std::vector<uint32_t> registers(1024), kept(1024), out(1024, 0xDEADBEEF);
  for (uint32_t i = 0; i < 1024; ++i) registers[i] = kept[i] = i * 2654435761u;
  EXPECT_FALSE(zq6render::TakeConstantBlock(registers.data(), kept.data(), out.data()));
  EXPECT_EQ(out, registers);
  // Flipping the top bit of the first, second, middle or either of the last two words each counts
  // as a change, and out, cleared to 0 first, still receives the whole block.
  for (uint32_t at : {0u, 1u, 511u, 1022u, 1023u}) {
    std::vector<uint32_t> changed = registers;
    changed[at] ^= 0x80000000u;
    std::fill(out.begin(), out.end(), 0);
    EXPECT_TRUE(zq6render::TakeConstantBlock(changed.data(), kept.data(), out.data())) << at;
    EXPECT_EQ(out, changed) << at;
  }
}

}  // namespace
