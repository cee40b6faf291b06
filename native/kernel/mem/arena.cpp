#include "kernel/mem/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zq6k::mem {
namespace {

struct View {
  uint64_t host_offset;
  uint64_t length;
  uint64_t file_offset;
};

// File offsets below 4 GiB hold the virtual and executable pages; physical memory starts at 4 GiB.
constexpr View kViews[] = {
    {0x000000000, 0x40000000, 0x000000000},  // virtual, 4 KiB pages
    {0x040000000, 0x3F000000, 0x040000000},  // virtual, 64 KiB pages
    {0x07F000000, 0x01000000, 0x100000000},  // first 16 MiB of physical memory
    {0x080000000, 0x10000000, 0x080000000},  // executable image, 64 KiB pages
    {0x090000000, 0x10000000, 0x080000000},  // the same pages with 4 KiB pages
    {0x0A0000000, 0x20000000, 0x100000000},  // physical, 64 KiB-page window
    {0x0C0000000, 0x20000000, 0x100000000},  // physical, 16 MiB-page window
    {0x0E0000000, 0x20000000, 0x100001000},  // physical, 4 KiB-page window, shifted by one page
    {0x100000000, 0x20000000, 0x100000000},  // host-only physical view
};

bool Fail(std::string* error, const char* step) {
  if (error) *error = std::string(step) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

std::unique_ptr<Arena> Arena::Create(std::string* error) {
  std::unique_ptr<Arena> arena(new Arena());
  void* reservation = mmap(nullptr, kArenaReservationSize, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reservation == MAP_FAILED) {
    Fail(error, "reserving the address space");
    return nullptr;
  }
  arena->base_ = static_cast<uint8_t*>(reservation);
  arena->fd_ = memfd_create("zq6-guest-memory", MFD_CLOEXEC);
  if (arena->fd_ < 0 || ftruncate(static_cast<int>(arena->fd_), kArenaFileSize) != 0) {
    Fail(error, "creating the guest memory file");
    return nullptr;
  }
  for (const View& view : kViews) {
    void* p = mmap(arena->base_ + view.host_offset, view.length, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, static_cast<int>(arena->fd_), static_cast<off_t>(view.file_offset));
    if (p == MAP_FAILED) {
      Fail(error, "mapping a view");
      return nullptr;
    }
  }
  return arena;
}

Arena::~Arena() {
  // One unmap removes the reservation and every view inside it.
  if (base_) munmap(base_, kArenaReservationSize);
  if (fd_ >= 0) close(static_cast<int>(fd_));
}

}  // namespace zq6k::mem
