// The object exports: each reads its arguments, asks whether the handle or address is a native object and
// answers with zq6k::sync, or hands the call unchanged to the SDK runtime's export of the same name.
#include "kernel/hooks_objects.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/hooks_threads.h"
#include "kernel/mem/memory.h"
#include "kernel/objects_diag.h"
#include "kernel/sync/objects.h"
#include "kernel/thread/thread_records.h"
#include "os/guest_bytes.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"
#include "rt/host_services.h"

namespace zq6rt::hooks::detail {
namespace {

namespace sync = zq6k::sync;
using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;

// Object slots: 32 bytes, 128 to a record page of the 4 KiB heap (mem::Memory::AllocRecordPages).
constexpr uint32_t kSlotBytes = 32;
constexpr uint32_t kPageBytes = 4096;
constexpr int32_t kHandleCount = (kObjectHandleEnd - kObjectHandleFirst) / 4;

// A runtime read whose native event waits for the read's status to leave pending.
struct PendingCompletion {
  const uint8_t* status;  // host address of the status block's first word
  uint32_t event;
  uint8_t* base;
};

// What a handle names: an object in a slot, or a native thread's KTHREAD (whose blocks a wait holds).
struct HandleEntry {
  uint32_t object;
  bool thread;
};

// Never destroyed: guest threads may create, close and wait while the process exits.
struct ObjectTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, HandleEntry> handles;
  std::set<uint32_t> pages;                         // starts of the object pages
  uint32_t current_page = 0;
  uint32_t used = 0;  // bytes of the current page handed out
  int32_t next = 0;   // number of the next handle

  std::atomic<uint64_t> waits_forwarded{0}, handles_made{0}, reads_bridged{0}, mixed_waits{0};

  std::mutex pending_mutex;
  std::vector<PendingCompletion> pending;
  std::once_flag watcher;
  bool watching = false;  // the watcher runs (set once, under the watcher flag)
};

ObjectTable& Table() {
  static ObjectTable* const table = new ObjectTable;
  return *table;
}

void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

bool Select() {
  const char* environment = zq6os::SwitchText("ZQ6_OBJECTS");
  const std::string value =
      environment && *environment ? std::string(environment) : zq6rt::Host().GetSettings().objects;
  if (value != "native") return false;
  if (!zq6k::mem::GlobalMemory()) {
    std::fputs("OBJECTS native needs the native heaps (--heaps=native): staying with the runtime's\n", stderr);
    return false;
  }
  std::fputs("OBJECTS native: events, semaphores and their waits are answered by zq6k::sync\n", stderr);
  StartObjectsReport();
  return true;
}

// A handle for the object, or 0 once the range is used up.
uint32_t NewHandle(uint32_t object, bool thread = false) {
  ObjectTable& t = Table();
  uint32_t handle;
  {
    std::lock_guard lock(t.mutex);
    if (t.next >= kHandleCount) return 0;
    handle = kObjectHandleFirst + 4 * static_cast<uint32_t>(t.next++);
    t.handles[handle] = HandleEntry{object, thread};
  }
  Count(t.handles_made);
  return handle;
}

// The object of an open handle (0 when none); *thread (may be null) tells whether it is a thread's.
uint32_t ObjectOf(uint32_t handle, bool* thread = nullptr) {
  if (handle < kObjectHandleFirst || handle >= kObjectHandleEnd) return 0;
  ObjectTable& t = Table();
  std::lock_guard lock(t.mutex);
  const auto it = t.handles.find(handle);
  if (it == t.handles.end()) return 0;
  if (thread) *thread = it->second.thread;
  return it->second.object;
}

// A 32-byte slot of guest memory for the process's life; 0 when the heap gives no page.
uint32_t AllocObject() {
  zq6k::mem::Memory* memory = zq6k::mem::GlobalMemory();
  if (!memory) return 0;
  ObjectTable& t = Table();
  std::lock_guard lock(t.mutex);
  if (t.current_page && t.used <= kPageBytes - kSlotBytes) {
    const uint32_t slot = t.current_page + t.used;
    t.used += kSlotBytes;
    return slot;
  }
  const uint32_t page = memory->AllocRecordPages(kPageBytes);
  if (!page) return 0;
  t.pages.insert(page);
  t.current_page = page;
  t.used = kSlotBytes;
  return page;
}

bool InObjectPage(uint32_t address) {
  ObjectTable& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.pages.upper_bound(address);
  return it != t.pages.begin() && address - *std::prev(it) < kPageBytes;
}

// A native object at a guest address (null is none).
bool NativeAt(const uint8_t* base, uint32_t object) { return object != 0 && sync::IsNative(base, object); }

// A native object a wait names by address. A native thread is held for the wait, so that its KTHREAD
// stays while the wait re-reads it, though its handle closes or it ends and its last reference goes.
bool WaitableAt(const uint8_t* base, uint32_t object, ThreadHold* hold) {
  if (object == 0) return false;
  if (sync::DispatcherHeader::Type::Load(base + object) != sync::kThread) return sync::IsNative(base, object);
  *hold = HoldThread(object);
  return *hold != nullptr;
}

// The object a wait by handle names: a native handle's, or a native thread's KTHREAD by the value that
// a creation with flag 0x80 wrote as its handle (as NtSuspendThread and NtResumeThread take it). A
// thread is held for the wait. 0 when the handle is none of these (or a thread's handle closed just now).
uint32_t WaitableOfHandle(uint32_t handle, ThreadHold* hold) {
  bool thread = false;
  const uint32_t object = ObjectOf(handle, &thread);
  if (object && !thread) return object;
  const uint32_t kthread = object ? object : handle;
  *hold = HoldThread(kthread);
  return *hold ? kthread : 0;
}

void Store32(uint8_t* base, uint32_t address, uint32_t value) { StoreBE<uint32_t>(base + address, value); }

uint32_t Pcr(const PPCContext& ctx) { return ctx.r13.u32; }

// The runtime finishes the read from a thread of its own; its status word is the signal.
bool ReadCompleted(const uint8_t* status) {
  const uint32_t word =
      std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(status)).load(std::memory_order_acquire);
  return zq6k::mem::ByteSwap(word) != zq6k::status::kPending;
}

