// The console's IRQL, spin locks, critical sections and TLS slots, worked directly on the guest's own
// structures in guest memory. No host record exists per lock: the guest's lock words are the state.
//
// Every function takes the guest-memory base (host address of guest address 0) and 32-bit guest
// addresses. The calling guest thread is named by its PCR (the guest's r13):
//   PCR + 0x018  current IRQL (8-bit)
//   PCR + 0x100  current thread: the KTHREAD's guest address, big-endian
//   KTHREAD + 0x068  the thread's TLS slot array; slot i is the big-endian word at array + 4 * i
//
// The functions trust the guest, as the console does: bad addresses, a TLS index past the thread's slots,
// a leave by a thread that does not own the section and a release of a free spin lock are carried out
// without a check or a message. Every guest address they derive (a section's fields, a slot) is computed
// in 32-bit guest arithmetic, so whatever the guest passes, they touch nothing outside the 4 GiB guest
// space (plus the few bytes of one word past its top).
//
// Spin-lock words and critical sections must be 4-byte aligned, as on the console: their words change
// only by host atomic read-modify-write operations.
//
// Critical section, 28 bytes:
//   +0   kind, 1
//   +1   spin byte: spin count / 256, rounded up, at most 255
//   +16  lock count, signed 32-bit in HOST byte order: -1 when free, else the owner's nesting depth plus
//        the number of parked or parking threads, minus one
//   +20  recursion count (big-endian): the owner's nesting depth, 0 when free
//   +24  owning thread: the owner's PCR + 0x100 word as stored (no byte swap), 0 when free
// Uncontended enters and leaves, recursive enters and spin-lock operations take no host lock and make
// no system call. A contended enter spins (when the spin byte asks for it), then parks on one of 64
// buckets chosen by the section's address; each final leave that finds waiters hands over exactly one
// wake token, taken by exactly one parked thread, which then owns the section. The buckets live for the
// whole process, so a thread parked for good (its owner never leaves) never blocks the process's exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "os/guest_bytes.h"

namespace zq6k::sync {

inline constexpr uint8_t kDispatchLevel = 2;
inline constexpr uint32_t kCritSize = 28;

namespace detail {
// A critical section's words (see above), changed by host atomics: even the owner's own stores are
// relaxed atomics, since other threads read them (the owner test of an enter).
inline constexpr uint32_t kCritLockCount = 16, kCritRecursion = 20, kCritOwner = 24;
inline constexpr uint32_t kPcrCurrentThread = 0x100;
template <typename T>
std::atomic_ref<T> CritWord(uint8_t* base, uint32_t cs, uint32_t field) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + uint32_t(cs + field)));
}
// The caller's current-thread word as stored: what a section records as its owner.
inline uint32_t CurrentThreadWord(const uint8_t* base, uint32_t pcr) {
  uint32_t word;
  std::memcpy(&word, base + uint32_t(pcr + kPcrCurrentThread), sizeof word);
  return word;
}
inline void CritTakeOwnership(uint8_t* base, uint32_t cs, uint32_t me) {
  CritWord<uint32_t>(base, cs, kCritOwner).store(me, std::memory_order_relaxed);
  CritWord<uint32_t>(base, cs, kCritRecursion).store(mem::ByteSwap(1u), std::memory_order_relaxed);
}
// The paths of a section that is not free: nesting, spinning, parking; and the wake of one parked thread.
void CritEnterBusy(uint8_t* base, uint32_t pcr, uint32_t cs);
void CritHandOver(uint32_t cs);
}  // namespace detail

// IRQL: plain loads and stores of the calling thread's own PCR byte; the levels are not compared.
uint8_t RaiseIrql(uint8_t* base, uint32_t pcr, uint8_t level);  // returns the old level
void LowerIrql(uint8_t* base, uint32_t pcr, uint8_t level);

// Spin locks: 0 is free, a held lock holds the owner's PCR address (big-endian). Acquiring yields the
// processor between attempts; spin locks do not nest (a second acquire by the holder spins for ever,
// a try by the holder fails).
void SpinAcquire(uint8_t* base, uint32_t pcr, uint32_t lock);
bool SpinTryAcquire(uint8_t* base, uint32_t pcr, uint32_t lock);
void SpinRelease(uint8_t* base, uint32_t lock);
// Raises the IRQL to 2 before the first attempt; returns the old level.
uint8_t SpinAcquireRaising(uint8_t* base, uint32_t pcr, uint32_t lock);
// Releases, then stores the new level only when it is 0 or 1.
void SpinReleaseLowering(uint8_t* base, uint32_t pcr, uint32_t lock, uint8_t level);

// Critical sections.
void CritInit(uint8_t* base, uint32_t cs, uint32_t spin_count);
// Enter and leave are inline: the uncontended pair is the game's commonest lock, two atomic operations.
inline void CritEnter(uint8_t* base, uint32_t pcr, uint32_t cs) {
  int32_t free = -1;
  if (detail::CritWord<int32_t>(base, cs, detail::kCritLockCount)
          .compare_exchange_strong(free, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
    return detail::CritTakeOwnership(base, cs, detail::CurrentThreadWord(base, pcr));
  }
  detail::CritEnterBusy(base, pcr, cs);
}
// Takes a free section or nests in one the caller owns; never spins or parks.
bool CritTryEnter(uint8_t* base, uint32_t pcr, uint32_t cs);
inline void CritLeave(uint8_t* base, uint32_t, uint32_t cs) {
  const std::atomic_ref<uint32_t> recursion = detail::CritWord<uint32_t>(base, cs, detail::kCritRecursion);
  const std::atomic_ref<int32_t> count = detail::CritWord<int32_t>(base, cs, detail::kCritLockCount);
  const uint32_t depth = mem::ByteSwap(recursion.load(std::memory_order_relaxed)) - 1;
  recursion.store(mem::ByteSwap(depth), std::memory_order_relaxed);
  if (depth != 0) {
    count.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  detail::CritWord<uint32_t>(base, cs, detail::kCritOwner).store(0, std::memory_order_relaxed);
  if (count.fetch_sub(1, std::memory_order_release) == 0) return;
  detail::CritHandOver(cs);
}

// TLS slot values of the calling thread.
uint32_t TlsGet(const uint8_t* base, uint32_t pcr, uint32_t index);
void TlsSet(uint8_t* base, uint32_t pcr, uint32_t index, uint32_t value);

struct SyncStats {
  uint64_t contended;   // critical-section enters that had to park
  uint64_t spin_waits;  // spin-lock acquisitions that found the lock held (once each)
};
SyncStats Stats();

namespace testing {
// Called by a contended enter after its increment of the lock count and before it reaches its bucket
// (the window in which a leave must not be lost); null removes it. For tests only.
void SetBeforeParkHook(void (*hook)(uint32_t cs));
// Whether the section's bucket holds an entry for it (tokens pending or threads parked), and its count
// of pending wake tokens.
bool BucketEntry(uint32_t cs, uint32_t* tokens);
}  // namespace testing

}  // namespace zq6k::sync
