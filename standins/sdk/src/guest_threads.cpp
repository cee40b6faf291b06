#include "guest_threads.h"

#include <rex/memory.h>
#include <rex/runtime/function_table.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include <rex/testing/runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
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
constexpr uint32_t kStatusThreadIsTerminating = 0xC000004B;
constexpr uint32_t kStatusNotFound = 0xC0000225;

constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kMinimumStack = 64 * 1024;
constexpr uint32_t kPcrBytes = 0x2D8;
constexpr uint32_t kKThreadBytes = 0xAB0;
constexpr uint32_t kProcessBytes = 0x60;
constexpr uint8_t kTitleProcess = 1;

// Offsets the runtime lays out (the console's).
constexpr uint32_t kPcrTlsBlock = 0x000, kPcrIrql = 0x018, kPcrCurrentThread = 0x100;
constexpr uint32_t kPcrProcessType = 0x00C, kPcrProcessor = 0x10C, kPcrProcessTypeSet = 0x150;
constexpr uint32_t kThreadType = 0x000, kThreadSignalState = 0x004, kThreadTlsSlots = 0x068,
                   kThreadBasePriority = 0x070, kThreadProcessType = 0x073, kThreadProcess = 0x084,
                   kThreadCriticalRegion = 0x0B0, kThreadTerminated = 0x0BE, kThreadSuspendCount = 0x0BC,
                   kThreadProcessor = 0x0BF, kThreadExitStatus = 0x140, kThreadId = 0x14C,
                   kThreadStartAddress = 0x150, kThreadCreationFlags = 0x16C, kThreadStackBase = 0x05C,
                   kThreadStackLimit = 0x060, kThreadCreateTime = 0x130;
constexpr uint32_t kProcessTlsBitmap = 0x30;
constexpr uint32_t kModuleHeader = 0x58;  // in the module record: guest address of the image's header
constexpr uint32_t kModuleBytes = 0x60;
constexpr uint32_t kCreateSuspended = 0x01, kHandleIsThread = 0x80;

uint32_t Load32(const uint8_t* base, uint32_t address) {
  uint32_t v;
  std::memcpy(&v, base + address, 4);
  return __builtin_bswap32(v);
}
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
// A memory that goes forgets it (ForgetProcessRecord): a later memory made at the same host address must
// not take the gone one's record, which its own heap never allocated.
struct ProcessRecordCache {
  std::mutex mutex;
  const memory::Memory* made_for = nullptr;
  uint32_t record = 0;
};
ProcessRecordCache& Records() {
  static ProcessRecordCache cache;
  return cache;
}

