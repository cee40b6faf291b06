// The host reservation that holds the whole 32-bit guest address space, plus a host-only view of guest
// physical memory at base + 4 GiB. Every guest page is a page of one memory file, so the console's
// aliased ranges are real aliases.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

namespace zq6k::mem {

inline constexpr uint64_t kArenaReservationSize = 0x120000000ull;
inline constexpr uint64_t kArenaFileSize = 0x120001000ull;
// Host offset of the host-only physical view, and file offset of physical memory.
inline constexpr uint64_t kPhysicalViewOffset = 0x100000000ull;
inline constexpr uint32_t kPhysicalMemorySize = 0x20000000u;

// One window of the guest address space onto the memory file: guest [start, end) shows the file's bytes
// from file_offset on. Windows that show the same file bytes are aliases of each other.
struct GuestWindow {
  uint64_t start;
  uint64_t end;
  uint64_t file_offset;
};

// File offsets below 4 GiB hold the virtual and executable pages; physical memory starts at 4 GiB.
inline constexpr GuestWindow kGuestWindows[] = {
    {0x000000000, 0x07F000000, 0x000000000},  // virtual, 4 KiB then 64 KiB pages
    {0x07F000000, 0x080000000, 0x100000000},  // first 16 MiB of physical memory
    {0x080000000, 0x090000000, 0x080000000},  // executable image, 64 KiB pages
    {0x090000000, 0x0A0000000, 0x080000000},  // the same pages with 4 KiB pages
    {0x0A0000000, 0x0C0000000, 0x100000000},  // physical, 64 KiB-page window
    {0x0C0000000, 0x0E0000000, 0x100000000},  // physical, 16 MiB-page window
    {0x0E0000000, 0x100000000, 0x100001000},  // physical, 4 KiB-page window, shifted by one page
};

// The windows the heaps and the physical allocator are placed by.
inline constexpr const GuestWindow& kExecutable64KWindow = kGuestWindows[2];
inline constexpr const GuestWindow& kExecutable4KWindow = kGuestWindows[3];
inline constexpr const GuestWindow& kPhysical64KWindow = kGuestWindows[4];
inline constexpr const GuestWindow& kPhysical16MWindow = kGuestWindows[5];
inline constexpr const GuestWindow& kPhysical4KWindow = kGuestWindows[6];

constexpr bool ShowsPhysicalMemory(const GuestWindow& w) { return w.file_offset >= kPhysicalViewOffset; }

// The guest address at which a window onto physical memory would show physical address 0 (one page below
// the start of the shifted window).
constexpr uint32_t PhysicalZeroIn(const GuestWindow& w) {
  return static_cast<uint32_t>(w.start - (w.file_offset - kPhysicalViewOffset));
}

// Below this address every guest byte is a file byte of its own (no other window shows it).
constexpr uint64_t FirstAliasedAddress() {
  uint64_t first = UINT64_MAX;
  for (const GuestWindow& a : kGuestWindows) {
    for (const GuestWindow& b : kGuestWindows) {
      const bool shared = &a != &b && a.file_offset < b.file_offset + (b.end - b.start) &&
                          b.file_offset < a.file_offset + (a.end - a.start);
      if (shared && a.start < first) first = a.start;
    }
  }
  return first;
}

// The span of guest addresses whose windows show physical memory.
constexpr uint64_t FirstPhysicalAddress() {
  for (const GuestWindow& w : kGuestWindows) {
    if (ShowsPhysicalMemory(w)) return w.start;
  }
  return UINT64_MAX;
}
inline constexpr uint64_t kGuestSpaceEnd = kGuestWindows[std::size(kGuestWindows) - 1].end;
inline constexpr int kPhysicalWindowCount = [] {
  int n = 0;
  for (const GuestWindow& w : kGuestWindows) n += ShowsPhysicalMemory(w) ? 1 : 0;
  return n;
}();

// The GPU's physical address of a guest address, as fetch constants and command packets carry it: the low
// 29 bits, plus the one page by which the 0xE0000000 window is shifted (its file offset above).
constexpr uint32_t PhysicalAddress(uint32_t address) {
  return (address & 0x1FFFFFFF) + (((address >> 20) + 0x200) & 0x1000);
}
static_assert(PhysicalAddress(0xE0000000) == kGuestWindows[6].file_offset - kPhysicalViewOffset);

// The window holding a guest address (every address has one).
inline const GuestWindow& WindowOf(uint32_t address) {
  const GuestWindow* w = kGuestWindows;
  while (address >= w->end) ++w;
  return *w;
}

class Arena {
 public:
  // A new arena, or empty on failure with the reason in *error (may be null).
  static std::unique_ptr<Arena> Create(std::string* error);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Host address of guest address 0.
  uint8_t* base() const { return base_; }
  int64_t fd() const { return fd_; }
  uint8_t* physical_view() const { return base_ + kPhysicalViewOffset; }

 private:
  Arena() = default;

  uint8_t* base_ = nullptr;
  int64_t fd_ = -1;
};

}  // namespace zq6k::mem