void SleepAWhile() {
  timespec rest{0, 200'000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// Sets the events of the reads that left pending; forever, every 200 microseconds.
[[noreturn]] void WatchCompletions() {
  // Named for itself: started from a game thread, it would carry that thread's name.
  zq6os::SetCurrentThreadName("zq6-io-watch");
  ObjectTable& t = Table();
  std::vector<PendingCompletion> batch, kept;
  for (;;) {
    SleepAWhile();
    {
      std::lock_guard lock(t.pending_mutex);
      batch.swap(t.pending);
    }
    for (const PendingCompletion& p : batch) {
      if (ReadCompleted(p.status)) {
        sync::EventSet(p.base, p.event);
      } else {
        kept.push_back(p);
      }
    }
    batch.clear();
    if (!kept.empty()) {
      std::lock_guard lock(t.pending_mutex);
      t.pending.insert(t.pending.end(), kept.begin(), kept.end());
      kept.clear();
    }
  }
}

// Every native wait: parks once shutdown has begun, records the ring entries, and waits (logging it once
// when the slow-wait log is on and the wait outlasts its threshold, while it keeps waiting).
uint32_t WaitLogged(PPCContext& ctx, uint8_t* base, const uint32_t* objects, uint32_t count, bool wait_all,
                    uint64_t timeout, const char* export_name) {
  ParkIfQuiescing();
  const bool ring = RingOn();
  if (ring) {
    const char* name = export_name[0] == 'N' ? "NtWait" : "KeWait";
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 3); ++i) {
      RingRecord(base, Pcr(ctx), name, objects[i], sync::ReadSignalState(base, objects[i]), timeout);
    }
  }
  const uint64_t slice = SlowWaitSlice();
  if (slice == 0) {
    const uint32_t status = sync::Wait(base, objects, count, wait_all, timeout);
    if (ring) RingRecord(base, Pcr(ctx), "waitDone", objects[0], sync::ReadSignalState(base, objects[0]), status);
    return status;
  }
  const sync::WaitAlarm slow{slice, [&] {
    const uint32_t lr = static_cast<uint32_t>(ctx.lr);
    std::fputs(SlowWaitLine(base, export_name, Pcr(ctx), lr, objects, count).c_str(), stderr);
  }};
  return sync::Wait(base, objects, count, wait_all, timeout, &slow);
}

}  // namespace

