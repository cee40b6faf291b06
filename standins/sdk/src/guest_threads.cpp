#include "guest_threads.h"

#include <rex/memory.h>
#include <rex/runtime/function_table.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "file_exports.h"
#include "zq6_lists.h"

namespace rex::kernel {
namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusTimeout = 0x102;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;

constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kMinimumStack = 64 * 1024;
constexpr uint32_t kPcrBytes = 0x2D8;
constexpr uint32_t kKThreadBytes = 0xAB0;
constexpr uint32_t kProcessBytes = 0x60;
constexpr uint8_t kTitleProcess = 1;

// Offsets the runtime lays out (the console's).
constexpr uint32_t kPcrTlsBlock = 0x000, kPcrIrql = 0x018, kPcrCurrentThread = 0x100;
constexpr uint32_t kThreadType = 0x000, kThreadSignalState = 0x004, kThreadTlsSlots = 0x068,
                   kThreadProcessType = 0x073, kThreadProcess = 0x084, kThreadTerminated = 0x0BE,
                   kThreadSuspendCount = 0x0BC, kThreadExitStatus = 0x140, kThreadId = 0x14C,
                   kThreadStartAddress = 0x150, kThreadCreationFlags = 0x16C;
constexpr uint32_t kProcessTlsBitmap = 0x30;

void Store32(uint8_t* base, uint32_t address, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(base + address, &value, 4);
}
int64_t Load64(const uint8_t* base, uint32_t address) {
  uint64_t v;
  std::memcpy(&v, base + address, 8);
  return static_cast<int64_t>(__builtin_bswap64(v));
}

std::mutex g_defaults_mutex;
ThreadDefaults g_defaults;

ThreadDefaults Defaults() {
  std::lock_guard lock(g_defaults_mutex);
  return g_defaults;
}

std::atomic<uint32_t> g_next_thread_id{1};
std::atomic<uint32_t> g_next_handle{0};

// A committed read-write block for the runtime's own use; 0 when there is no room.
uint32_t AllocBlock(memory::Heap& heap, uint32_t size, uint32_t alignment) {
  uint32_t address = 0;
  if (!heap.Alloc(size, alignment, false, &address)) return 0;
  heap.SetState(address, kPageReadWrite, true);
  return address;
}

// The process record of a guest memory, made with its first thread.
uint32_t ProcessRecord(memory::Memory& memory, const ThreadDefaults& defaults) {
  static std::mutex mutex;
  static memory::Memory* made_for = nullptr;
  static uint32_t record = 0;
  std::lock_guard lock(mutex);
  if (made_for == &memory && record) return record;
  record = AllocBlock(memory.virtual_heap_4k(), kProcessBytes, 0x1000);
  made_for = &memory;
  if (!record) return 0;
  uint8_t* base = memory.virtual_membase();
  std::memset(base + record, 0, kProcessBytes);
  for (uint32_t word = 0; word < 8; ++word) {
    uint32_t bits = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if (word * 32 + bit < defaults.tls_slot_count) bits |= 0x80000000u >> bit;
    }
    Store32(base, record + kProcessTlsBitmap + 4 * word, bits);
  }
  return record;
}

// Threads ended with ExTerminateThread unwind to their start with this.
struct ThreadTerminated {
  uint32_t exit_code;
};
// Set while the calling host thread runs a guest thread's body (RunGuestThread catches the above).
thread_local bool tl_running_guest_thread = false;

// The runtime's guest memory; null without a running runtime, when the exports touch no guest memory.
memory::Memory* RuntimeMemory() {
  system::KernelState* kernel = system::kernel_state();
  return kernel ? kernel->memory() : nullptr;
}

RuntimeWaits& W() { return Waits(); }

// Handles: handle -> the object (a thread's KTHREAD) and, for a thread, the thread, kept while the handle
// is open.
struct ObjectHandle {
  uint32_t object;
  system::object_ref<system::XThread> thread;
};
struct Handles {
  std::mutex mutex;
  std::unordered_map<uint32_t, ObjectHandle> objects;
};
Handles& H() {
  static Handles* const handles = new Handles;
  return *handles;
}

