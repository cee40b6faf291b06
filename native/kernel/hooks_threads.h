// Native guest threads: the game's threads on host threads of their own, the kernel's thread exports
// answered for them, the threads the host itself starts in guest context, and their shutdown.
//
// Each native guest thread has a record in the thread registry (keyed by its KTHREAD address), its
// stack, PCR, KTHREAD and TLS block from zq6k::thread, and a detached host thread with a 16 MiB stack
// and a signal stack of its own (os/signal_stack.h), so that the game's runaway recursion there is told.
// A record lives while its thread runs, while a handle made for it is open, while the game holds an
// address ObReferenceObjectByHandle gave it, and while a native wait on it lasts; its PCR, KTHREAD and
// TLS block stay readable that long, its
// guest stack goes when the thread finishes. Suspension is cooperative: a thread stops only at its own
// gates (its start, before and after every delay). Nothing a native guest thread can still reach is
// destroyed at exit: threads that never reach a gate again keep running while the process ends.
#pragma once

#include <rex/ppc.h>

#include <cstdint>
#include <functional>
#include <memory>

#include <pthread.h>

namespace zq6rt::hooks {

// The shutdown step: stops the GPU threads and makes every native guest thread park for good at its
// next gate, delay, wait or thread creation. A second call does nothing.
void QuiesceNativeThreads();

namespace detail {

// True when the game's threads run natively; decided once per process (flag `threads`, replaced by a
// non-empty ZQ6_THREADS; "native" needs the native heaps and native objects).
bool NativeThreadsActive();

// The GPU's stop, which QuiesceNativeThreads runs before it wakes the native guest threads to park. The
// GPU glue, a floor above, registers it when the program loads; without one there is no GPU to stop.
void SetGpuStop(void (*stop)());

// Returns at once unless the caller is a native guest thread and the shutdown quiesce has begun; then
// the calling thread sleeps for good.
void ParkIfQuiescing();

// The body of a host-made guest thread: its own guest context and the guest memory base.
using GuestThreadBody = std::function<void(PPCContext& ctx, uint8_t* base)>;

// Starts a native guest thread named `name` (null: no name) with a guest stack of stack_size bytes, its
// own PCR, KTHREAD and TLS (process attributes from the creator's KTHREAD, the one at creator_pcr +
// 0x100), running body; on_exit (may be empty) runs on that thread once it has finished. entry is the
// start address recorded in the KTHREAD. False without a thread when the native heaps are off or the
// thread cannot be made.
bool StartGuestHostThread(uint8_t* base, uint32_t creator_pcr, uint32_t stack_size, const char* name,
                          uint32_t entry, GuestThreadBody body, std::function<void()> on_exit);

// The guest stack of the game's main thread: the executable's default stack size, read once with the
// caller's context as for ExCreateThread, or 1 MiB when the executable gives none.
uint32_t MainThreadStackSize(const PPCContext& ctx, uint8_t* base);

// A native handle on a thread object was closed: drops the reference the handle held.
void ThreadHandleClosed(uint32_t kthread);

// A native thread held by a wait: while the hold lasts, the thread's record, KTHREAD and blocks stay (and
// the KTHREAD is handed to no other thread), even when its handle closes or the thread ends meanwhile.
using ThreadHold = std::shared_ptr<const void>;
// Holds the registered native thread whose KTHREAD is at kthread; empty when there is none. Reads no
// guest memory, so it is safe on an address whose thread is already gone.
ThreadHold HoldThread(uint32_t kthread);

// The game was given the address of a thread object (ObReferenceObjectByHandle): while it holds it the
// thread's KTHREAD and PCR stay. False when kthread is no native thread's.
bool ThreadObjectReferenced(uint32_t kthread);
// The game let go of such an address (ObDereferenceObject): true when it was one counted above.
bool ThreadObjectDereferenced(uint32_t kthread);

// The six counters in order: threads created, threads exited, self-suspensions, suspensions of other
// threads, resumptions, delays.
void ThreadStats(uint64_t out[6]);

// A zeroed 32-byte guest object that is never freed; 0 when none is left (the object hooks carve it).
uint32_t GuestScratchAlloc(uint8_t* base);

namespace testing {
// Replaces the call that starts host threads (pthread_create's signature); null restores it.
using HostThreadStarter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void SetHostThreadStarter(HostThreadStarter starter);
// The guest stack request of ExCreateThread for a stack size argument and an image default (0 when the
// request cannot be had).
uint32_t StackRequest(uint32_t requested, uint32_t image_default);
}  // namespace testing

}  // namespace detail
}  // namespace zq6rt::hooks