bool NativeObjectsActive() {
  static const bool native = Select();
  return native;
}

uint32_t ObjectHandleCreate(uint32_t kthread) { return NewHandle(kthread, true); }

uint32_t ObjectOfHandle(uint32_t handle) { return NativeObjectsActive() ? ObjectOf(handle) : 0; }

bool NativeObjectClose(uint32_t handle, uint32_t* status) {
  if (!NativeObjectsActive() || (handle >> 24) != (kObjectHandleFirst >> 24)) return false;
  HandleEntry entry{0, false};
  {
    ObjectTable& t = Table();
    std::lock_guard lock(t.mutex);
    const auto it = t.handles.find(handle);
    if (it != t.handles.end()) {
      entry = it->second;
      t.handles.erase(it);
    }
  }
  if (status) *status = entry.object ? 0 : zq6k::status::kInvalidHandle;
  if (entry.thread) ThreadHandleClosed(entry.object);
  return true;
}

bool NativeEventSetByHandle(uint8_t* base, uint32_t handle) {
  const uint32_t object = ObjectOfHandle(handle);
  if (!object) return false;
  sync::EventSet(base, object);
  return true;
}

bool NativeEventHandle(uint32_t handle) { return ObjectOfHandle(handle) != 0; }

void WatchIoCompletion(uint8_t* base, uint32_t status_block, uint32_t event_handle) {
  ObjectTable& t = Table();
  Count(t.reads_bridged);
  const uint32_t event = ObjectOfHandle(event_handle);
  if (!event || !status_block) return;
  std::call_once(t.watcher, [&t] {
    t.watching = zq6os::DetachOptionalThread("OBJECTS I/O-completion watcher", WatchCompletions);
  });
  if (!t.watching) {
    // No watcher: the read is waited for on the reading thread, which then finds it done.
    while (!ReadCompleted(base + status_block)) SleepAWhile();
    sync::EventSet(base, event);
    return;
  }
  std::lock_guard lock(t.pending_mutex);
  t.pending.push_back(PendingCompletion{base + status_block, event, base});
}

uint32_t GuestScratchAlloc(uint8_t* base) {
  const uint32_t slot = AllocObject();
  if (slot) std::memset(base + slot, 0, kSlotBytes);
  return slot;
}

ObjectTableCounters ObjectTableStats() {
  ObjectTable& t = Table();
  auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {load(t.handles_made), load(t.waits_forwarded), load(t.mixed_waits), load(t.reads_bridged)};
}

namespace testing {
void SetNextObjectHandleNumber(int32_t n) {
  ObjectTable& t = Table();
  std::lock_guard lock(t.mutex);
  t.next = n;
}
}  // namespace testing

}  // namespace zq6rt::hooks::detail

