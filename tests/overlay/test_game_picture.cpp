// The game's picture for a screenshot: kept up to 1400 pixels wide, halved with 2 x 2 averages above,
// padded strides honoured, and records too short for their rows refused.
#include <gtest/gtest.h>

#include <vector>

#include "overlay/game_picture.h"

namespace {

// A pattern whose 2 x 2 averages are known: red = x mod 256, green = y mod 256, blue 77 (and 0x55 in a
// fourth byte).
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height, size_t stride, uint32_t pixel = 4) {
  std::vector<uint8_t> bytes(stride * height, 0xEE);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &bytes[y * stride + pixel * x];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 77;
      if (pixel == 4) p[3] = 0x55;
    }
  }
  return bytes;
}

Zq6CapturedPicture Record(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t height, size_t stride,
                          uint32_t pixel) {
  return {width, height, stride, bytes.data(), bytes.size(), pixel};
}

TEST(GamePicture, SizesAndAverages) {
  struct Case {
    uint32_t width, height;
    size_t padding;  // bytes after each row
    uint32_t out_width, out_height;
    uint32_t pixel = 4;  // bytes per pixel: the presenter's record has 4, the native renderer's picture 3
  };
  const Case cases[] = {{2560, 1440, 0, 1280, 720}, {1400, 8, 0, 1400, 8},       {1401, 9, 0, 700, 4},
                        {2561, 3, 0, 1280, 1},      {1280, 720, 12, 1280, 720},  {2560, 4, 64, 1280, 2},
                        {1, 1, 0, 1, 1},            {2560, 6, 0, 1280, 3, 3},    {1281, 5, 0, 1281, 5, 3},
                        {1403, 3, 5, 701, 1, 3}};
  for (const Case& c : cases) {
    const size_t stride = size_t(c.width) * c.pixel + c.padding;
    const std::vector<uint8_t> bytes = Pattern(c.width, c.height, stride, c.pixel);
    Zq6PictureRgb out;
    ASSERT_TRUE(Zq6PictureToRgb(Record(bytes, c.width, c.height, stride, c.pixel), &out)) << c.width;
    ASSERT_EQ(out.width, c.out_width);
    ASSERT_EQ(out.height, c.out_height);
    ASSERT_EQ(out.rgb.size(), size_t(c.out_width) * c.out_height * 3);
    const bool halved = c.out_width != c.width;
    bool all = true;
    for (uint32_t y = 0; y < out.height && all; ++y) {
      for (uint32_t x = 0; x < out.width && all; ++x) {
        const uint8_t* p = &out.rgb[(size_t(y) * out.width + x) * 3];
        // (x mod 256 + (x + 1) mod 256) * 2 / 4: the average of the two columns, as the sums shift it.
        const uint32_t r = halved ? (2 * uint8_t(2 * x) + 2 * uint8_t(2 * x + 1)) >> 2 : uint8_t(x);
        const uint32_t g = halved ? (2 * uint8_t(2 * y) + 2 * uint8_t(2 * y + 1)) >> 2 : uint8_t(y);
        all = p[0] == r && p[1] == g && p[2] == 77;
        EXPECT_TRUE(all) << c.width << " at " << x << "," << y;
      }
    }
  }
}

TEST(GamePicture, RecordsThatCannotHoldTheirRowsAreRefused) {
  const std::vector<uint8_t> bytes = Pattern(64, 4, 256);
  const std::vector<uint8_t> wide = Pattern(2000, 1, 8000);
  struct Case {
    const char* what;
    Zq6CapturedPicture record;
  };
  const Case cases[] = {
      {"no width", {0, 4, 256, bytes.data(), bytes.size()}},
      {"no height", {64, 0, 256, bytes.data(), bytes.size()}},
      {"no bytes", {64, 4, 256, bytes.data(), 0}},
      {"null bytes", {64, 4, 256, nullptr, bytes.size()}},
      {"stride below the row", {64, 4, 252, bytes.data(), bytes.size()}},
      {"last row cut", {64, 4, 256, bytes.data(), 3 * 256 + 255}},
      {"one row too many", {64, 5, 256, bytes.data(), bytes.size()}},
      {"halving a single row", {2000, 1, 8000, wide.data(), wide.size()}},
      {"two bytes a pixel", {64, 4, 256, bytes.data(), bytes.size(), 2}},
      {"no bytes a pixel", {64, 4, 256, bytes.data(), bytes.size(), 0}},
      {"three-byte rows cut", {64, 4, 192, bytes.data(), 3 * 192 + 191, 3}},
  };
  for (const Case& c : cases) {
    Zq6PictureRgb out;
    EXPECT_FALSE(Zq6PictureToRgb(c.record, &out)) << c.what;
  }
  // Exactly enough bytes: the last row needs only its pixels, not a whole stride.
  Zq6PictureRgb out;
  EXPECT_TRUE(Zq6PictureToRgb({64, 4, 256, bytes.data(), 3 * 256 + 256}, &out));
}

}  // namespace
