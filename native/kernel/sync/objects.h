// The console's dispatcher objects (events, semaphores, threads) and waits on them, native.
//
// An object is its dispatcher header in guest memory (big-endian):
//   +0   type: 0 notification event, 1 synchronisation event, 5 semaphore, 6 thread
//   +2   size in 32-bit words: 4 for an event, 5 for a semaphore
//   +4   signal state (signed): event 1 set / 0 clear; semaphore: its count; thread: non-zero once ended
//   +16  semaphores only: the limit (signed)
// An object is signalled when its state is above 0, or non-zero for anything but a semaphore.
//
// The contract for the object hooks and the native threads built on this:
// - One object lock guards every native object: every read and write of a signal state made here happens
//   under it, so a wait's check and its satisfaction are one step. Callers change the signal states of
//   native objects only through these functions, never by storing into guest memory themselves.
// - The set, release or thread end that makes an object signalled (an event set from clear, a semaphore
//   release of a non-zero count) satisfies, under the lock and oldest first, the sleeping waits that can
//   now be satisfied: a wait returns what the set gave it, even when the object was reset before its
//   thread ran. Then one condition variable, broadcast after the lock is released, wakes every waiter; one
//   that was not satisfied re-checks its own objects. Resets and the initialisers never broadcast.
// - Nothing is checked: types, addresses and counts are the caller's. A wait-any needs at least one
//   object (it would never end otherwise).
// - The state here (lock, condition variable, the registered-thread set, counters) lives for the whole
//   process and is usable while it exits; objects themselves belong to whoever placed them.
// - The registered-thread set (KTHREAD addresses of native guest threads; its own lock, never held with
//   the object lock) is not the native thread service's registry of its thread records: it only tells
//   IsNative which thread objects are ours.
#pragma once

#include <cstdint>
#include <functional>

#include "os/guest_bytes.h"
#include "kernel/nt_status.h"

namespace zq6k::sync {

// The header's fields, for readers (its signal state changes only through the functions below).
struct DispatcherHeader {
  using Type = mem::BEField<uint8_t, 0x00>;
  using Size = mem::BEField<uint8_t, 0x02>;
  using SignalState = mem::BEField<int32_t, 0x04>;
  using Limit = mem::BEField<int32_t, 0x10>;  // semaphores only
};
inline constexpr uint32_t kEventBytes = 16;
inline constexpr uint32_t kSemaphoreBytes = 20;
static_assert(DispatcherHeader::Limit::kEnd == kSemaphoreBytes);

inline constexpr uint8_t kNotificationEvent = 0;
inline constexpr uint8_t kSynchronizationEvent = 1;
inline constexpr uint8_t kSemaphore = 5;
inline constexpr uint8_t kThread = 6;

// Timeouts are counts of 100 ns units; kInfinite waits for ever, 0 does not wait.
inline constexpr uint64_t kInfinite = ~uint64_t{0};

// The registered-thread set.
bool IsRegisteredThread(uint32_t kthread);
void ThreadRegister(uint32_t kthread);
void ThreadUnregister(uint32_t kthread);

// Events, semaphores and registered threads are native; reads only the type byte (and the set).
bool IsNative(const uint8_t* base, uint32_t object);
// A native thread ended: its object becomes signalled for good and its waiters wake.
void ThreadExited(uint8_t* base, uint32_t kthread);

// Lay out a header: bytes after the type zero, size, state (and a semaphore's limit). Neither checks
// the values nor wakes anybody.
void InitEvent(uint8_t* base, uint32_t object, uint8_t type, bool signalled);
void InitSemaphore(uint8_t* base, uint32_t object, int32_t count, int32_t limit);

// Both return the previous state. A set satisfies and wakes waiters only when the event was clear.
int32_t EventSet(uint8_t* base, uint32_t object);
int32_t EventReset(uint8_t* base, uint32_t object);
// The signal state now, read under the object lock (for diagnostics: it may change the next moment).
int32_t ReadSignalState(const uint8_t* base, uint32_t object);
// Adds n to the count: status::kSemaphoreLimitExceeded, count unchanged, when n is negative or the count
// would pass the limit. The count before goes to *previous (may be null) in either case.
uint32_t SemaphoreRelease(uint8_t* base, uint32_t object, int32_t n, int32_t* previous);

// Waits for one of (wait_all: all of) count objects, given as host-order guest addresses. Satisfying an
// object takes one from a semaphore and clears a synchronisation event; notification events and threads
// stay as they are. A wait-all takes all of its objects at once or none. Returns the index of the object
// that satisfied a wait-any (0 for a wait-all), or status::kTimeout: at once for a timeout of 0; for a
// finite timeout, once its deadline (steady clock) has passed, a wait-all times out even when its objects
// became signalled just then, while a wait-any still takes a signalled object. A timeout whose deadline
// lies beyond the clock's range waits for ever.
//
// An alarm lets a watcher look at a wait that goes on too long without cutting it: `ring` runs once, on the
// waiting thread and without the object lock, when the wait is still unsatisfied `after` (100 ns units)
// into it and its timeout is longer than that (or infinite). The wait stays listed for its objects while
// it rings, so a set made meanwhile still satisfies it; the wait's result and deadline are as without it.
struct WaitAlarm {
  uint64_t after;
  std::function<void()> ring;
};
uint32_t Wait(uint8_t* base, const uint32_t* objects, uint32_t count, bool wait_all, uint64_t timeout,
              const WaitAlarm* alarm = nullptr);

// The guest's timeout argument: the address of a big-endian 64-bit value, or 0 for infinite. A stored 0
// means do not wait; a negative value is a relative interval; a positive one an absolute time in 100 ns
// units since 1601 (0 when already past). The most negative value waits for ever.
uint64_t TimeoutFromGuest(const uint8_t* base, uint32_t address);

struct ObjectCounters {
  uint64_t sets;       // event sets
  uint64_t resets;     // event resets
  uint64_t releases;   // successful semaphore releases
  uint64_t waits;
  uint64_t blocked;    // waits that slept at least once
  uint64_t timeouts;   // waits that ended with status::kTimeout
  uint64_t multi;      // waits on two or more objects
};
ObjectCounters ObjectStats();

}  // namespace zq6k::sync
