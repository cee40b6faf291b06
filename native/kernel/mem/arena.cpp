/*
 * Reserves the arena's whole span as inaccessible address space that commits no memory, then
 * creates an anonymous memory file big enough for every window's file bytes. Each guest window and
 * the host-only physical view are then mapped as shared, fixed mappings of that file over the
 * reservation, so windows with the same file offsets see the same pages. Any failing step returns
 * null with the step and the errno text, and the partly built arena's destructor unmaps and closes
 * whatever was already set up.
 */
#include "kernel/mem/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zq6k::mem {
namespace {

// The host-only view of physical memory, after the guest windows.
constexpr GuestWindow kHostPhysicalView = {kPhysicalViewOffset, kPhysicalViewOffset + kPhysicalMemorySize,
                                           kPhysicalViewOffset};

// Always returns false; it exists only to fill in the error text, which reads errno, so it must
// run right after the failing call.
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
  // ftruncate only sets the file's length; file pages get memory only when first touched.
  if (arena->fd_ < 0 || ftruncate(static_cast<int>(arena->fd_), kArenaFileSize) != 0) {
    Fail(error, "creating the guest memory file");
    return nullptr;
  }
  auto map = [&](const GuestWindow& view) {
    // MAP_FIXED replaces that part of the PROT_NONE reservation, so views never land outside it.
    void* p = mmap(arena->base_ + view.start, view.end - view.start, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, static_cast<int>(arena->fd_), static_cast<off_t>(view.file_offset));
    return p != MAP_FAILED;
  };
  for (const GuestWindow& view : kGuestWindows) {
    if (!map(view)) {
      Fail(error, "mapping a view");
      return nullptr;
    }
  }
  if (!map(kHostPhysicalView)) {
    Fail(error, "mapping a view");
    return nullptr;
  }
  return arena;
}

Arena::~Arena() {
  // One unmap removes the reservation and every view inside it.
  if (base_) munmap(base_, kArenaReservationSize);
  if (fd_ >= 0) close(static_cast<int>(fd_));
}

}  // namespace zq6k::mem
