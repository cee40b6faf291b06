// The game's events, semaphores and waits, answered by zq6k::sync when the objects service is selected
// (flag `objects`, replaced by a non-empty ZQ6_OBJECTS; exactly "native" selects, and only while the
// native heaps are on). Fourteen exports are hooked: the create, set, clear, release and wait calls by
// handle, the same by address, and the object reference calls. Each falls back to the SDK runtime's export
// per call, for every handle or address that is not a native object, so native and runtime objects live
// side by side.
//
// The contract for the native threads and the file hooks built on this:
// - Object handles are 0x7D000000 + 4n, counting up in creation order and never reused; the range ends
//   at 0x7DFFFFFF (0x7E000000 and up are the native file handles). Once it is used up, a creation fails
//   (ObjectHandleCreate answers 0, the create exports 0xC0000017). Every other handle is the runtime's.
// - A handle maps to the guest address of its object: an event or semaphore in a 32-byte slot of guest
//   memory this module owns, or a thread object (KTHREAD) the native threads place. Objects made by
//   handle live for the whole process; closing a handle only forgets it.
// - Signal states change only through zq6k::sync (its one object lock and broadcast); nothing here
//   stores into a header after it was laid out.
// - The table's state and the selection live for the whole process and are usable while it exits.
// - Every function may be called from any thread; none holds a lock of this module while it waits.
#pragma once

#include <cstdint>

#include "kernel/nt_status.h"

namespace zq6rt::hooks::detail {

inline constexpr uint32_t kObjectHandleFirst = 0x7D000000;
inline constexpr uint32_t kObjectHandleEnd = 0x7E000000;  // exclusive: the file handles start here

// True when events, semaphores and waits are answered natively; decided once, at the first use of this
// module. The native choice prints its "OBJECTS native: " line and starts the objects report.
bool NativeObjectsActive();

// A new handle for a native thread's object (its KTHREAD); 0 when the handle range is used up. A wait by
// the handle holds the thread (HoldThread) for as long as it waits.
uint32_t ObjectHandleCreate(uint32_t kthread);

// The object of a native handle; 0 when objects are not native, the handle lies outside the object range
// or is not open.
uint32_t ObjectOfHandle(uint32_t handle);

// Closes a handle of the object range. False (nothing done, *status untouched) when objects are not
// native or the handle lies outside the range: the caller hands it on. True otherwise, with *status
// (may be null) 0 when the handle was open and 0xC0000008 when it was never made or is already closed.
// Closing a thread's handle tells the native threads (ThreadHandleClosed).
bool NativeObjectClose(uint32_t handle, uint32_t* status = nullptr);

// Sets the event of a native handle: true when objects are native and the handle is open, else false and
// nothing done.
bool NativeEventSetByHandle(uint8_t* base, uint32_t handle);
// True when objects are native and the handle is open (an event handle the runtime does not know).
bool NativeEventHandle(uint32_t handle);

// A runtime read was handed the I/O status block at guest address `status_block` in place of the native
// event of `event_handle` and answered pending (0x103): the event is set once the block's status leaves
// 0x103, within about 200 microseconds (a watcher thread, started at the first call, polls). Counts a
// bridged read in every case; does nothing else for a handle that is not open or a null block.
void WatchIoCompletion(uint8_t* base, uint32_t status_block, uint32_t event_handle);

// A fresh zeroed 32-byte guest block that lives for the process, from the object slots; 0 when the
// native heaps are off or no page can be had. Does not depend on the objects selection.
uint32_t GuestScratchAlloc(uint8_t* base);

// The table's counters, for the objects report.
struct ObjectTableCounters {
  uint64_t handles_made;
  uint64_t waits_forwarded;  // waits that went to the runtime while objects are native
  uint64_t mixed_waits;      // multi-object waits of native objects among others
  uint64_t reads_bridged;    // runtime reads whose native event is watched
};
ObjectTableCounters ObjectTableStats();

namespace testing {
// The next handle is number n (0x7D000000 + 4n), as if n handles had been made: exhaustion without
// four million creations.
void SetNextObjectHandleNumber(int32_t n);
}  // namespace testing

}  // namespace zq6rt::hooks::detail
