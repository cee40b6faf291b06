// The launcher's embedded font files (TrueType or OpenType) and their sizes in bytes. The arrays are
// static for the life of the program, so the font atlas never owns them.
#pragma once

#include <cstddef>

extern "C" {
extern const unsigned char kRocker[];         // the title face (64 and 34 px)
extern const size_t kRockerSize;
extern const unsigned char kBarlowSemi[];     // the heavy condensed face (40 and 22 px)
extern const size_t kBarlowSemiSize;
extern const unsigned char kBarlowMedium[];   // the light condensed face (19 and 15 px)
extern const size_t kBarlowMediumSize;
}
