// The write watch of guest physical memory: tells the texture cache, without reading a byte, whether
// anything wrote to a range of physical memory since it last looked.
//
// Once armed, the guest-visible pages of a range are read-only in every guest view of physical memory
// (0xA0000000, 0xC0000000, 0xE0000000 shifted by one page, and 0x7F000000 for the first 16 MiB). The
// first write to such a page raises SIGSEGV; the handler records the write under a new epoch, makes the
// page writable again and lets the write run once more. The host-only view at base + 4 GiB is never
// protected, so the renderer's own reads never fault.
//
// A system call that stores into a read-only page fails with EFAULT instead of faulting. The program
// therefore defines its own read, pread, pread64, mprotect and fread and exports them, so that every
// caller in the process (its own code, the SDK runtime, every library) releases the watched pages of its
// buffer before the real work. Not covered, and failing with EFAULT on an armed page: readv, preadv,
// recv, splice, io_uring and raw system calls; the fortified __read_chk family (used only where the
// destination's size is known, never for guest buffers). Writes through the host-only view (the command
// processor's own stores) are not seen either: the texture cache's periodic hash catches those.
//
// All state is process-wide. The watch is installed at most once and never removed. Every function may
// be called from any thread; apart from Start, none of them allocates or blocks on anything but the
// watch's own short spin lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/mem/arena.h"

namespace zq6render {

inline constexpr uint32_t kWatchPageSize = 0x1000;
inline constexpr uint32_t kWatchPageCount = zq6k::mem::kPhysicalMemorySize / kWatchPageSize;

class WriteWatch {
 public:
  struct Stats {
    uint64_t faults;        // pages released by a write fault
    uint64_t touches;       // pages released by an interposed call (file reads, protection changes)
    uint64_t armed_pages;   // pages armed, cumulative
    uint64_t arm_failures;  // arm attempts refused
  };

  // Installs the watch over the guest address space whose guest address 0 is at guest_base; true when
  // it is active (at once when it already was). False when guest_base is null, when ZQ6_TEX_WATCH begins
  // with "0", or when the SIGSEGV action cannot be set: callers then compare contents instead.
  static bool Start(uint8_t* guest_base);
  static bool Active();
  // Grows by one with every recorded write.
  static uint32_t Epoch();
  // Write-protects the pages under [physical, physical + length) and marks them watched. False, with the
  // refused part left writable and unwatched, when the range is empty or leaves physical memory, or when
  // the protection cannot be changed (or a new separate run of watched pages would take more than the
  // watch's share of the process's memory mappings). Pages armed before a refusal stay armed.
  static bool Arm(uint32_t physical, uint64_t length);
  // Whether [physical, physical + length) may have been written after `since` (an Epoch() value): true
  // when any page was written after it or is not watched. False for an empty range or one that starts
  // outside physical memory.
  static bool Written(uint32_t physical, uint64_t length, uint32_t since);
  static Stats GetStats();
};

// Releases the watched pages under the host range [host, host + length), recording them as written.
// Does nothing while the watch is inactive or for addresses outside the guest views.
void Touch(void* host, uint64_t length);

// A system call is about to store into [host, host + length): its watched pages are released (as
// Touch) and Arm leaves them alone until EndSystemWrite with the returned token, so that the call
// cannot meet a page armed again meanwhile (it would fail with EFAULT). SystemWrite does both.
inline constexpr uint32_t kSystemWriteUnplaced = UINT32_MAX;
uint32_t BeginSystemWrite(void* host, uint64_t length);
void EndSystemWrite(uint32_t token);
class SystemWrite {
 public:
  SystemWrite(void* host, uint64_t length) : token_(BeginSystemWrite(host, length)) {}
  ~SystemWrite() { EndSystemWrite(token_); }
  SystemWrite(const SystemWrite&) = delete;
  SystemWrite& operator=(const SystemWrite&) = delete;

 private:
  uint32_t token_;
};

// The pure rules and the seams the tests reach.
namespace detail {

inline constexpr int64_t kNotPhysical = -1;
// The physical address a guest address shows, or kNotPhysical.
int64_t PhysicalOfGuest(uint64_t guest);

struct GuestRange {
  uint32_t guest;   // first guest address
  uint32_t length;  // bytes
};
// The guest ranges that show the physical pages [page, page + count): at most one per view, in address
// order. Returns how many were written to out.
inline constexpr int kGuestViews = 4;
int GuestViewsOf(uint32_t page, uint32_t count, GuestRange out[kGuestViews]);

// The protection call every change goes through: the raw mprotect system call unless a test sets
// another (nullptr restores it). It must be async-signal-safe.
using ProtectFunction = int (*)(void* address, size_t length, int protection);
void SetProtectFunctionForTest(ProtectFunction function);
// The most separate watched runs allowed at once (0 restores the limit derived at Start).
void SetRunLimitForTest(uint32_t runs);
// Separate runs of watched pages now.
uint32_t ArmedRuns();

}  // namespace detail
}  // namespace zq6render
