// The write-watch tests' guest address space: the program's own arena (one memory file shown at guest
// 0x7F000000 for the first 16 MiB, at 0xA0000000, 0xC0000000, 0xE0000000 shifted by one page, and at
// the host-only view base + 4 GiB), made on first use and kept for the life of the process, because the
// watch is started once per process and never removed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kernel/mem/arena.h"
#include "render/write_watch.h"

namespace zq6test {

inline uint8_t* ArenaBase() {
  static std::unique_ptr<zq6k::mem::Arena> arena = [] {
    std::string error;
    auto made = zq6k::mem::Arena::Create(&error);
    if (!made) {
      std::fprintf(stderr, "the guest address space cannot be made: %s\n", error.c_str());
      std::abort();
    }
    return made;
  }();
  return arena->base();
}

// The arena with the watch started over it.
inline uint8_t* WatchedBase() {
  uint8_t* base = ArenaBase();
  if (!zq6render::WriteWatch::Start(base)) {
    std::fprintf(stderr, "the write watch does not start (is ZQ6_TEX_WATCH set to 0?)\n");
    std::abort();
  }
  return base;
}

// A store through a guest address, as the game's code makes it.
inline void GuestStore(uint32_t guest, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(ArenaBase() + guest) = value;
}

// What physical memory holds, read through the host-only view that is never protected.
inline uint32_t PhysicalLoad(uint32_t physical) {
  return *reinterpret_cast<volatile uint32_t*>(ArenaBase() + zq6k::mem::kPhysicalViewOffset + physical);
}

// Releases every watched page, so that each test starts from an unwatched memory.
inline void ReleaseAll() {
  zq6render::Touch(ArenaBase() + 0xA0000000, zq6k::mem::kPhysicalMemorySize);
}

}  // namespace zq6test