void EndThread(uint8_t* base, uint32_t kthread, uint32_t exit_code) {
  RuntimeWaits& w = W();
  {
    std::lock_guard lock(w.mutex);
    Store32(base, kthread + kThreadExitStatus, exit_code);
    base[kthread + kThreadTerminated] = 1;
    Store32(base, kthread + kThreadSignalState, 1);
  }
  w.changed.notify_all();
}

// A signal state, which headers the runtime did not make change under locks of others: read and written
// as one word.
int32_t LoadState(const uint8_t* base, uint32_t object) {
  const uint32_t word = std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(base + object + 4))
                            .load(std::memory_order_acquire);
  return static_cast<int32_t>(__builtin_bswap32(word));
}
void StoreState(uint8_t* base, uint32_t object, int32_t state) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + object + 4))
      .store(__builtin_bswap32(static_cast<uint32_t>(state)), std::memory_order_release);
}

// With the wait lock held: whether the object is signalled, and taking it.
bool Signalled(const uint8_t* base, uint32_t object) {
  const int32_t state = LoadState(base, object);
  return base[object] == 5 ? state > 0 : state != 0;  // a semaphore's count, any other state
}
void Take(uint8_t* base, uint32_t object) {
  const uint8_t type = base[object];
  if (type == 5) StoreState(base, object, LoadState(base, object) - 1);  // semaphore
  if (type == 1) StoreState(base, object, 0);                           // synchronisation event
}

// With the wait lock held: the status of a satisfied wait, or ~0u.
uint32_t TrySatisfy(uint8_t* base, const uint32_t* objects, uint32_t count, bool wait_all) {
  if (wait_all) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!Signalled(base, objects[i])) return ~0u;
    }
    for (uint32_t i = 0; i < count; ++i) Take(base, objects[i]);
    return kStatusSuccess;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (Signalled(base, objects[i])) {
      Take(base, objects[i]);
      return i;
    }
  }
  return ~0u;
}

// The guest's 64-bit timeout as a point of the steady clock; none for infinite. Deadlines beyond a
// century count as infinite.
bool Deadline(const uint8_t* base, uint32_t timeout_address, std::chrono::steady_clock::time_point* out) {
  using namespace std::chrono;
  if (!timeout_address) return false;
  const int64_t value = Load64(base, timeout_address);
  constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600 * 10000000;
  uint64_t ticks;  // 100 ns units from now
  if (value <= 0) {
    ticks = 0 - static_cast<uint64_t>(value);
  } else {
    const int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 +
                        116444736000000000;
    ticks = value > now ? uint64_t(value - now) : 0;
  }
  if (ticks > kCentury) return false;
  *out = steady_clock::now() + nanoseconds(ticks * 100);
  return true;
}

void ExCreateThread(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle_out = ctx.r3.u32, stack_size = ctx.r4.u32, id_out = ctx.r5.u32;
  const uint32_t wrapper = ctx.r6.u32, entry = ctx.r7.u32, context = ctx.r8.u32, flags = ctx.r9.u32;
  system::KernelState* kernel = system::kernel_state();
  memory::Memory* memory = RuntimeMemory();
  PPCFunc* start = runtime::ResolveIndirectFunction(wrapper ? wrapper : entry);
  if (!memory || !start) {
    ctx.r3.u64 = kStatusInvalidParameter;
    return;
  }
  GuestThreadBlocks blocks;
  if (!CreateGuestThreadBlocks(*memory, stack_size, entry, flags, &blocks)) {
    ctx.r3.u64 = kStatusNoMemory;
    return;
  }
  auto* thread = new system::XThread(kernel, [=] {
    RunGuestThread(memory, blocks, [=](PPCContext& c, uint8_t* b) {
      if (wrapper) {
        c.r3.u64 = entry;
        c.r4.u64 = context;
        start(c, b);
        return 0u;
      }
      c.r3.u64 = context;
      start(c, b);
      return c.r3.u32;
    });
  });
  system::object_ref<system::XThread> ref = system::retain_object(thread);
  const uint32_t handle = NewHandle();
  {
    Handles& h = H();
    std::lock_guard lock(h.mutex);
    h.objects.emplace(handle, ObjectHandle{blocks.kthread, ref});
  }
  if (handle_out) Store32(base, handle_out, handle);
  if (id_out) Store32(base, id_out, blocks.thread_id);
  ctx.r3.u64 = thread->Resume();
}

