// Vertex input assembly without a device: fetches and container elements to bindings and attributes,
// each drop reason, constant inputs, dependent streams, the swizzle fixes, the rectangle corner and the
// guest range checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "render/vertex_input.h"

namespace {

using zq6gfx::d3d::VertexFetch;
using zq6render::VertexElementInfo;

// Four 3-bit selectors for the destination's x, y, z and w, where 0 to 3 name source components.
constexpr uint16_t kXYZW = 0 | 1 << 3 | 2 << 6 | 3 << 9;  // 0x688
// Selectors 4 and 5 give constant 0 and 1, so this reads x and y and fills 0 and 1.
constexpr uint16_t kXY01 = 0 | 1 << 3 | 4 << 6 | 5 << 9;

// Stride and offset are in 32-bit words; a stride of 4 becomes 16 bytes in the binding.
VertexFetch Fetch(uint16_t instruction, uint8_t slot, uint8_t stride, int32_t offset, uint8_t format, uint8_t reg,
                  uint16_t swizzle = kXYZW) {
  VertexFetch f{};
  f.instruction = instruction;
  f.slot = slot;
  f.stride = stride;
  f.offset = offset;
  f.format = format;
  f.dest_register = reg;
  f.dest_swizzle = swizzle;
  return f;
}

// The element's fetch_index is matched against a fetch's instruction number.
VertexElementInfo Element(uint16_t instruction, uint8_t usage, uint8_t index, uint8_t reg, uint16_t swizzle = kXYZW) {
  VertexElementInfo e{};
  e.fetch_index = instruction;
  e.usage = usage;
  e.usage_index = index;
  e.dst_register = reg;
  e.dst_swizzle = swizzle;
  return e;
}

TEST(VertexInput, LocationsByUsage) {
  const struct {
    uint32_t usage, index;
    int location;
  } cases[] = {{0, 0, 0},  {0, 1, 15}, {0, 2, -1}, {3, 0, 1},  {6, 0, 2},  {7, 0, 3},   {5, 0, 4},   {5, 3, 7},
               {5, 4, 12}, {5, 7, 15}, {5, 8, -1}, {10, 0, 8}, {10, 1, 11}, {2, 0, 9}, {1, 0, 10}, {4, 0, -1},
               {3, 1, -1}, {12, 0, -1}};
  // Usage 0 takes locations 0 and 15, and usage 5 takes 4 to 7 and then 12 to 15. Index 8 and
  // unmapped usages give -1.
  for (const auto& c : cases) EXPECT_EQ(zq6render::InputLocation(c.usage, c.index), c.location) << c.usage << "/" << c.index;
}

// Position (floats 8-in-32) and colour (8_8_8_8) in one stream of 16 bytes, the colour fetch inheriting
// the stride: one binding, two attributes.
TEST(VertexInput, TwoFetchesOfOneSlotShareABinding) {
  // The second fetch has a stride of 0, so it inherits slot 0's 4 words. Its offset of 3 words
  // becomes byte 12.
  const VertexFetch fetches[] = {Fetch(1, 0, 4, 0, 57, 0), Fetch(2, 0, 0, 3, 6, 1)};
  const VertexElementInfo elements[] = {Element(1, 0, 0, 0), Element(2, 10, 0, 1)};
  const auto l = zq6render::AssembleVertexInput(fetches, elements, 0);
  ASSERT_EQ(l.bindings.size(), 1u);
  EXPECT_EQ(l.bindings[0].slot, 0u);
  EXPECT_EQ(l.bindings[0].stride, 16u);
  ASSERT_EQ(l.attributes.size(), 2u);
  EXPECT_EQ(l.attributes[0].location, 0u);
  EXPECT_EQ(l.attributes[0].format, VK_FORMAT_R32G32B32_SFLOAT);
  // Usage 10 index 0 is location 8, by the table above.
  EXPECT_EQ(l.attributes[1].location, 8u);
  EXPECT_EQ(l.attributes[1].offset, 12u);
  EXPECT_EQ(l.attributes[1].format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_TRUE(l.drops.empty());
}

TEST(VertexInput, ElementMatchingOrder) {
  // register + swizzle first, then register alone, then the instruction
  const VertexElementInfo elements[] = {Element(9, 5, 0, 3, kXY01), Element(9, 5, 1, 3, kXYZW), Element(4, 10, 0, 7)};
  const struct {
    VertexFetch fetch;
    uint32_t location;
  } cases[] = {
      {Fetch(1, 0, 4, 0, 57, 3, kXYZW), 5},  // register and swizzle: texcoord 1
      {Fetch(1, 0, 4, 0, 57, 3, 0x0FF), 4},  // register only: the first, texcoord 0
      {Fetch(4, 0, 4, 0, 57, 9, kXYZW), 8},  // neither: instruction 4, colour
  };
  for (const auto& c : cases) {
    // A one-element span of fetches.
    const auto l = zq6render::AssembleVertexInput({&c.fetch, 1}, elements, 0);
    ASSERT_EQ(l.attributes.size(), 1u) << c.location;
    EXPECT_EQ(l.attributes[0].location, c.location);
  }
}

TEST(VertexInput, DropReasons) {
  const VertexElementInfo elements[] = {Element(1, 0, 0, 0), Element(2, 4, 0, 1), Element(3, 10, 0, 2),
                                        Element(4, 0, 1, 3), Element(5, 5, 7, 4)};
  const struct {
    const char* reason;
    std::vector<VertexFetch> fetches;
    int usage;
  } cases[] = {
      {"not in the container's element table", {Fetch(9, 0, 4, 0, 57, 9)}, -1},
      {"no stride or negative offset", {Fetch(1, 0, 0, 0, 57, 0)}, 0},
      {"no stride or negative offset", {Fetch(1, 0, 4, -1, 57, 0)}, 0},
      {"usage has no input location", {Fetch(2, 0, 4, 0, 57, 1)}, 4},
      {"vertex format not supported", {Fetch(3, 0, 4, 0, 40, 2)}, 10},
      {"element larger than the stride", {Fetch(3, 0, 4, 2, 38, 2)}, 10},
      {"another fetch feeds the same input", {Fetch(4, 0, 4, 0, 57, 3), Fetch(5, 1, 2, 0, 31, 4)}, 5},
  };
  for (const auto& c : cases) {
    const auto l = zq6render::AssembleVertexInput(c.fetches, elements, 0);
    ASSERT_EQ(l.drops.size(), 1u) << c.reason;
    EXPECT_STREQ(l.drops[0].reason, c.reason);
    EXPECT_EQ(l.drops[0].usage, c.usage) << c.reason;
    // The drop points at the fetch that was refused, which is the last one in each list.
    EXPECT_EQ(l.drops[0].fetch, &c.fetches.back()) << c.reason;
  }
}

TEST(VertexInput, NinthBindingIsDroppedSilently) {
  std::vector<VertexFetch> fetches;
  std::vector<VertexElementInfo> elements;
  for (uint8_t i = 0; i < 9; ++i) {
    fetches.push_back(Fetch(i, i, 1, 0, 36, i));  // one float each, slots 0..8
    // Usage 5 index 0 to 7 gives locations 4 to 7 and 12 to 15. The ninth becomes a colour at
    // location 8, so locations are not what runs out.
    elements.push_back(Element(i, 5, i < 8 ? i : 0, i));
  }
  elements[8] = Element(8, 10, 0, 8);
  const auto l = zq6render::AssembleVertexInput(fetches, elements, 0);
  // Only eight bindings are kept, and the ninth leaves no drop record.
  EXPECT_EQ(l.bindings.size(), 8u);
  EXPECT_EQ(l.attributes.size(), 8u);
  EXPECT_TRUE(l.drops.empty());
}

TEST(VertexInput, ConstantInputs) {
  // Selectors 0, 0, 0, 1.
  const uint16_t k0001 = 4 | 4 << 3 | 4 << 6 | 5 << 9;
  // Selectors 1, 1, 0, 0.
  const uint16_t k1100 = 5 | 5 << 3 | 4 << 6 | 4 << 9;
  const VertexElementInfo elements[] = {Element(1, 0, 0, 0), Element(2, 10, 0, 1, k0001), Element(3, 0, 0, 2),
                                        Element(4, 3, 0, 3, k1100)};
  // a colour of constants; a position of constants whose location the real position takes; a normal of
  // constants (integer)
  const VertexFetch fetches[] = {Fetch(1, 0, 4, 0, 57, 0), Fetch(2, 0, 0, 0, 6, 1, k0001),
                                 Fetch(3, 0, 0, 0, 57, 2, k0001), Fetch(4, 0, 0, 0, 6, 3, k1100)};
  const auto l = zq6render::AssembleVertexInput(fetches, elements, 0);
  // The constant position is not listed, since location 0 is already fed by the real position.
  ASSERT_EQ(l.constants.size(), 2u);
  EXPECT_TRUE(l.constant_binding);
  EXPECT_EQ(l.constants[0].location, 8u);
  // 0x3F800000 is the IEEE single-precision bit pattern of 1.0.
  EXPECT_EQ(l.constants[0].value, (std::array<uint32_t, 4>{0, 0, 0, 0x3F800000}));
  EXPECT_FALSE(l.constants[0].integer);
  EXPECT_EQ(l.constants[1].location, 1u);
  EXPECT_TRUE(l.constants[1].integer);
  // The integer constant keeps the float bit pattern of 1.0 rather than the integer 1.
  EXPECT_EQ(l.constants[1].value, (std::array<uint32_t, 4>{0x3F800000, 0x3F800000, 0, 0}));
  ASSERT_EQ(l.bindings.size(), 1u);
  ASSERT_EQ(l.attributes.size(), 3u);
  // Constants get attributes on a second binding, one 16-byte value each, at offsets 0 and 16.
  EXPECT_EQ(l.attributes[1].binding, 1u);
  EXPECT_EQ(l.attributes[1].format, VK_FORMAT_R32G32B32A32_SFLOAT);
  EXPECT_EQ(l.attributes[1].offset, 0u);
  EXPECT_EQ(l.attributes[2].format, VK_FORMAT_R32G32B32A32_UINT);
  EXPECT_EQ(l.attributes[2].offset, 16u);
}

TEST(VertexInput, DependentStreamsFixesConversionsAndPackedNormals) {
  const uint16_t kXYZ_W_live = 0 | 1 << 3 | 3 << 6 | 2 << 9;
  const VertexElementInfo elements[] = {Element(1, 0, 0, 0), Element(2, 5, 0, 1), Element(3, 10, 0, 2),
                                        Element(4, 3, 0, 3)};
  const VertexFetch fetches[] = {
      Fetch(1, 0, 8, 0, 57, 0),
      Fetch(2, 1, 3, 1, 38, 1, kXYZ_W_live),  // dependent (element 1), with a fix
      Fetch(3, 0, 0, 3, 35, 2),               // 32-bit integers for a colour: floats, converted
      Fetch(4, 0, 0, 7, 16, 3),               // a packed normal
  };
  // The mask marks the stream with slot 1 as dependent.
  const auto l = zq6render::AssembleVertexInput(fetches, elements, 0b10);
  ASSERT_TRUE(l.dependents[1].used);
  EXPECT_TRUE(l.AnyDependent());
  EXPECT_EQ(l.dependents[1].slot, 1u);
  // 3 words of stride and 1 word of offset become 12 and 4 bytes.
  EXPECT_EQ(l.dependents[1].stride, 12u);
  EXPECT_EQ(l.dependents[1].offset, 4u);
  EXPECT_TRUE(l.dependents[1].fix.used);
  EXPECT_EQ(l.dependents[1].fix.live, kXYZ_W_live);
  ASSERT_EQ(l.attributes.size(), 3u);
  EXPECT_EQ(l.attributes[1].format, VK_FORMAT_R32G32B32A32_SFLOAT);
  ASSERT_EQ(l.conversions.size(), 1u);
  EXPECT_EQ(l.conversions[0].components, 4u);
  // The 32-bit integers are fed as floats, and a conversion record covers their 4 components from
  // byte 12 (word 3).
  EXPECT_EQ(l.conversions[0].offset, 12u);
  EXPECT_EQ(l.attributes[2].format, VK_FORMAT_R32_UINT);
  EXPECT_TRUE(l.packed_normal);
  // The dependent stream's fix is held on the dependent, not in the fix list.
  EXPECT_TRUE(l.fixes.empty());
}

TEST(VertexInput, SwizzleDifferenceMakesAFix) {
  const uint16_t live = 0 | 3 << 3 | 4 << 6 | 5 << 9;  // x, w, 0, 1 of a 2-component fetch
  const VertexElementInfo elements[] = {Element(1, 5, 0, 0, kXYZW)};
  const VertexFetch fetches[] = {Fetch(1, 2, 1, 0, 31, 0, live)};
  const auto l = zq6render::AssembleVertexInput(fetches, elements, 0);
  // The live swizzle x, w, 0, 1 differs from the container's x, y, z, w, so a difference is
  // recorded and the slot gets a fix. The attribute itself is kept.
  ASSERT_EQ(l.differences.size(), 1u);
  EXPECT_EQ(l.differences[0].live, live);
  ASSERT_EQ(l.fixes.size(), 1u);
  EXPECT_EQ(l.fixes[0].slot, 2u);
  ASSERT_EQ(l.attributes.size(), 1u);
}

TEST(ApplySwizzle, MissingWReadsOnePerFormat) {
  // container x y z w, live: x from x, y from w (missing for 2-component formats)
  const uint16_t live = 0 | 3 << 3 | 2 << 6 | 3 << 9;
  const struct {
    uint32_t format;
    uint32_t size, count, one;
  } cases[] = {{6, 1, 4, 255},       {25, 2, 2, 0xFFFF},      {26, 2, 4, 0xFFFF},      {31, 2, 2, 0x3C00},
               {32, 2, 4, 0x3C00},   {33, 4, 1, 1},           {34, 4, 2, 1},           {35, 4, 4, 1},
               {36, 4, 1, 0x3F800000}, {37, 4, 2, 0x3F800000}, {38, 4, 4, 0x3F800000}, {57, 4, 3, 0x3F800000}};
  for (const auto& c : cases) {
    const uint32_t stride = 20;
    std::vector<uint8_t> data(3 * stride);
    // Bytes are numbered 1 upward so that any moved or overwritten byte shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
    const std::vector<uint8_t> before = data;
    // Each of 3 vertices is 20 bytes apart, with the element at byte 2.
    zq6render::ApplySwizzle(data.data(), 3, stride, {true, 0, 2, c.format, live, kXYZW});
    for (uint32_t v = 0; v < 3; ++v) {
      const uint8_t* p = data.data() + v * stride + 2;
      const uint8_t* q = before.data() + v * stride + 2;
      uint32_t x = 0, y = 0, want_y = 0;
      std::memcpy(&x, p, c.size);
      uint32_t old_x = 0;
      std::memcpy(&old_x, q, c.size);
      EXPECT_EQ(x, old_x) << c.format;
      if (c.count < 2) continue;
      std::memcpy(&y, p + c.size, c.size);
      if (c.count == 4) {
        std::memcpy(&want_y, q + 3 * c.size, c.size);  // w exists: y takes it
      } else {
        // The value of one in the format's own encoding: 255 for bytes, 0xFFFF for 16-bit units,
        // 0x3C00 for halves, 1 for integers and 0x3F800000 for floats.
        want_y = c.one;  // w missing: one
      }
      EXPECT_EQ(y, want_y) << c.format;
    }
    // Bytes 18 to 21 lie after the largest element (16 bytes from byte 2) and before the next
    // vertex's element at byte 22.
    EXPECT_EQ(0, std::memcmp(data.data() + stride - 2, before.data() + stride - 2, 4)) << "between elements";
  }
  // Another format, or a map that changes nothing: untouched.
  std::vector<uint8_t> data(16, 7);
  // Format 7 has no entry in the table above.
  zq6render::ApplySwizzle(data.data(), 1, 16, {true, 0, 0, 7, live, kXYZW});
  // When the live swizzle equals the container's, nothing is changed.
  zq6render::ApplySwizzle(data.data(), 1, 16, {true, 0, 0, 38, kXYZW, kXYZW});
  EXPECT_EQ(data, std::vector<uint8_t>(16, 7));
}

TEST(RectangleCorner, BytesHalvesAndFloats) {
  uint8_t a[4] = {10, 0, 100, 255}, b[4] = {250, 20, 50, 255}, c[4] = {250, 30, 10, 255}, d[4];
  std::memcpy(d, c, 4);
  // Each component becomes B + C − A, clamped for bytes: 250 + 250 − 10 = 490 becomes 255, and 50
  // + 10 − 100 = −40 becomes 0.
  zq6render::RectangleCorner(a, b, c, d, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(d[0], 255);  // 490 clamped
  EXPECT_EQ(d[1], 50);
  EXPECT_EQ(d[2], 0);  // -40 clamped
  EXPECT_EQ(d[3], 255);

  const auto half_corner = [](float fa, float fb, float fc) {
    const uint16_t ha[2] = {zq6render::FloatToHalf(fa), 0}, hb[2] = {zq6render::FloatToHalf(fb), 0},
                   hc[2] = {zq6render::FloatToHalf(fc), 0};
    uint16_t hd[2] = {hc[0], hc[1]};
    zq6render::RectangleCorner(reinterpret_cast<const uint8_t*>(ha), reinterpret_cast<const uint8_t*>(hb),
                               reinterpret_cast<const uint8_t*>(hc), reinterpret_cast<uint8_t*>(hd),
                               VK_FORMAT_R16G16_SFLOAT);
    EXPECT_EQ(hd[1], 0);
    return hd[0];
  };
  // 1 + 0.5 − 0 = 1.5 in half precision.
  EXPECT_EQ(half_corner(0.0f, 1.0f, 0.5f), 0x3E00);      // 1.5
  EXPECT_EQ(half_corner(1.0f, 1.0f, -1.0f), 0xBC00);     // -1
  // 120000 exceeds the largest half, 65504.
  EXPECT_EQ(half_corner(0.0f, 60000.0f, 60000.0f), 0x7C00);  // beyond the half range: infinity
  EXPECT_EQ(half_corner(1.0f, 1.0f, 0.0f), 0x0000);
  // 2^-15 is below the smallest normal half, and FloatToHalf returns zero instead of a subnormal.
  EXPECT_EQ(zq6render::FloatToHalf(std::ldexp(1.0f, -15)), 0x0000);  // exponent field 112: zero
  EXPECT_EQ(zq6render::FloatToHalf(-std::ldexp(1.0f, -14)), 0x8400);  // the smallest normal
  EXPECT_EQ(zq6render::FloatToHalf(65504.0f), 0x7BFF);
  EXPECT_EQ(zq6render::FloatToHalf(65536.0f), 0x7C00);  // exponent field 143: infinity
  // HalfToFloat does decode subnormals: the lowest bit is 2^-24.
  EXPECT_EQ(zq6render::HalfToFloat(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(zq6render::HalfToFloat(0xC000), -2.0f);

  float fa[3] = {1, 2, 3}, fb[3] = {4, 5, 6}, fc[3] = {7, 8, 9}, fd[3] = {7, 8, 9};
  zq6render::RectangleCorner(reinterpret_cast<uint8_t*>(fa), reinterpret_cast<uint8_t*>(fb),
                             reinterpret_cast<uint8_t*>(fc), reinterpret_cast<uint8_t*>(fd),
                             VK_FORMAT_R32G32B32_SFLOAT);
  // 4 + 7 − 1 and 6 + 9 − 3.
  EXPECT_EQ(fd[0], 10.0f);
  EXPECT_EQ(fd[2], 12.0f);
  uint32_t ua = 1, ub = 2, uc = 3, ud = 3;
  zq6render::RectangleCorner(reinterpret_cast<uint8_t*>(&ua), reinterpret_cast<uint8_t*>(&ub),
                             reinterpret_cast<uint8_t*>(&uc), reinterpret_cast<uint8_t*>(&ud), VK_FORMAT_R32_UINT);
  EXPECT_EQ(ud, 3u);  // other formats keep C
}

TEST(GuestRanges, StreamsNeverWrap) {
  const struct {
    uint32_t address;
    int64_t base;
    uint32_t stride;
    uint64_t count;
    bool fits;
  } cases[] = {
      {0x1000, 0, 16, 100, true},
      {0x1FFFFFF0, 0, 16, 1, true},
      {0x1FFFFFF0, 0, 16, 2, false},
      {0x1000, 0, 16, 0xFFFFFFFFull, false},         // a count from a 32-bit index of 0xFFFFFFFE
      {0x1000, int64_t(1) << 31, 16, 1, false},      // a base that wraps 32 bits
      {0x1000, -1, 16, 1, true},                     // a small negative base that stays inside
      {0x10, -2, 16, 1, false},
      {0, 0, 0xFFFFFFFF, 0xFFFFFFFFull, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zq6render::VertexStreamFits(c.address, c.base, c.stride, c.count), c.fits)
        << std::hex << c.address << " " << c.base << " " << c.count;
  }
  // The low two bits of the length are dropped, and exactly 8 MiB is the most allowed.
  EXPECT_EQ(zq6render::DependentStreamLength(0x1000, 0x800000 | 3), 0x800000u);  // exactly 8 MiB
  EXPECT_EQ(zq6render::DependentStreamLength(0x1000, 0x800004), 0u);
  // 3 rounds down to a length of 0.
  EXPECT_EQ(zq6render::DependentStreamLength(0x1000, 3), 0u);
  EXPECT_EQ(zq6render::DependentStreamLength(0x1FFFFFF0, 0x10), 0x10u);
  // 0x1FFFFFF4 + 0x10 crosses 512 MiB, so the length is 0.
  EXPECT_EQ(zq6render::DependentStreamLength(0x1FFFFFF4, 0x10), 0u);
}

}  // namespace
