/*
 * Turns a captured picture with 3- or 4-byte pixels and padded rows into packed RGB, dropping any
 * fourth byte; pictures wider than kWidestKept are halved in each dimension by averaging 2 x 2
 * blocks.
 */
#include "overlay/game_picture.h"

namespace {

constexpr uint32_t kWidestKept = 1400;

}  // namespace

bool Zq6PictureToRgb(const Zq6CapturedPicture& picture, Zq6PictureRgb* out) {
  const size_t pixel = picture.pixel_bytes;
  if (pixel != 3 && pixel != 4) return false;
  const uint64_t row_bytes = uint64_t(picture.width) * pixel;
  // The last row needs only its pixels, not a full stride: width 100, 4-byte pixels, stride 512
  // and height 10 need 512 * 9 + 400 = 5008 bytes.
  if (picture.width == 0 || picture.height == 0 || !picture.bytes || picture.stride < row_bytes ||
      picture.size < uint64_t(picture.stride) * (picture.height - 1) + row_bytes) {
    return false;
  }
  const uint8_t* src = picture.bytes;
  const size_t stride = picture.stride;
  if (picture.width > kWidestKept) {
    out->width = picture.width / 2;
    out->height = picture.height / 2;
    if (out->height == 0) return false;
    out->rgb.resize(size_t(out->width) * out->height * 3);
    uint8_t* dst = out->rgb.data();
    for (uint32_t y = 0; y < out->height; ++y) {
      // Output row y reads input rows 2y and 2y + 1, so an odd last row or column is dropped.
      const uint8_t* top = src + size_t(2 * y) * stride;
      const uint8_t* bottom = top + stride;
      for (uint32_t x = 0; x < out->width; ++x) {
        const size_t at = 2 * pixel * x;
        for (size_t c = 0; c < 3; ++c) {
          *dst++ = uint8_t((top[at + c] + top[at + pixel + c] + bottom[at + c] + bottom[at + pixel + c]) >> 2);
        }
      }
    }
    return true;
  }
  out->width = picture.width;
  out->height = picture.height;
  out->rgb.resize(size_t(out->width) * out->height * 3);
  uint8_t* dst = out->rgb.data();
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = src + size_t(y) * stride;
    for (uint32_t x = 0; x < picture.width; ++x) {
      *dst++ = row[pixel * x];
      *dst++ = row[pixel * x + 1];
      *dst++ = row[pixel * x + 2];
    }
  }
  return true;
}
