// A reader of the PNG pictures a program saved (the screenshots), into the picture record of pixels.h
// (RGB, rows from the top): 8-bit greyscale, RGB or RGBA, not interlaced, every filter type, chunk
// checksums checked, the image data inflated with the system's zlib (link `z`).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/pixels.h"

namespace zq6test {

namespace png_detail {

inline uint32_t Be32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint32_t(uint8_t(s[at + 3]));
}

inline uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace png_detail

// The picture, or an empty record (and `error` set when given) when the file is not a PNG this reader
// takes or a chunk's checksum is wrong.
inline Pixels ReadPng(const std::filesystem::path& path, std::string* error = nullptr) {
  using namespace png_detail;
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return Pixels{};
  };
  const std::string bytes = ReadWhole(path);
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return fail("no PNG signature");
  uint32_t width = 0, height = 0, channels = 0;
  std::string idat;
  bool ended = false;
  for (size_t at = 8; !ended;) {
    if (at + 12 > bytes.size()) return fail("cut short");
    const uint32_t length = Be32(bytes, at);
    if (length > bytes.size() - at - 12) return fail("chunk longer than the file");
    const std::string type = bytes.substr(at + 4, 4);
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4));
    if (crc != Be32(bytes, at + 8 + length)) return fail("bad checksum of " + type);
    const size_t data = at + 8;
    if (type == "IHDR") {
      if (length != 13) return fail("IHDR of " + std::to_string(length) + " bytes");
      width = Be32(bytes, data);
      height = Be32(bytes, data + 4);
      const uint8_t depth = uint8_t(bytes[data + 8]), colour = uint8_t(bytes[data + 9]);
      const uint8_t interlace = uint8_t(bytes[data + 12]);
      channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 6 ? 4 : 0;
      if (depth != 8 || channels == 0 || interlace != 0) return fail("not 8-bit grey, RGB or RGBA, or interlaced");
      if (width == 0 || height == 0 || uint64_t(width) * height > (1u << 26)) return fail("unreasonable size");
    } else if (type == "IDAT") {
      idat.append(bytes, data, length);
    } else if (type == "IEND") {
      ended = true;
    }
    at = data + length + 4;
  }
  if (channels == 0) return fail("no IHDR");

  const size_t stride = size_t(width) * channels;
  std::vector<uint8_t> raw((stride + 1) * height);
  uLongf raw_size = uLongf(raw.size());
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), uLong(idat.size())) != Z_OK ||
      raw_size != raw.size()) {
    return fail("image data does not inflate to its size");
  }
  // Undo each row's filter in place, against the row above (already undone).
  std::vector<uint8_t> pixels(stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* out = &pixels[y * stride];
    const uint8_t* up = y ? out - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= channels ? out[i - channels] : 0, b = up ? up[i] : 0;
      const int c = up && i >= channels ? up[i - channels] : 0;
      int predictor = 0;
      switch (filter) {
        case 0: break;
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: predictor = Paeth(a, b, c); break;
        default: return fail("filter type " + std::to_string(filter));
      }
      out[i] = uint8_t(in[i] + predictor);
    }
  }
  Pixels result;
  result.width = width;
  result.height = height;
  result.rgb.resize(size_t(width) * height * 3);
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    const uint8_t* p = &pixels[i * channels];
    for (int k = 0; k < 3; ++k) result.rgb[i * 3 + k] = channels == 1 ? p[0] : p[k];
  }
  return result;
}

}  // namespace zq6test
