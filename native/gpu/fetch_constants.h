// The console GPU's fetch constants: the six-word texture fetch constant and the two-word vertex fetch
// constant, as the shaders' fetches read them from the register file (or the game's shadow of it).
// Everything that reads one, the renderer as the diagnostics, decodes it here. Header-only, no dependency.
#pragma once

#include <cstdint>

namespace zq6gpu {

inline constexpr uint32_t kFetchTypeTexture = 2;
inline constexpr uint32_t kFetchTypeVertex = 3;
// The largest width and height a texture fetch constant can give (13-bit fields holding the size less one).
inline constexpr uint32_t kTextureFetchMaxSize = 1u << 13;

constexpr uint32_t FetchBits(uint32_t word, uint32_t first, uint32_t count) {
  return (word >> first) & ((1u << count) - 1);
}

// A texture fetch constant, decoded from its words (host order; only words 0 to 4 are read). The texture
// path reads the dimension (word 5 bits 9-10) and the mip address (word 5 & ~0xFFF) itself.
struct TextureFetch {
  uint32_t type;           // word 0 bits 0-1; kFetchTypeTexture is a texture
  uint32_t pitch;          // word 0 bits 22-30, in units of 32 texels
  uint32_t tiled;          // word 0 bit 31
  uint32_t format;         // word 1 bits 0-5, index into the format table
  uint32_t endian;         // word 1 bits 6-7
  uint32_t base;           // word 1 bits 12-31: 4 KiB pages (byte address = base << 12)
  uint32_t width;          // word 2 bits 0-12, plus 1
  uint32_t height;         // word 2 bits 13-25, plus 1
  uint32_t depth;          // word 2 bits 26-31, plus 1
  uint32_t swizzle;        // word 3 bits 1-12: four 3-bit selectors, red lowest
  uint32_t mag_filter;     // word 3 bits 19-20
  uint32_t min_filter;     // word 3 bits 21-22
  uint32_t mip_filter;     // word 3 bits 23-24
  uint32_t aniso_filter;   // word 3 bits 25-27
  uint32_t clamp_x;        // word 0 bits 10-12
  uint32_t clamp_y;        // word 0 bits 13-15
  uint32_t clamp_z;        // word 0 bits 16-18
  uint32_t num_format;     // word 3 bit 0
  uint32_t mip_min_level;  // word 4 bits 2-5
  uint32_t mip_max_level;  // word 4 bits 6-9
  bool border_size;        // word 3 bit 31

  uint32_t PitchTexels() const { return pitch * 32; }
};

constexpr TextureFetch DecodeTextureFetch(const uint32_t* w) {
  TextureFetch f{};
  f.type = FetchBits(w[0], 0, 2);
  f.pitch = FetchBits(w[0], 22, 9);
  f.tiled = FetchBits(w[0], 31, 1);
  f.format = FetchBits(w[1], 0, 6);
  f.endian = FetchBits(w[1], 6, 2);
  f.base = w[1] >> 12;
  f.width = FetchBits(w[2], 0, 13) + 1;
  f.height = FetchBits(w[2], 13, 13) + 1;
  f.depth = FetchBits(w[2], 26, 6) + 1;
  f.swizzle = FetchBits(w[3], 1, 12);
  f.mag_filter = FetchBits(w[3], 19, 2);
  f.min_filter = FetchBits(w[3], 21, 2);
  f.mip_filter = FetchBits(w[3], 23, 2);
  f.aniso_filter = FetchBits(w[3], 25, 3);
  f.clamp_x = FetchBits(w[0], 10, 3);
  f.clamp_y = FetchBits(w[0], 13, 3);
  f.clamp_z = FetchBits(w[0], 16, 3);
  f.num_format = FetchBits(w[3], 0, 1);
  f.mip_min_level = FetchBits(w[4], 2, 4);
  f.mip_max_level = FetchBits(w[4], 6, 4);
  f.border_size = FetchBits(w[3], 31, 1) != 0;
  return f;
}

// A vertex fetch constant: word 0 is the stream's address with the type in its low two bits, word 1 the
// stream's size in bytes (a multiple of four) with the endian swap in its low two bits.
inline constexpr uint32_t kVertexFetchAddressMask = 0xFFFFFFFC;
inline constexpr uint32_t kVertexFetchSizeMask = 0x03FFFFFC;

struct VertexFetch {
  uint32_t type;     // word 0 bits 0-1; kFetchTypeVertex is a vertex stream
  uint32_t address;  // word 0 bits 2-31
  uint32_t endian;   // word 1 bits 0-1
  uint32_t size;     // word 1 bits 2-25, in bytes
};

constexpr VertexFetch DecodeVertexFetch(uint32_t word0, uint32_t word1) {
  return {word0 & 3, word0 & kVertexFetchAddressMask, word1 & 3, word1 & kVertexFetchSizeMask};
}

}  // namespace zq6gpu
