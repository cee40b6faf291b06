// The content hash of texture bytes: XXH3-64 with seed 0, in the AVX2 build of the function where the
// processor has AVX2 (checked once) and the portable build elsewhere. Both give the same value, so a
// hash never depends on the machine that made it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq6render {

uint64_t HashTextureBytes(const void* data, size_t length);

// The same XXH3-64 compiled for AVX2 (tex_hash_avx2.cpp); only to be called where AVX2 exists.
uint64_t HashBytesAvx2(const void* data, size_t length);

// The hash chain of a texture's levels: h starts at kTextureHashSeed; for every level in order (level 0
// with all its layers first, then each loaded mip) h = (HashTextureBytes(level) ^ h) * kTextureHashPrime.
inline constexpr uint64_t kTextureHashSeed = 0x14650fb0739d0383ull;
inline constexpr uint64_t kTextureHashPrime = 0x100000001b3ull;
inline uint64_t ChainTextureHash(uint64_t h, const void* level, size_t length) {
  return (HashTextureBytes(level, length) ^ h) * kTextureHashPrime;
}

namespace detail {
// Makes HashTextureBytes take the portable build even on an AVX2 processor (false restores the check).
void ForcePortableTextureHash(bool portable);
}  // namespace detail

}  // namespace zq6render