// Only a guest thread of the runtime can be ended; elsewhere the call does nothing.
void ExTerminateThread(PPCContext& ctx, uint8_t*) {
  if (tl_running_guest_thread) throw ThreadTerminated{ctx.r3.u32};
  ctx.r3.u64 = kStatusInvalidParameter;
}

// Relative intervals (negative) sleep; anything else only yields.
void KeDelayExecutionThread(PPCContext& ctx, uint8_t* base) {
  const uint32_t interval = ctx.r5.u32;
  const int64_t value = interval && RuntimeMemory() ? Load64(base, interval) : 0;
  if (value < 0) {
    // Slept in pieces: the longest intervals do not fit the clock's nanoseconds.
    uint64_t ticks = 0 - static_cast<uint64_t>(value);
    while (ticks) {
      const uint64_t piece = std::min<uint64_t>(ticks, 36000000000ull);  // an hour
      std::this_thread::sleep_for(std::chrono::nanoseconds(piece * 100));
      ticks -= piece;
    }
  } else {
    std::this_thread::yield();
  }
  ctx.r3.u64 = kStatusSuccess;
}

void KeWaitForSingleObject(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = RuntimeMemory() && ctx.r3.u32 ? WaitForObject(base, ctx.r3.u32, ctx.r7.u32) : kStatusInvalidParameter;
}

void NtWaitForSingleObjectEx(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = RuntimeObjectOf(ctx.r3.u32);
  ctx.r3.u64 = object ? WaitForObject(base, object, ctx.r6.u32) : kStatusInvalidHandle;
}

void NtClose(PPCContext& ctx, uint8_t*) {
  if (CloseFileHandle(ctx.r3.u32)) {
    ctx.r3.u64 = kStatusSuccess;
    return;
  }
  system::object_ref<system::XThread> closed;  // released outside the lock
  {
    Handles& h = H();
    std::lock_guard lock(h.mutex);
    const auto it = h.objects.find(ctx.r3.u32);
    if (it == h.objects.end()) {
      ctx.r3.u64 = kStatusInvalidHandle;
      return;
    }
    closed = std::move(it->second.thread);
    h.objects.erase(it);
  }
  ctx.r3.u64 = kStatusSuccess;
}

}  // namespace

void SetThreadDefaults(const ThreadDefaults& defaults) {
  std::lock_guard lock(g_defaults_mutex);
  g_defaults = defaults;
}

bool CreateGuestThreadBlocks(memory::Memory& memory, uint32_t stack_size, uint32_t start_address,
                             uint32_t creation_flags, GuestThreadBlocks* out) {
  const ThreadDefaults defaults = Defaults();
  const uint32_t process = ProcessRecord(memory, defaults);
  if (!stack_size) stack_size = defaults.stack_size;
  stack_size = std::max(stack_size, kMinimumStack);
  stack_size = (stack_size + 0xFFFF) & ~0xFFFFu;
  const uint32_t tls_bytes = defaults.tls_data_size + 4 * defaults.tls_slot_count;
  const uint32_t stack = AllocBlock(memory.virtual_heap_64k(), stack_size, 0x10000);
  const uint32_t pcr = AllocBlock(memory.virtual_heap_4k(), kPcrBytes, 0x1000);
  const uint32_t kthread = AllocBlock(memory.virtual_heap_4k(), kKThreadBytes, 0x1000);
  const uint32_t tls = AllocBlock(memory.virtual_heap_4k(), std::max(tls_bytes, 4u), 0x1000);
  if (!process || !stack || !pcr || !kthread || !tls) {
    for (uint32_t block : {pcr, kthread, tls}) {
      if (block) memory.virtual_heap_4k().Release(block);
    }
    if (stack) memory.virtual_heap_64k().Release(stack);
    return false;
  }
  uint8_t* base = memory.virtual_membase();
  std::memset(base + pcr, 0, kPcrBytes);
  std::memset(base + kthread, 0, kKThreadBytes);
  std::memset(base + tls, 0, std::max(tls_bytes, 4u));
  const uint32_t id = g_next_thread_id.fetch_add(1);
  Store32(base, pcr + kPcrTlsBlock, tls);
  base[pcr + kPcrIrql] = 0;
  Store32(base, pcr + kPcrCurrentThread, kthread);
  base[kthread + kThreadType] = 6;
  Store32(base, kthread + kThreadTlsSlots, tls + defaults.tls_data_size);
  base[kthread + kThreadProcessType] = kTitleProcess;
  Store32(base, kthread + kThreadProcess, process);
  base[kthread + kThreadSuspendCount] = creation_flags & 1;
  Store32(base, kthread + kThreadId, id);
  Store32(base, kthread + kThreadStartAddress, start_address);
  Store32(base, kthread + kThreadCreationFlags, creation_flags);
  *out = GuestThreadBlocks{stack + stack_size, pcr, kthread, id};
  return true;
}

