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

#include <cstdint>

namespace zq6k::sync {

inline constexpr uint8_t kDispatchLevel = 2;
inline constexpr uint32_t kCritSize = 28;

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
void CritEnter(uint8_t* base, uint32_t pcr, uint32_t cs);
// Takes a free section or nests in one the caller owns; never spins or parks.
bool CritTryEnter(uint8_t* base, uint32_t pcr, uint32_t cs);
void CritLeave(uint8_t* base, uint32_t pcr, uint32_t cs);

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
