// A picture as the tests compare it: RGB bytes, rows from the top; the reader of the renderer's PPM
// dumps into it; and checks of its regions against expected colours.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

inline constexpr Pixels::Rgb kBlack{0, 0, 0};

// Whether two colours differ by at most `tolerance` in each channel.
inline bool Near(Pixels::Rgb a, Pixels::Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// A colour as failure messages show it: "r/g/b".
inline std::string Show(Pixels::Rgb c) {
  return std::to_string(c.r) + "/" + std::to_string(c.g) + "/" + std::to_string(c.b);
}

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

// One check of a picture: the share of the region's pixels within `tolerance` (in each channel) of
// `colour` lies between `min_share` and `max_share` (both 1 by default: every pixel). The region is
// [x0, x1) x [y0, y1), clipped to the picture.
struct RegionCheck {
  const char* what;
  int x0, y0, x1, y1;
  Pixels::Rgb colour;
  int tolerance;
  double min_share = 1.0;
  double max_share = 1.0;
};

// The share of the region's pixels near the colour (0 for an empty region); `mean`, when given, gets
// the region's mean colour.
inline double ShareNear(const Pixels& p, const RegionCheck& c, Pixels::Rgb* mean = nullptr) {
  const int x0 = std::max(c.x0, 0), y0 = std::max(c.y0, 0);
  const int x1 = std::min(c.x1, int(p.width)), y1 = std::min(c.y1, int(p.height));
  if (p.rgb.empty() || x1 <= x0 || y1 <= y0) return 0;
  size_t near = 0, count = 0;
  uint64_t sum[3] = {};
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Pixels::Rgb v = p.At(uint32_t(x), uint32_t(y));
      sum[0] += v.r, sum[1] += v.g, sum[2] += v.b;
      ++count;
      if (Near(v, c.colour, c.tolerance)) ++near;
    }
  }
  if (mean) *mean = {uint8_t(sum[0] / count), uint8_t(sum[1] / count), uint8_t(sum[2] / count)};
  return double(near) / double(count);
}

// The checks that failed, each with its measured share and the region's mean colour; "" when all hold.
inline std::string FailedChecks(const Pixels& p, const std::vector<RegionCheck>& checks) {
  if (p.rgb.empty()) return "no picture";
  std::string failed;
  for (const RegionCheck& c : checks) {
    Pixels::Rgb mean{};
    const double share = ShareNear(p, c, &mean);
    if (share + 1e-9 < c.min_share || share - 1e-9 > c.max_share) {
      failed += std::string(c.what) + ": share " + std::to_string(share) + ", mean " + Show(mean) + "; ";
    }
  }
  return failed;
}

}  // namespace zq6test
