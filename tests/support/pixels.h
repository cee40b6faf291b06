// A picture as the tests compare it: RGB bytes, rows from the top; and the reader of the renderer's PPM
// dumps into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/read_file.h"

namespace zq6test {

struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3; empty when the picture could not be read

  struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
  };
  Rgb At(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// A binary PPM file ("P6\n<w> <h>\n255\n" and the bytes); an empty picture when the file is missing, has
// another header or holds another number of bytes than its size needs.
inline Pixels ReadPpm(const std::filesystem::path& path) {
  Pixels out;
  const std::string bytes = ReadWhole(path);
  unsigned width = 0, height = 0;
  int used = 0;
  if (std::sscanf(bytes.c_str(), "P6\n%u %u\n255\n%n", &width, &height, &used) != 2 || used == 0) return out;
  if (bytes.size() != size_t(used) + size_t(width) * height * 3) return out;
  out.width = width;
  out.height = height;
  out.rgb.assign(bytes.begin() + used, bytes.end());
  return out;
}

}  // namespace zq6test
