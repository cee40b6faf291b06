// Native guest threads: the kernel's thread exports answered on host threads, and their shutdown.
#pragma once

#include <rex/ppc.h>

#include <cstdint>
#include <functional>

namespace zq6rt::hooks {

// The shutdown step: stops the GPU threads and makes every native guest thread park for good at its
// next gate, delay, wait or thread creation. A second call does nothing.
void QuiesceNativeThreads();

namespace detail {

// True when the game's threads run natively; decided once per process.
bool NativeThreadsActive();

// Returns at once unless the shutdown quiesce has begun; then the calling thread sleeps for good.
void ParkIfQuiescing();

// The body of a host-made guest thread: its own guest context and the guest memory base.
using GuestThreadBody = std::function<void(PPCContext& ctx, uint8_t* base)>;

// Starts a native guest thread named `name` with a guest stack of stack_size bytes, its own processor
// block (process attributes from the creator's, creator_pcr) and TLS, running body; on_exit (may be
// empty) runs when it finishes. entry is recorded for the thread (0 for none). False without a thread
// when the native heaps are off or the thread cannot be made.
bool StartGuestHostThread(uint8_t* base, uint32_t creator_pcr, uint32_t stack_size, const char* name,
                          uint32_t entry, GuestThreadBody body, std::function<void()> on_exit);

// A zeroed 32-byte guest object that is never freed; 0 when none is left (the object hooks carve it).
uint32_t GuestScratchAlloc(uint8_t* base);

// A handle of a native thread object (its KTHREAD) was closed: the handle's reference on the thread goes.
void ThreadHandleClosed(uint32_t kthread);

// The native threads' counters, in this order: threads created, finished, self-suspends, cooperative
// suspends, resumes, delays.
void ThreadStats(uint64_t out[6]);

}  // namespace detail
}  // namespace zq6rt::hooks
