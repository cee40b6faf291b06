// The host reservation that holds the whole 32-bit guest address space, plus a host-only view of guest
// physical memory at base + 4 GiB. Every guest page is a page of one memory file, so the console's
// aliased ranges are real aliases.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zq6k::mem {

inline constexpr uint64_t kArenaReservationSize = 0x120000000ull;
inline constexpr uint64_t kArenaFileSize = 0x120001000ull;
// Host offset of the host-only physical view, and file offset of physical memory.
inline constexpr uint64_t kPhysicalViewOffset = 0x100000000ull;
inline constexpr uint32_t kPhysicalMemorySize = 0x20000000u;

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
