// The runtime's guest threads: the console's per-thread blocks in guest memory, host threads that run
// guest code on them, the thread exports, and the handles the runtime hands out.
//
// Blocks of a guest thread, in committed read-write blocks of the runtime's heaps (big-endian):
//   PCR      +0x000 TLS block, +0x018 IRQL, +0x100 the thread's KTHREAD
//   KTHREAD  +0x000 type 6, +0x004 signal state, +0x068 TLS slot array, +0x073 process type,
//            +0x084 process record, +0x0B0 critical-region count, +0x0BC suspend count,
//            +0x0BE terminated, +0x0BF processor, +0x140 exit status, +0x14C thread id,
//            +0x150 start address, +0x16C creation flags
//   TLS      the image's static TLS data, then one 32-bit slot per TLS slot of the image
// One process record per guest memory, whose TLS bitmap at +0x30 (eight words) marks the image's slots
// free (bit set = free; slot n is bit 31 - n % 32 of word n / 32).
//
// Nothing a guest thread may still touch is ever freed: the blocks, the handle table and the wait state
// outlive the runtime, as guest threads other than the main one run on while the process exits.
#pragma once

#include <rex/ppc.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "kernel_exports.h"

namespace rex::memory {
class Memory;
}

namespace rex::kernel {

// What the loaded image asks of its threads.
struct ThreadDefaults {
  uint32_t stack_size = 0;
  uint32_t tls_slot_count = 0;
  uint32_t tls_data_size = 0;
};
void SetThreadDefaults(const ThreadDefaults& defaults);
// Called as a guest memory goes: its process record goes with it.
void ForgetProcessRecord(const memory::Memory* memory);
// Whether a guest thread of the runtime still runs its body (one the game left waiting for ever, at exit).
bool GuestThreadsRunning();

struct GuestThreadBlocks {
  uint32_t stack_top = 0;  // r1
  uint32_t pcr = 0;        // r13
  uint32_t kthread = 0;
  uint32_t thread_id = 0;
};

// Lays out a new guest thread's stack, PCR, KTHREAD and TLS block; false when guest memory is full.
bool CreateGuestThreadBlocks(memory::Memory& memory, uint32_t stack_size, uint32_t start_address,
                             uint32_t creation_flags, GuestThreadBlocks* out);

// Runs body as the guest thread of the blocks on the calling host thread (its context bound as the
// thread's state), then ends the thread with body's exit code, or with the code ExTerminateThread gave.
void RunGuestThread(memory::Memory* memory, const GuestThreadBlocks& blocks,
                    const std::function<uint32_t(PPCContext&, uint8_t*)>& body);

// Copies the executable's header (the file's bytes before its image bytes) into guest memory and makes
// the module record XexGetModuleHandle hands out (+0x58: the header's guest address).
bool PlaceModuleHeader(memory::Memory& memory, std::span<const uint8_t> header);

// A new handle of the runtime: 0xF8000000 + 4n, counting up, never reused, so never one of the host's.
uint32_t NewHandle();

// A new handle for a dispatcher object of the runtime (its guest address); NtClose forgets it.
uint32_t AddObjectHandle(uint32_t object);
// The object of an open handle of the runtime (events, semaphores, threads); 0 for any other handle.
uint32_t RuntimeObjectOf(uint32_t handle);

// The lock of the runtime's dispatcher objects: every change of their signal states is made under it and
// followed by a broadcast. Never destroyed.
struct RuntimeWaits {
  std::mutex mutex;
  std::condition_variable changed;
};
RuntimeWaits& Waits();

// Waits for one (wait_all: all) of count dispatcher objects at guest addresses (events, semaphores,
// threads; big-endian headers) until signalled, taking them as the console does; timeout_address is the
// guest's 64-bit timeout (0: infinite). Objects the runtime did not make (the game's own, the host's)
// change under locks it does not know, so a waiting thread looks again at least every millisecond.
// Returns the index of the object that satisfied a wait-any (0 for a wait-all), or 0x102.
uint32_t WaitForObjects(uint8_t* base, const uint32_t* objects, uint32_t count, bool wait_all,
                        uint32_t timeout_address);
inline uint32_t WaitForObject(uint8_t* base, uint32_t object, uint32_t timeout_address) {
  return WaitForObjects(base, &object, 1, false, timeout_address);
}

// The thread family (creation, suspended or not, termination, suspension and resumption, affinity,
// priority, delays, the process type, critical regions, TLS slots), the executable's module handle and
// header fields, KeWaitForSingleObject, NtWaitForSingleObjectEx and NtClose for thread handles.
std::span<const ExportAnswer> ThreadExportAnswers();
// The IRQL, spin-lock, critical-section and TLS exports.
std::span<const ExportAnswer> SyncExportAnswers();
// Events, semaphores, the multiple-object wait and the object references.
std::span<const ExportAnswer> ObjectExportAnswers();

}  // namespace rex::kernel
