// The runtime's events, semaphores and object references, with the console's results. Objects made by
// handle live in guest memory (32-byte slots of committed pages, never freed) with big-endian dispatcher
// headers, so ObReferenceObjectByHandle can hand out their address; the by-address exports work as well
// on headers the game lays out itself. Every signal-state change happens under the runtime's wait lock
// and is followed by its broadcast. Without a running runtime the exports touch no guest memory.
#include <rex/memory.h>
#include <rex/system/kernel_state.h>

#include <cstring>
#include <mutex>

#include "guest_be.h"
#include "guest_threads.h"
#include "zq6_lists.h"

namespace rex::kernel {
namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusSemaphoreLimitExceeded = 0xC0000047;
constexpr uint32_t kCurrentThreadHandle = 0xFFFFFFFE;
constexpr uint32_t kMaxWaitObjects = 64;
constexpr uint32_t kPageReadWrite = 0x04;

using guest::Load32;
using guest::Store32;

memory::Memory* RuntimeMemory() {
  system::KernelState* kernel = system::kernel_state();
  return kernel ? kernel->memory() : nullptr;
}

// A zeroed 32-byte slot for an object made by handle; 0 when guest memory is full.
uint32_t AllocSlot(memory::Memory& memory) {
  static std::mutex mutex;
  static uint32_t page = 0, used = 4096;
  std::lock_guard lock(mutex);
  if (used == 4096) {
    memory::Heap& heap = memory.virtual_heap_4k();
    uint32_t address = 0;
    if (!heap.Alloc(4096, 4096, false, &address)) return 0;
    heap.SetState(address, kPageReadWrite, true);
    page = address;
    used = 0;
  }
  const uint32_t slot = page + used;
  used += 32;
  std::memset(memory.virtual_membase() + slot, 0, 32);
  return slot;
}

// Changes an object's state under the wait lock; wakes the waiters when it may have become signalled.
// Returns the state before.
template <typename Change>
int32_t ChangeState(uint8_t* base, uint32_t object, Change change) {
  RuntimeWaits& w = Waits();
  int32_t before;
  bool wake;
  {
    std::lock_guard lock(w.mutex);
    before = static_cast<int32_t>(Load32(base, object + 4));
    const int32_t after = change(before);
    Store32(base, object + 4, static_cast<uint32_t>(after));
    wake = after != before;
  }
  if (wake) w.changed.notify_all();
  return before;
}

void LayOutEvent(uint8_t* base, uint32_t object, uint8_t type, bool set) {
  std::lock_guard lock(Waits().mutex);
  std::memset(base + object, 0, 16);
  base[object] = type;
  base[object + 2] = 4;
  Store32(base, object + 4, set ? 1 : 0);
}

void LayOutSemaphore(uint8_t* base, uint32_t object, int32_t count, int32_t limit) {
  std::lock_guard lock(Waits().mutex);
  std::memset(base + object, 0, 20);
  base[object] = 5;
  base[object + 2] = 5;
  Store32(base, object + 4, static_cast<uint32_t>(count));
  Store32(base, object + 16, static_cast<uint32_t>(limit));
}

// Adds n to a semaphore's count unless that passes its limit (or n is negative); the count before goes
// to *previous either way.
uint32_t Release(uint8_t* base, uint32_t semaphore, int32_t n, int32_t* previous) {
  uint32_t status = kStatusSuccess;
  ChangeState(base, semaphore, [&](int32_t count) {
    *previous = count;
    const int32_t limit = static_cast<int32_t>(Load32(base, semaphore + 16));
    if (n < 0 || int64_t{count} + n > limit) {
      status = kStatusSemaphoreLimitExceeded;
      return count;
    }
    return count + n;
  });
  return status;
}

// NtCreateEvent (handle out, attributes, type, initial state) and NtCreateSemaphore (handle out,
// attributes, count, limit): r3 may be 0, then the object is made and no handle stored.
void NtCreateEvent(PPCContext& ctx, uint8_t* base) {
  memory::Memory* memory = RuntimeMemory();
  if (!memory) return void(ctx.r3.u64 = kStatusInvalidParameter);
  const uint32_t handle_out = ctx.r3.u32;
  const uint32_t object = AllocSlot(*memory);
  if (!object) return void(ctx.r3.u64 = kStatusNoMemory);
  LayOutEvent(base, object, ctx.r5.u32 ? 1 : 0, ctx.r6.u32 != 0);
  if (handle_out) Store32(base, handle_out, AddObjectHandle(object));
  ctx.r3.u64 = kStatusSuccess;
}

void NtCreateSemaphore(PPCContext& ctx, uint8_t* base) {
  memory::Memory* memory = RuntimeMemory();
  if (!memory) return void(ctx.r3.u64 = kStatusInvalidParameter);
  const uint32_t handle_out = ctx.r3.u32;
  const uint32_t object = AllocSlot(*memory);
  if (!object) return void(ctx.r3.u64 = kStatusNoMemory);
  LayOutSemaphore(base, object, ctx.r5.s32, ctx.r6.s32);
  if (handle_out) Store32(base, handle_out, AddObjectHandle(object));
  ctx.r3.u64 = kStatusSuccess;
}

// An event or semaphore handle of the runtime (not a thread's).
uint32_t ObjectOf(uint32_t handle, uint8_t* base) {
  const uint32_t object = RuntimeMemory() ? RuntimeObjectOf(handle) : 0;
  return object && base[object] != 6 ? object : 0;
}

void NtSetEvent(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = ObjectOf(ctx.r3.u32, base), previous_out = ctx.r4.u32;
  if (!object) return void(ctx.r3.u64 = kStatusInvalidHandle);
  const int32_t previous = ChangeState(base, object, [](int32_t) { return 1; });
  if (previous_out) Store32(base, previous_out, static_cast<uint32_t>(previous));
  ctx.r3.u64 = kStatusSuccess;
}

void NtClearEvent(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = ObjectOf(ctx.r3.u32, base);
  if (!object) return void(ctx.r3.u64 = kStatusInvalidHandle);
  ChangeState(base, object, [](int32_t) { return 0; });
  ctx.r3.u64 = kStatusSuccess;
}

// (handle, count, previous count out): the previous count is stored also when the release fails.
void NtReleaseSemaphore(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = ObjectOf(ctx.r3.u32, base), previous_out = ctx.r5.u32;
  if (!object) return void(ctx.r3.u64 = kStatusInvalidHandle);
  int32_t previous = 0;
  const uint32_t status = Release(base, object, ctx.r4.s32, &previous);
  if (previous_out) Store32(base, previous_out, static_cast<uint32_t>(previous));
  ctx.r3.u64 = status;
}

// By address, over any header (the runtime's, the game's own): the state or count before.
void KeSetEvent(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = ctx.r3.u32;
  if (!object || !RuntimeMemory()) return void(ctx.r3.u64 = 0);
  ctx.r3.u64 = static_cast<uint32_t>(ChangeState(base, object, [](int32_t) { return 1; }));
}

void KeResetEvent(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = ctx.r3.u32;
  if (!object || !RuntimeMemory()) return void(ctx.r3.u64 = 0);
  ctx.r3.u64 = static_cast<uint32_t>(ChangeState(base, object, [](int32_t) { return 0; }));
}

// (semaphore, priority increment, count, wait): a release past the limit changes nothing.
void KeReleaseSemaphore(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = ctx.r3.u32;
  if (!object || !RuntimeMemory()) return void(ctx.r3.u64 = 0);
  int32_t previous = 0;
  Release(base, object, ctx.r5.s32, &previous);
  ctx.r3.u64 = static_cast<uint32_t>(previous);
}

void KeInitializeSemaphore(PPCContext& ctx, uint8_t* base) {
  if (ctx.r3.u32 && RuntimeMemory()) LayOutSemaphore(base, ctx.r3.u32, ctx.r4.s32, ctx.r5.s32);
}

// (count, array of object addresses, wait type: 0 all / 1 any, reason, mode, alertable, timeout).
void KeWaitForMultipleObjects(PPCContext& ctx, uint8_t* base) {
  const uint32_t count = ctx.r3.u32, array = ctx.r4.u32;
  if (!RuntimeMemory() || count == 0 || count > kMaxWaitObjects || array == 0) {
    return void(ctx.r3.u64 = kStatusInvalidParameter);
  }
  uint32_t objects[kMaxWaitObjects];
  for (uint32_t i = 0; i < count; ++i) {
    objects[i] = Load32(base, array + 4 * i);
    if (!objects[i]) return void(ctx.r3.u64 = kStatusInvalidParameter);
  }
  ctx.r3.u64 = WaitForObjects(base, objects, count, ctx.r5.u32 == 0, ctx.r9.u32);
}

// (handle, object type, object out): the runtime's handles, and the calling thread's own (its KTHREAD).
void ObReferenceObjectByHandle(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32, object_out = ctx.r5.u32;
  if (!RuntimeMemory()) return void(ctx.r3.u64 = kStatusInvalidHandle);
  const uint32_t object = handle == kCurrentThreadHandle ? Load32(base, ctx.r13.u32 + 0x100) : RuntimeObjectOf(handle);
  if (!object) return void(ctx.r3.u64 = kStatusInvalidHandle);
  if (object_out) Store32(base, object_out, object);
  ctx.r3.u64 = kStatusSuccess;
}

// Objects are never freed here: a dereference has nothing to do.
void ObDereferenceObject(PPCContext&, uint8_t*) {}

}  // namespace

std::span<const ExportAnswer> ObjectExportAnswers() {
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_NtCreateEvent, &NtCreateEvent},
      {zq6lists::kImp_NtCreateSemaphore, &NtCreateSemaphore},
      {zq6lists::kImp_NtSetEvent, &NtSetEvent},
      {zq6lists::kImp_NtClearEvent, &NtClearEvent},
      {zq6lists::kImp_NtReleaseSemaphore, &NtReleaseSemaphore},
      {zq6lists::kImp_KeSetEvent, &KeSetEvent},
      {zq6lists::kImp_KeResetEvent, &KeResetEvent},
      {zq6lists::kImp_KeReleaseSemaphore, &KeReleaseSemaphore},
      {zq6lists::kImp_KeInitializeSemaphore, &KeInitializeSemaphore},
      {zq6lists::kImp_KeWaitForMultipleObjects, &KeWaitForMultipleObjects},
      {zq6lists::kImp_ObReferenceObjectByHandle, &ObReferenceObjectByHandle},
      {zq6lists::kImp_ObDereferenceObject, &ObDereferenceObject},
  };
  return kAnswers;
}

}  // namespace rex::kernel
