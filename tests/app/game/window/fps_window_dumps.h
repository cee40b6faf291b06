// The presented window's dumps of a whole run (ZQ6_RENDER_DUMP with ZQ6_RENDER_DUMP_FINAL), placed among
// the run's output lines, and whether a dump shows the FPS window over the game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/pixels.h"

namespace game_test {

// The FPS window's text colours: green from 57 fps, orange from 45, red below. Which one a run at 60 Hz
// shows depends on how fast this machine draws the scene; at 40 Hz it is always red.
inline constexpr zq6test::Pixels::Rgb kFpsGreen{89, 230, 89}, kFpsOrange{255, 166, 38}, kFpsRed{255, 77, 77};
inline const std::vector<zq6test::Pixels::Rgb> kAnyFpsRate = {kFpsGreen, kFpsOrange, kFpsRed};

// Whether the FPS window's box in the top-left corner shows text in one of the colours. The rate's big
// digits are the font's glyphs scaled up and drawn smoothly, so few pixels reach the full colour and which
// ones do depends on the digits: a stroke's core (nearly opaque over the box's dark red) counts, and a
// dozen such pixels make a text. Every other colour in that corner (the box, its grey and white lines, the
// targets scene's red) is far from the three.
inline bool ShowsFpsBox(const zq6test::Pixels& p, const std::vector<zq6test::Pixels::Rgb>& colours = kAnyFpsRate) {
  const auto near = [](zq6test::Pixels::Rgb a, zq6test::Pixels::Rgb b) {
    return std::abs(a.r - b.r) <= 16 && std::abs(a.g - b.g) <= 16 && std::abs(a.b - b.b) <= 16;
  };
  int found = 0;
  for (uint32_t y = 12; y < 60 && y < p.height; ++y) {
    for (uint32_t x = 12; x < 200 && x < p.width; ++x) {
      for (zq6test::Pixels::Rgb c : colours) found += near(p.At(x, y), c) ? 1 : 0;
    }
  }
  return found >= 12;
}

// The presented-window dumps of a run, in the order the output names them, with where each name stands.
struct Dump {
  size_t at;  // offset of its line in the output
  std::string path;
};
inline std::vector<Dump> Dumps(const std::string& output) {
  std::vector<Dump> dumps;
  static const std::regex kLine(R"(RENDER dumped the presented window of frame \d+ to (\S+)\n)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), kLine); it != std::sregex_iterator(); ++it) {
    dumps.push_back({size_t(it->position(0)), (*it)[1].str()});
  }
  return dumps;
}

}  // namespace game_test
