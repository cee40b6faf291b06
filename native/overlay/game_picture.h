// The game's own picture, as a presenter captured it, made ready for a PNG: packed RGB, halved with 2 x 2
// averages when it is wider than 1400 pixels (a 4K output saves as 1080p-sized, enough for a report).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A captured picture: rows `stride` bytes apart, `pixel_bytes` (3 or 4) bytes per pixel with red, green
// and blue first: the SDK presenter's record has 4, the native renderer's picture 3.
struct Zq6CapturedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;  // bytes available
  uint32_t pixel_bytes = 4;
};

struct Zq6PictureRgb {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // rows packed, top row first
};

// False for an empty picture and for a record whose bytes do not hold its rows (a stride below its
// pixels, or fewer bytes than the last row ends at), or whose pixels are neither 3 nor 4 bytes.
bool Zq6PictureToRgb(const Zq6CapturedPicture& picture, Zq6PictureRgb* out);