uint32_t ProcessRecord(memory::Memory& memory, const ThreadDefaults& defaults) {
  ProcessRecordCache& cache = Records();
  std::lock_guard lock(cache.mutex);
  const memory::Memory*& made_for = cache.made_for;
  uint32_t& record = cache.record;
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
// Guest threads inside RunGuestThread, in every memory.
std::atomic<int> g_running_guest_threads{0};

// The guest memory of the runtime's guest thread running on the calling host thread: such threads may
// go on calling exports after the runtime (and its kernel state) went at exit.
thread_local memory::Memory* tl_thread_memory = nullptr;

// The runtime's guest memory; null without a running runtime, when the exports touch no guest memory.
memory::Memory* RuntimeMemory() {
  if (tl_thread_memory) return tl_thread_memory;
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

// Every guest thread the runtime made (KTHREAD -> PCR), and what only the runtime keeps of them. Never
// destroyed. The suspend counts (KTHREAD + 0xBC) change and are read under the wait lock.
struct Threads {
  std::mutex mutex;
  std::unordered_map<uint32_t, uint32_t> pcrs;
  std::unordered_map<uint32_t, int32_t> priority_classes;
  uint32_t rotation = 0;
  uint32_t module = 0;  // the executable's module record, 0 before its header is placed
};
Threads& T() {
  static Threads* const threads = new Threads;
  return *threads;
}

uint32_t CurrentKThread(const PPCContext& ctx, const uint8_t* base) { return Load32(base, ctx.r13.u32 + kPcrCurrentThread); }

bool IsGuestThread(uint32_t kthread) {
  Threads& t = T();
  std::lock_guard lock(t.mutex);
  return t.pcrs.count(kthread) != 0;
}

// A suspended thread stops here: at its start, and at its delays and waits.
void Gate(uint8_t* base, uint32_t kthread) {
  if (!kthread || !IsGuestThread(kthread)) return;
  RuntimeWaits& w = W();
  std::unique_lock lock(w.mutex);
  w.changed.wait(lock, [&] { return base[kthread + kThreadSuspendCount] == 0; });
}

// The highest of eight processor bits, at most the console's sixth hardware thread.
uint8_t ProcessorOf(uint32_t bits) { return uint8_t(std::min(31 - __builtin_clz(bits), 5)); }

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
  const uint32_t handle = flags & kHandleIsThread ? blocks.kthread : NewHandle();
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
  if (RuntimeMemory()) Gate(base, CurrentKThread(ctx, base));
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
  if (RuntimeMemory()) Gate(base, CurrentKThread(ctx, base));
  ctx.r3.u64 = kStatusSuccess;
}

void KeWaitForSingleObject(PPCContext& ctx, uint8_t* base) {
  if (!RuntimeMemory() || !ctx.r3.u32) {
    ctx.r3.u64 = kStatusInvalidParameter;
    return;
  }
  Gate(base, CurrentKThread(ctx, base));
  ctx.r3.u64 = WaitForObject(base, ctx.r3.u32, ctx.r7.u32);
}

void NtWaitForSingleObjectEx(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = RuntimeObjectOf(ctx.r3.u32);
  if (object) Gate(base, CurrentKThread(ctx, base));
  ctx.r3.u64 = object ? WaitForObject(base, object, ctx.r6.u32) : kStatusInvalidHandle;
}

// The KTHREAD of an open thread handle (the KTHREAD itself for one made with creation flag 0x80); 0
// for anything else.
uint32_t KThreadOfHandle(uint32_t handle) {
  const uint32_t object = RuntimeObjectOf(handle);
  return object && IsGuestThread(object) ? object : 0;
}

// The suspend count before; the thread goes on at its gate once the count is 0.
uint32_t Resume(uint8_t* base, uint32_t kthread) {
  RuntimeWaits& w = W();
  uint8_t previous;
  {
    std::lock_guard lock(w.mutex);
    previous = base[kthread + kThreadSuspendCount];
    if (previous) base[kthread + kThreadSuspendCount] = uint8_t(previous - 1);
  }
  w.changed.notify_all();
  return previous;
}

void NtResumeThread(PPCContext& ctx, uint8_t* base) {
  const uint32_t kthread = RuntimeMemory() ? KThreadOfHandle(ctx.r3.u32) : 0;
  if (!kthread) {
    ctx.r3.u64 = kStatusInvalidHandle;
    return;
  }
  const uint32_t previous = Resume(base, kthread);
  if (ctx.r4.u32) Store32(base, ctx.r4.u32, previous);
  ctx.r3.u64 = kStatusSuccess;
}

void KeResumeThread(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = RuntimeMemory() && IsGuestThread(ctx.r3.u32) ? Resume(base, ctx.r3.u32) : 0;
}

// On itself the caller stops until another thread resumes it; another thread stops at its next gate.
void NtSuspendThread(PPCContext& ctx, uint8_t* base) {
  const uint32_t kthread = RuntimeMemory() ? KThreadOfHandle(ctx.r3.u32) : 0;
  if (!kthread) {
    ctx.r3.u64 = kStatusInvalidHandle;
    return;
  }
  RuntimeWaits& w = W();
  std::unique_lock lock(w.mutex);
  if (base[kthread + kThreadTerminated]) {
    ctx.r3.u64 = kStatusThreadIsTerminating;
    return;
  }
  const uint8_t previous = base[kthread + kThreadSuspendCount];
  base[kthread + kThreadSuspendCount] = uint8_t(previous + 1);
  if (ctx.r4.u32) Store32(base, ctx.r4.u32, previous);
  if (kthread == CurrentKThread(ctx, base)) {
    w.changed.wait(lock, [&] { return base[kthread + kThreadSuspendCount] == 0; });
  }
  ctx.r3.u64 = kStatusSuccess;
}

void KeSetAffinityThread(PPCContext& ctx, uint8_t* base) {
  const uint32_t kthread = ctx.r3.u32, mask = ctx.r4.u32, previous_out = ctx.r5.u32;
  if (!RuntimeMemory() || !IsGuestThread(kthread) || mask == 0) {
    ctx.r3.u64 = kStatusInvalidParameter;
    return;
  }
  Threads& t = T();
  std::lock_guard lock(t.mutex);
  if (previous_out) Store32(base, previous_out, 1u << base[kthread + kThreadProcessor]);
  const uint8_t processor = mask & 0xFF ? ProcessorOf(mask & 0xFF) : uint8_t(++t.rotation % 6);
  base[kthread + kThreadProcessor] = processor;
  base[t.pcrs[kthread] + kPcrProcessor] = processor;
  ctx.r3.u64 = kStatusSuccess;
}

// r3: the previous base-priority class (2 above 34, 1 above 17, -2 below -34, -1 below -17, else 0).
void KeSetBasePriorityThread(PPCContext& ctx, uint8_t* base) {
  const uint32_t kthread = ctx.r3.u32;
  const int32_t increment = ctx.r4.s32;
  if (!RuntimeMemory() || !IsGuestThread(kthread)) {
    ctx.r3.u64 = 0;
    return;
  }
  Threads& t = T();
  std::lock_guard lock(t.mutex);
  int32_t& cls = t.priority_classes[kthread];
  const int32_t previous = cls;
  cls = increment > 34 ? 2 : increment > 17 ? 1 : increment < -34 ? -2 : increment < -17 ? -1 : 0;
  base[kthread + kThreadBasePriority] = uint8_t(std::clamp(increment, 0, 31));
  ctx.r3.s64 = previous;
}

void KeGetCurrentProcessType(PPCContext& ctx, uint8_t* base) {
  if (!RuntimeMemory()) {
    ctx.r3.u64 = kTitleProcess;
    return;
  }
  const uint32_t pcr = ctx.r13.u32;
  ctx.r3.u64 = Load32(base, pcr + kPcrProcessTypeSet) ? base[pcr + kPcrProcessType]
                                                      : base[CurrentKThread(ctx, base) + kThreadProcessType];
}

void AddToCriticalRegion(PPCContext& ctx, uint8_t* base, int32_t delta) {
  if (!RuntimeMemory()) return;
  const uint32_t count = CurrentKThread(ctx, base) + kThreadCriticalRegion;
  Store32(base, count, Load32(base, count) + uint32_t(delta));
}
void KeEnterCriticalRegion(PPCContext& ctx, uint8_t* base) { AddToCriticalRegion(ctx, base, -1); }
void KeLeaveCriticalRegion(PPCContext& ctx, uint8_t* base) { AddToCriticalRegion(ctx, base, +1); }

// TLS slots: the caller's process record's bitmap, only the image's slots (the threads' slot arrays
// hold no more). A freed slot reads 0 on every thread of the runtime.
std::mutex g_tls_mutex;
uint32_t TlsSlotLimit() { return std::min<uint32_t>(Defaults().tls_slot_count, 256); }

void KeTlsAlloc(PPCContext& ctx, uint8_t* base) {
  const uint32_t process = RuntimeMemory() ? Load32(base, CurrentKThread(ctx, base) + kThreadProcess) : 0;
  uint32_t slot = ~0u;
  if (process) {
    std::lock_guard lock(g_tls_mutex);
    for (uint32_t n = 0; n < TlsSlotLimit(); ++n) {
      const uint32_t word = process + kProcessTlsBitmap + 4 * (n / 32), bit = 0x80000000u >> (n % 32);
      if (Load32(base, word) & bit) {
        Store32(base, word, Load32(base, word) & ~bit);
        slot = n;
        break;
      }
    }
  }
  if (slot != ~0u) Store32(base, Load32(base, CurrentKThread(ctx, base) + kThreadTlsSlots) + 4 * slot, 0);
  ctx.r3.u64 = slot;
}

void KeTlsFree(PPCContext& ctx, uint8_t* base) {
  const uint32_t slot = ctx.r3.u32;
  if (slot == ~0u) {
    ctx.r3.u64 = 0;
    return;
  }
  ctx.r3.u64 = 1;
  const uint32_t process = RuntimeMemory() ? Load32(base, CurrentKThread(ctx, base) + kThreadProcess) : 0;
  if (!process || slot >= TlsSlotLimit()) return;
  std::lock_guard lock(g_tls_mutex);
  const uint32_t word = process + kProcessTlsBitmap + 4 * (slot / 32), bit = 0x80000000u >> (slot % 32);
  if (Load32(base, word) & bit) return;
  {
    Threads& t = T();
    std::lock_guard threads(t.mutex);
    for (const auto& [kthread, pcr] : t.pcrs) {
      if (Load32(base, kthread + kThreadProcess) == process) Store32(base, Load32(base, kthread + kThreadTlsSlots) + 4 * slot, 0);
    }
  }
  Store32(base, word, Load32(base, word) | bit);
}

// r3 0 (the executable): its module record goes to the word at r4. REX_TEST_NO_MODULE_HANDLE=1 makes
// it fail as for a module that is not loaded.
void XexGetModuleHandle(PPCContext& ctx, uint8_t* base) {
  const char* fail = std::getenv("REX_TEST_NO_MODULE_HANDLE");
  uint32_t module;
  {
    Threads& t = T();
    std::lock_guard lock(t.mutex);
    module = t.module;
  }
  if (ctx.r3.u32 != 0 || !module || !RuntimeMemory() || (fail && std::string_view(fail) == "1")) {
    if (ctx.r4.u32 && RuntimeMemory()) Store32(base, ctx.r4.u32, 0);
    ctx.r3.u64 = kStatusNotFound;
    return;
  }
  if (ctx.r4.u32) Store32(base, ctx.r4.u32, module);
  ctx.r3.u64 = kStatusSuccess;
}

// r3 the image's header in guest memory, r4 a key of its optional headers: an inline value (keys whose
// low byte is 0 or 1) or the guest address of the key's data; 0 for a key the header does not have.
void RtlImageXexHeaderField(PPCContext& ctx, uint8_t* base) {
  const uint32_t header = ctx.r3.u32, key = ctx.r4.u32;
  ctx.r3.u64 = 0;
  if (!RuntimeMemory() || !header) return;
  const uint32_t count = std::min<uint32_t>(Load32(base, header + 0x14), 64);
  for (uint32_t i = 0; i < count; ++i) {
    if (Load32(base, header + 0x18 + 8 * i) != key) continue;
    const uint32_t value = Load32(base, header + 0x1C + 8 * i);
    ctx.r3.u64 = (key & 0xFF) <= 1 ? value : header + value;
    return;
  }
}

void NtClose(PPCContext& ctx, uint8_t*) {
  if (CloseFileHandle(ctx.r3.u32) || CloseContentEnumerator(ctx.r3.u32)) {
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

bool GuestThreadsRunning() { return g_running_guest_threads.load() != 0; }

void ForgetProcessRecord(const memory::Memory* memory) {
  ProcessRecordCache& cache = Records();
  std::lock_guard lock(cache.mutex);
  if (cache.made_for != memory) return;
  cache.made_for = nullptr;
  cache.record = 0;
}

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
  uint8_t processor;
  {
    Threads& t = T();
    std::lock_guard lock(t.mutex);
    processor = creation_flags >= 0x1000000 ? ProcessorOf(creation_flags >> 24) : uint8_t(++t.rotation % 6);
    t.pcrs[kthread] = pcr;
  }
  base[pcr + kPcrProcessor] = processor;
  base[kthread + kThreadProcessor] = processor;
  Store32(base, pcr + kPcrTlsBlock, tls);
  base[pcr + kPcrIrql] = 0;
  Store32(base, pcr + kPcrCurrentThread, kthread);
  base[kthread + kThreadType] = 6;
  Store32(base, kthread + kThreadTlsSlots, tls + defaults.tls_data_size);
  base[kthread + kThreadProcessType] = kTitleProcess;
  Store32(base, kthread + kThreadProcess, process);
  base[kthread + kThreadSuspendCount] = creation_flags & kCreateSuspended;
  Store32(base, kthread + kThreadId, id);
  Store32(base, kthread + kThreadStartAddress, start_address);
  Store32(base, kthread + kThreadCreationFlags, creation_flags);
  Store32(base, kthread + kThreadStackBase, stack + stack_size);
  Store32(base, kthread + kThreadStackLimit, stack);
  // 100 ns units since 1 January 1601, as the console keeps time.
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()) / 100 + 116444736000000000ull;
  Store32(base, kthread + kThreadCreateTime, uint32_t(now >> 32));
  Store32(base, kthread + kThreadCreateTime + 4, uint32_t(now));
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
  memory::Memory* const outer_memory = std::exchange(tl_thread_memory, memory);
  g_running_guest_threads.fetch_add(1);
  try {
    Gate(base, blocks.kthread);  // created suspended: runs once resumed
    exit_code = body(*state.context(), base);
  } catch (const ThreadTerminated& terminated) {
    exit_code = terminated.exit_code;
  }
  tl_running_guest_thread = outer;
  tl_thread_memory = outer_memory;
  runtime::ThreadState::Bind(nullptr);
  EndThread(base, blocks.kthread, exit_code);
  g_running_guest_threads.fetch_sub(1);
}

bool PlaceModuleHeader(memory::Memory& memory, std::span<const uint8_t> header) {
  const uint32_t size = uint32_t(header.size());
  const uint32_t record = AllocBlock(memory.virtual_heap_4k(), kModuleBytes, 0x1000);
  const uint32_t copy = size ? AllocBlock(memory.virtual_heap_4k(), size, 0x1000) : 0;
  if (!record || (size && !copy)) return false;
  uint8_t* base = memory.virtual_membase();
  std::memset(base + record, 0, kModuleBytes);
  std::copy(header.begin(), header.end(), base + copy);
  Store32(base, record + kModuleHeader, copy);
  Threads& t = T();
  std::lock_guard lock(t.mutex);
  t.module = record;
  return true;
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
      {zq6lists::kImp_NtSuspendThread, &NtSuspendThread},
      {zq6lists::kImp_NtResumeThread, &NtResumeThread},
      {zq6lists::kImp_KeResumeThread, &KeResumeThread},
      {zq6lists::kImp_KeSetAffinityThread, &KeSetAffinityThread},
      {zq6lists::kImp_KeSetBasePriorityThread, &KeSetBasePriorityThread},
      {zq6lists::kImp_KeGetCurrentProcessType, &KeGetCurrentProcessType},
      {zq6lists::kImp_KeEnterCriticalRegion, &KeEnterCriticalRegion},
      {zq6lists::kImp_KeLeaveCriticalRegion, &KeLeaveCriticalRegion},
      {zq6lists::kImp_KeTlsAlloc, &KeTlsAlloc},
      {zq6lists::kImp_KeTlsFree, &KeTlsFree},
      {zq6lists::kImp_XexGetModuleHandle, &XexGetModuleHandle},
      {zq6lists::kImp_RtlImageXexHeaderField, &RtlImageXexHeaderField},
  };
  return kAnswers;
}

}  // namespace rex::kernel

namespace rex::testing {

void SetGuestThreadDefaults(uint32_t stack_size, uint32_t tls_slot_count, uint32_t tls_data_size) {
  kernel::SetThreadDefaults({stack_size, tls_slot_count, tls_data_size});
}

bool RunAsGuestThread(memory::Memory& memory, uint32_t start_address,
                      const std::function<void(PPCContext& ctx, uint8_t* base)>& body) {
  kernel::GuestThreadBlocks blocks;
  if (!kernel::CreateGuestThreadBlocks(memory, 0, start_address, 0, &blocks)) return false;
  kernel::RunGuestThread(&memory, blocks, [&](PPCContext& ctx, uint8_t* base) {
    body(ctx, base);
    return ctx.r3.u32;
  });
  return true;
}

}  // namespace rex::testing
