// The guest copy between windows that show the same bytes of the memory file: whatever the windows, the
// destination ends up holding what the source held before the copy, as a copy through a temporary
// buffer would leave it, and nothing outside the destination changes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/mem/arena.h"
#include "kernel/mem/guest_copy.h"

namespace {

using zq6k::mem::Arena;

// A family of windows onto the same file bytes: guest address of byte `offset` of the family.
struct Window {
  const char* name;
  uint32_t base;     // guest address of offset 0 (for the shifted window, of offset 0x1000 minus 0x1000)
  uint32_t first;    // lowest offset the window shows
  uint32_t limit;    // one past the highest offset it shows
};

// Physical memory as the four windows show it.
constexpr Window kPhysical[] = {
    {"0x7F000000", 0x7F000000, 0, 0x01000000},
    {"0xA0000000", 0xA0000000, 0, 0x20000000},
    {"0xC0000000", 0xC0000000, 0, 0x20000000},
    {"0xE0000000 (shifted)", 0xE0000000 - 0x1000, 0x1000, 0x20000000},
};
// The executable image as its two windows show it.
constexpr Window kImage[] = {
    {"0x80000000", 0x80000000, 0, 0x10000000},
    {"0x90000000", 0x90000000, 0, 0x10000000},
};

class GuestCopy : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    arena_ = Arena::Create(&error);
    ASSERT_TRUE(arena_) << error;
  }
  uint8_t* base() const { return arena_->base(); }

  void Fill(uint32_t guest, uint32_t n, uint32_t seed) {
    for (uint32_t i = 0; i < n; ++i) base()[guest + i] = static_cast<uint8_t>((i * 131 + seed) >> 3 ^ i);
  }

  // Copies and checks: the destination holds the source's earlier bytes, and the bytes around the
  // destination (seen through the destination's own window) are as they were.
  void CopyAndCheck(uint32_t dst, uint32_t src, uint32_t n, const std::string& what) {
    constexpr uint32_t kMargin = 0x100;
    const std::vector<uint8_t> source(base() + src, base() + src + n);
    const std::vector<uint8_t> before(base() + dst - kMargin, base() + dst);
    const std::vector<uint8_t> after(base() + dst + n, base() + dst + n + kMargin);
    zq6k::mem::GuestCopy(base(), dst, src, n);
    size_t wrong = 0;
    for (uint32_t i = 0; i < n; ++i) wrong += base()[dst + i] != source[i];
    EXPECT_EQ(wrong, 0u) << what << ": bytes differ from a copy through a buffer";
    EXPECT_EQ(0, std::memcmp(base() + dst - kMargin, before.data(), kMargin)) << what << ": bytes before changed";
    EXPECT_EQ(0, std::memcmp(base() + dst + n, after.data(), kMargin)) << what << ": bytes after changed";
  }

  std::unique_ptr<Arena> arena_;
};

// Every ordered pair of aliasing windows, the destination's bytes after and before the source's in the
// file, by less and by more than the copy's inner piece, and the copy onto itself.
TEST_F(GuestCopy, BetweenAliasingWindowsWithOverlapInBothDirections) {
  constexpr uint32_t kOffset = 0x200000;
  constexpr uint32_t kLength = 0x30000;  // several buffered pieces
  const int32_t shifts[] = {0x10, -0x10, 0x1000, -0x1000, 0x12345, -0x12345, 0};
  auto run = [&](const Window* windows, size_t count) {
    for (size_t s = 0; s < count; ++s) {
      for (size_t d = 0; d < count; ++d) {
        for (int32_t shift : shifts) {
          const Window& from = windows[s];
          const Window& to = windows[d];
          const uint32_t src = from.base + kOffset;
          const uint32_t dst = to.base + static_cast<uint32_t>(int64_t{kOffset} + shift);
          Fill(src - 0x20000, kLength + 0x40000, static_cast<uint32_t>(s * 7 + d + shift));
          CopyAndCheck(dst, src, kLength,
                       std::string(from.name) + " -> " + to.name + " shift " + std::to_string(shift));
        }
      }
    }
  };
  run(kPhysical, std::size(kPhysical));
  run(kImage, std::size(kImage));
}

// The 1 MiB copy from physical 0 to physical 0x10 through two windows: the one that once ran forwards
// over its own source.
TEST_F(GuestCopy, OneMegabyteFromPhysicalZeroToSixteen) {
  Fill(0xA0000000, 0x100000, 1);
  CopyAndCheck(0xC0000010, 0xA0000000, 0x100000, "0xA0000000 -> 0xC0000010");
}

// Ranges that cross a window border and share file bytes with the other range.
TEST_F(GuestCopy, RangesAcrossWindowBorders) {
  struct Case {
    const char* name;
    uint32_t dst, src, n;
  } cases[] = {
      // The source runs from the top of the 64 KiB-page window into physical 0 of the next window,
      // the destination covers those first physical bytes through the 4 KiB-page window.
      {"source across 0xC0000000", 0xE0000000, 0xBFFF0000, 0x20000},
      {"destination across 0xC0000000", 0xBFFF8000, 0xE0000000, 0x20000},
      // The image's two windows meet at 0x90000000: the end of one is the start of the other's pages.
      {"image across 0x90000000", 0x90000100, 0x8FFFF000, 0x4000},
      // 0x7F000000's window ends where the image begins; the source runs on into the image.
      {"physical into the image", 0xA0FFF000, 0x7FFFF800, 0x2000},
      // No shared byte although both cross borders.
      {"apart across borders", 0x9FFFF000, 0xBFFFF000, 0x2000},
  };
  for (const Case& c : cases) {
    Fill(c.src, c.n, c.n);
    CopyAndCheck(c.dst, c.src, c.n, c.name);
  }
}

TEST_F(GuestCopy, ZeroBytesAndPlainRanges) {
  Fill(0x40000000, 0x1000, 3);
  CopyAndCheck(0x40000010, 0x40000000, 0x800, "virtual, forwards overlap");
  CopyAndCheck(0x40000000, 0x40000010, 0x800, "virtual, backwards overlap");
  CopyAndCheck(0x40002000, 0x40000000, 0, "zero bytes");
  CopyAndCheck(0xA0001000, 0x40000000, 0x1000, "virtual to physical");
}

}  // namespace