void RunGuestThread(memory::Memory* memory, const GuestThreadBlocks& blocks,
                    const std::function<uint32_t(PPCContext&, uint8_t*)>& body) {
  runtime::ThreadState state(blocks.thread_id, blocks.stack_top, blocks.pcr, memory);
  runtime::ThreadState::Bind(&state);
  uint8_t* base = memory->virtual_membase();
  uint32_t exit_code;
  const bool outer = std::exchange(tl_running_guest_thread, true);
  try {
    exit_code = body(*state.context(), base);
  } catch (const ThreadTerminated& terminated) {
    exit_code = terminated.exit_code;
  }
  tl_running_guest_thread = outer;
  runtime::ThreadState::Bind(nullptr);
  EndThread(base, blocks.kthread, exit_code);
}

uint32_t NewHandle() { return 0xF8000000u + 4 * g_next_handle.fetch_add(1); }

uint32_t AddObjectHandle(uint32_t object) {
  const uint32_t handle = NewHandle();
  Handles& h = H();
  std::lock_guard lock(h.mutex);
  h.objects.emplace(handle, ObjectHandle{object, {}});
  return handle;
}

uint32_t RuntimeObjectOf(uint32_t handle) {
  Handles& h = H();
  std::lock_guard lock(h.mutex);
  const auto it = h.objects.find(handle);
  return it == h.objects.end() ? 0 : it->second.object;
}

RuntimeWaits& Waits() {
  static RuntimeWaits* const waits = new RuntimeWaits;
  return *waits;
}

uint32_t WaitForObjects(uint8_t* base, const uint32_t* objects, uint32_t count, bool wait_all,
                        uint32_t timeout_address) {
  using namespace std::chrono;
  steady_clock::time_point deadline;
  const bool finite = Deadline(base, timeout_address, &deadline);
  RuntimeWaits& w = W();
  std::unique_lock lock(w.mutex);
  for (;;) {
    const uint32_t status = TrySatisfy(base, objects, count, wait_all);
    if (status != ~0u) return status;
    const steady_clock::time_point now = steady_clock::now();
    if (finite && now >= deadline) return kStatusTimeout;
    const steady_clock::time_point look_again = now + milliseconds(1);
    w.changed.wait_until(lock, finite ? std::min(deadline, look_again) : look_again);
  }
}

std::span<const ExportAnswer> ThreadExportAnswers() {
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_ExCreateThread, &ExCreateThread},
      {zq6lists::kImp_ExTerminateThread, &ExTerminateThread},
      {zq6lists::kImp_KeDelayExecutionThread, &KeDelayExecutionThread},
      {zq6lists::kImp_KeWaitForSingleObject, &KeWaitForSingleObject},
      {zq6lists::kImp_NtWaitForSingleObjectEx, &NtWaitForSingleObjectEx},
      {zq6lists::kImp_NtClose, &NtClose},
  };
  return kAnswers;
}

}  // namespace rex::kernel