namespace {

using zq6rt::GuestAddr;
using zq6rt::HookArgs;
using zq6rt::SetResult;
using namespace zq6rt::hooks::detail;
namespace sync = zq6k::sync;

bool Native() { return NativeObjectsActive(); }

// A wait the runtime answers although objects are native.
void CountForwardedWait() {
  if (Native()) Table().waits_forwarded.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void __wrap___imp__NtCreateEvent(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtCreateEvent");
  if (!Native()) return __imp__NtCreateEvent(ctx, base);
  auto [handle_out, attributes, type, state] = HookArgs<GuestAddr, GuestAddr, uint32_t, uint32_t>(ctx);
  const uint32_t object = AllocObject();
  if (!object) return SetResult(ctx, zq6k::status::kNoMemory);
  sync::InitEvent(base, object, type ? sync::kSynchronizationEvent : sync::kNotificationEvent, state != 0);
  if (handle_out) {
    const uint32_t handle = NewHandle(object);
    if (!handle) return SetResult(ctx, zq6k::status::kNoMemory);
    Store32(base, handle_out, handle);
  }
  SetResult(ctx, zq6k::status::kSuccess);
}

extern "C" void __wrap___imp__NtCreateSemaphore(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtCreateSemaphore");
  if (!Native()) return __imp__NtCreateSemaphore(ctx, base);
  auto [handle_out, attributes, count, limit] = HookArgs<GuestAddr, GuestAddr, int32_t, int32_t>(ctx);
  const uint32_t object = AllocObject();
  if (!object) return SetResult(ctx, zq6k::status::kNoMemory);
  sync::InitSemaphore(base, object, count, limit);
  if (handle_out) {
    const uint32_t handle = NewHandle(object);
    if (!handle) return SetResult(ctx, zq6k::status::kNoMemory);
    Store32(base, handle_out, handle);
  }
  SetResult(ctx, zq6k::status::kSuccess);
}

extern "C" void __wrap___imp__NtSetEvent(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtSetEvent");
  auto [handle, previous_out] = HookArgs<uint32_t, GuestAddr>(ctx);
  const uint32_t object = Native() ? ObjectOf(handle) : 0;
  if (!object) return __imp__NtSetEvent(ctx, base);
  const int32_t previous = sync::EventSet(base, object);
  if (previous_out) Store32(base, previous_out, static_cast<uint32_t>(previous));
  RingRecord(base, Pcr(ctx), "NtSetEvent", object, previous, 0);
  SetResult(ctx, zq6k::status::kSuccess);
}

extern "C" void __wrap___imp__NtClearEvent(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtClearEvent");
  auto [handle] = HookArgs<uint32_t>(ctx);
  const uint32_t object = Native() ? ObjectOf(handle) : 0;
  if (!object) return __imp__NtClearEvent(ctx, base);
  const int32_t previous = sync::EventReset(base, object);
  RingRecord(base, Pcr(ctx), "NtClearEvt", object, previous, 0);
  SetResult(ctx, zq6k::status::kSuccess);
}

extern "C" void __wrap___imp__NtReleaseSemaphore(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtReleaseSemaphore");
  auto [handle, count, previous_out] = HookArgs<uint32_t, int32_t, GuestAddr>(ctx);
  const uint32_t object = Native() ? ObjectOf(handle) : 0;
  if (!object) return __imp__NtReleaseSemaphore(ctx, base);
  int32_t previous = 0;
  const uint32_t status = sync::SemaphoreRelease(base, object, count, &previous);
  if (previous_out) Store32(base, previous_out, static_cast<uint32_t>(previous));
  RingRecord(base, Pcr(ctx), "NtRelSem", object, previous, static_cast<uint32_t>(count));
  SetResult(ctx, status);
}

extern "C" void __wrap___imp__NtWaitForSingleObjectEx(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtWaitForSingleObjectEx");
  auto [handle, mode, alertable, timeout] = HookArgs<uint32_t, uint32_t, uint32_t, GuestAddr>(ctx);
  ThreadHold hold;
  const uint32_t object = Native() ? WaitableOfHandle(handle, &hold) : 0;
  if (!object) {
    CountForwardedWait();
    return __imp__NtWaitForSingleObjectEx(ctx, base);
  }
  SetResult(ctx, WaitLogged(ctx, base, &object, 1, false, sync::TimeoutFromGuest(base, timeout),
                            "NtWaitForSingleObjectEx"));
}

extern "C" void __wrap___imp__KeSetEvent(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeSetEvent");
  auto [object] = HookArgs<GuestAddr>(ctx);
  if (!Native() || !NativeAt(base, object)) return __imp__KeSetEvent(ctx, base);
  const int32_t previous = sync::EventSet(base, object);
  RingRecord(base, Pcr(ctx), "KeSetEvent", object, previous, 0);
  SetResult(ctx, previous);
}

extern "C" void __wrap___imp__KeResetEvent(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeResetEvent");
  auto [object] = HookArgs<GuestAddr>(ctx);
  if (!Native() || !NativeAt(base, object)) return __imp__KeResetEvent(ctx, base);
  const int32_t previous = sync::EventReset(base, object);
  RingRecord(base, Pcr(ctx), "KeResetEvt", object, previous, 0);
  SetResult(ctx, previous);
}

extern "C" void __wrap___imp__KeReleaseSemaphore(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeReleaseSemaphore");
  auto [object, increment, count] = HookArgs<GuestAddr, uint32_t, int32_t>(ctx);
  if (!Native() || !NativeAt(base, object)) return __imp__KeReleaseSemaphore(ctx, base);
  int32_t previous = 0;
  sync::SemaphoreRelease(base, object, count, &previous);  // past the limit: nothing changes
  RingRecord(base, Pcr(ctx), "KeRelSem", object, previous, static_cast<uint32_t>(count));
  SetResult(ctx, previous);
}

extern "C" void __wrap___imp__KeInitializeSemaphore(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeInitializeSemaphore");
  auto [object, count, limit] = HookArgs<GuestAddr, int32_t, int32_t>(ctx);
  if (!Native() || !object) return __imp__KeInitializeSemaphore(ctx, base);
  sync::InitSemaphore(base, object, count, limit);
}

extern "C" void __wrap___imp__KeWaitForSingleObject(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeWaitForSingleObject");
  auto [object, reason, mode, alertable, timeout] =
      HookArgs<GuestAddr, uint32_t, uint32_t, uint32_t, GuestAddr>(ctx);
  ThreadHold hold;
  if (!Native() || !WaitableAt(base, object, &hold)) {
    CountForwardedWait();
    return __imp__KeWaitForSingleObject(ctx, base);
  }
  SetResult(ctx, WaitLogged(ctx, base, &object, 1, false, sync::TimeoutFromGuest(base, timeout),
                            "KeWaitForSingleObject"));
}

extern "C" void __wrap___imp__KeWaitForMultipleObjects(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeWaitForMultipleObjects");
  constexpr uint32_t kMaxObjects = 64;
  auto [count, array, wait_type, reason, mode, alertable, timeout] =
      HookArgs<uint32_t, GuestAddr, uint32_t, uint32_t, uint32_t, uint32_t, GuestAddr>(ctx);
  if (!Native()) return __imp__KeWaitForMultipleObjects(ctx, base);
  uint32_t objects[kMaxObjects];
  ThreadHold holds[kMaxObjects];
  bool all_native = count >= 1 && count <= kMaxObjects && array != 0;
  bool any_native = false;
  if (all_native) {
    for (uint32_t i = 0; i < count; ++i) {
      objects[i] = LoadBE<uint32_t>(base + array + 4 * i);
      const bool native = WaitableAt(base, objects[i], &holds[i]);
      all_native = all_native && native;
      any_native = any_native || native;
    }
  }
  if (!all_native) {
    ObjectTable& t = Table();
    Count(t.waits_forwarded);
    if (any_native) {
      Count(t.mixed_waits);
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        std::fprintf(stderr,
                     "OBJECTS WARNING: KeWaitForMultipleObjects mixes native objects with others (count %u); "
                     "forwarded to the runtime\n",
                     count);
      }
    }
    return __imp__KeWaitForMultipleObjects(ctx, base);
  }
  SetResult(ctx, WaitLogged(ctx, base, objects, count, wait_type == 0, sync::TimeoutFromGuest(base, timeout),
                            "KeWaitForMultipleObjects"));
}

extern "C" void __wrap___imp__ObReferenceObjectByHandle(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "ObReferenceObjectByHandle");
  constexpr uint32_t kCurrentThread = 0xFFFFFFFE;
  auto [handle, type, object_out] = HookArgs<uint32_t, uint32_t, GuestAddr>(ctx);
  if (!Native()) return __imp__ObReferenceObjectByHandle(ctx, base);
  uint32_t object = ObjectOf(handle);
  if (!object && handle == kCurrentThread) {
    const uint32_t kthread = zq6k::thread::Pcr::CurrentThread::Load(base + Pcr(ctx));
    if (kthread && sync::IsRegisteredThread(kthread)) object = kthread;
  }
  if (!object) return __imp__ObReferenceObjectByHandle(ctx, base);
  if (object_out) {
    // A native thread's blocks stay while the game holds its address (it may wait on it after closing
    // the handle and after the thread ended), until the matching ObDereferenceObject.
    ThreadObjectReferenced(object);
    Store32(base, object_out, object);
  }
  SetResult(ctx, zq6k::status::kSuccess);
}

// Objects have no reference counts here: a dereference of an object slot does nothing; one of a native
// thread's object lets its blocks go.
extern "C" void __wrap___imp__ObDereferenceObject(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "ObDereferenceObject");
  auto [object] = HookArgs<GuestAddr>(ctx);
  if (Native() && ThreadObjectDereferenced(object)) return;
  if (!Native() || !InObjectPage(object)) return __imp__ObDereferenceObject(ctx, base);
}
