// The console pad's button bits, as the game reads them in its pad state (and as guitar maps, keyboard
// play, the menu pad and the launcher name their outputs). Header-only, no dependency.
#pragma once

#include <cstdint>

namespace zq6plat::pad {

inline constexpr uint16_t kDpadUp = 0x0001;
inline constexpr uint16_t kDpadDown = 0x0002;
inline constexpr uint16_t kDpadLeft = 0x0004;
inline constexpr uint16_t kDpadRight = 0x0008;
inline constexpr uint16_t kStart = 0x0010;
inline constexpr uint16_t kBack = 0x0020;
inline constexpr uint16_t kLeftThumb = 0x0040;
inline constexpr uint16_t kRightThumb = 0x0080;
inline constexpr uint16_t kLeftShoulder = 0x0100;
inline constexpr uint16_t kRightShoulder = 0x0200;
inline constexpr uint16_t kGuide = 0x0400;
inline constexpr uint16_t kA = 0x1000;
inline constexpr uint16_t kB = 0x2000;
inline constexpr uint16_t kX = 0x4000;
inline constexpr uint16_t kY = 0x8000;

// A guitar's frets and strum bar are pad buttons too.
inline constexpr uint16_t kGreenFret = kA;
inline constexpr uint16_t kRedFret = kB;
inline constexpr uint16_t kYellowFret = kY;
inline constexpr uint16_t kBlueFret = kX;
inline constexpr uint16_t kOrangeFret = kLeftShoulder;
inline constexpr uint16_t kStrumUp = kDpadUp;
inline constexpr uint16_t kStrumDown = kDpadDown;

}  // namespace zq6plat::pad
