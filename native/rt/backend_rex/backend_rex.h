// The guest-ABI callbacks the game module reaches through the module contract, and the host's own
// services over the same SDK objects: the native MMIO slot, the global lock for host code and the
// adoption of host-made threads as guest threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rex/ppc.h>

extern "C" {
PPCFunc* zq6_resolve_indirect(uint32_t address);
uint64_t zq6_guest_tick_count();
void zq6_global_lock();
void zq6_global_unlock();
bool zq6_global_try_lock();
bool zq6_mmio_load(uint32_t address, uint32_t* value);
bool zq6_mmio_store(uint32_t address, uint32_t value);
// level: 0 debug, 1 info, 2 warning, anything else error. text need not end in NUL.
void zq6_log(int32_t level, const char* text, size_t length);
}

namespace zq6abi {

// A device model that answers MMIO accesses before the SDK's handler is asked.
struct NativeMmio {
  bool (*load)(void* context, uint32_t address, uint32_t* value);  // true: answered, value filled
  bool (*store)(void* context, uint32_t address, uint32_t value);  // true: answered
  void* context;
};

// Installs a copy of handler; a later call replaces it. A null function leaves its accesses to the
// SDK's handler.
void SetNativeMmio(const NativeMmio& handler);

// The game's global lock (the SDK's global critical region) as a lockable for host code.
class GlobalLock {
 public:
  void lock() { zq6_global_lock(); }
  void unlock() { zq6_global_unlock(); }
};

struct global_critical_region {
  static GlobalLock& mutex();
};

// Called on an SDK guest thread: the first one is kept, so that host-made threads can later run with
// a current guest thread.
void NoteRuntimeThread();

// Gives the calling host thread an SDK thread state (thread id, top of its guest stack, guest address
// of its processor control region) and returns its guest register context for the caller to fill;
// null when the SDK has no kernel state or guest memory.
PPCContext* AdoptCurrentHostThread(uint32_t thread_id, uint32_t stack, uint32_t pcr);

// Undoes the adoption on the calling thread; harmless on a thread that never adopted one.
void ReleaseCurrentHostThread();

}  // namespace zq6abi
