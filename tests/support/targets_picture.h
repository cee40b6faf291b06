// The picture of the demo's targets scene (ZQ6_DEMO_SCENE=targets; the pad-play scene shows it too): four
// quadrants, the same in every frame, at any size of the picture.
#pragma once

#include <cstdint>

#include "support/pixels.h"

namespace zq6test {

// The scene's quadrants: top left red, top right green, bottom left blue, bottom right white.
struct Quadrant {
  double x, y;  // the quadrant's centre, as a share of the picture
  Pixels::Rgb rgb;
};
inline constexpr Quadrant kQuadrants[4] = {{0.25, 0.25, {255, 0, 0}},
                                           {0.75, 0.25, {0, 255, 0}},
                                           {0.25, 0.75, {0, 0, 255}},
                                           {0.75, 0.75, {255, 255, 255}}};

// The picture shows the quadrants at each one's centre and near its inner corner (the picture fills a
// 16:9 window whatever the render size).
inline bool ShowsQuadrants(const Pixels& p) {
  if (p.rgb.empty() || p.width < 64 || p.height < 36) return false;
  for (const Quadrant& q : kQuadrants) {
    for (double d : {0.0, 0.2}) {
      const double x = q.x + (q.x < 0.5 ? d : -d), y = q.y + (q.y < 0.5 ? d : -d);
      if (!(p.At(uint32_t(x * p.width), uint32_t(y * p.height)) == q.rgb)) return false;
    }
  }
  return true;
}

}  // namespace zq6test
