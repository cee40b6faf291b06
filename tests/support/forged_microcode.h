// Microcode whose plain hash is chosen: real instruction words followed by three free words (a salt and
// two solved words). The plain hash folds each word in with h = (h ^ w) * P, and P is odd, so every step
// can be undone; the last word fixes the hash's low half, the one before it is searched for the high half.
// The appended words lie after the given words, outside any clause the control flow names.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zq6test {

inline constexpr uint64_t kPlainHashBasis = 0x14650FB0739D0383ull;
inline constexpr uint64_t kPlainHashMultiplier = 0x100000001B3ull;

inline uint64_t PlainHash(const std::vector<uint32_t>& words) {
  uint64_t h = kPlainHashBasis;
  for (uint32_t w : words) h = (h ^ w) * kPlainHashMultiplier;
  return h;
}

// The multiplicative inverse of an odd number modulo 2^64 (Newton's iteration).
inline uint64_t InverseOdd(uint64_t p) {
  uint64_t x = p;
  for (int i = 0; i < 6; ++i) x *= 2 - p * x;
  return x;
}

// `prefix` followed by three words so that the plain hash of the whole is `target`; nullopt when no
// salt below 4096 gave a solution (does not happen in practice).
inline std::optional<std::vector<uint32_t>> ForgePlainHash(std::vector<uint32_t> prefix, uint64_t target) {
  constexpr uint64_t P = kPlainHashMultiplier;
  const uint64_t before_last = target * InverseOdd(P);  // = h2 ^ b: its high half is h2's
  const uint32_t want_high = uint32_t(before_last >> 32);
  const uint64_t h0 = PlainHash(prefix);
  for (uint32_t salt = 0; salt < 4096; ++salt) {
    const uint64_t h1 = (h0 ^ salt) * P;
    // h2 = (h1 ^ a) * P; only the low half of h1 ^ a is free: L.
    const uint64_t base = (h1 & 0xFFFFFFFF00000000ull) * P;
    for (uint64_t l_hi = 0; l_hi < 256; ++l_hi) {
      uint64_t l = l_hi << 24;
      for (int round = 0; round < 4; ++round) {
        const uint64_t h2 = base + l * P;
        const uint32_t top24 = uint32_t(h2 >> 40), want24 = want_high >> 8;
        l = (l_hi << 24) | ((l + (uint64_t(uint32_t(want24 - top24) & 0xFFFFFF))) & 0xFFFFFF);
      }
      const uint64_t h2 = base + l * P;
      if (uint32_t(h2 >> 32) != want_high) continue;
      const uint32_t a = uint32_t(l) ^ uint32_t(h1);
      const uint32_t b = uint32_t(h2) ^ uint32_t(before_last);
      std::vector<uint32_t> words = std::move(prefix);
      words.push_back(salt);
      words.push_back(a);
      words.push_back(b);
      if (PlainHash(words) == target) return words;
      prefix.assign(words.begin(), words.end() - 3);
    }
  }
  return std::nullopt;
}

}  // namespace zq6test
