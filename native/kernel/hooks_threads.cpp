// The thirteen thread exports, answered on host threads when the native threads are selected, else by
// the SDK runtime's exports of the same names. The calling guest thread is its PCR, r13; a native guest
// thread also knows its own record (tl_current).
#include "kernel/hooks_threads.h"

#include <pthread.h>
#include <time.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/hooks_objects.h"
#include "kernel/mem/memory.h"
#include "kernel/sync/objects.h"
#include "kernel/sync/sync.h"
#include "kernel/thread/thread_block.h"
#include "kernel/thread/thread_records.h"
#include "os/guest_bytes.h"
#include "os/signal_stack.h"
#include "os/switches.h"
#include "os/zq6os.h"
#include "rt/backend_rex/backend_rex.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"
#include "rt/host_services.h"

namespace {

using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;
using zq6k::thread::KThread;
using zq6k::thread::Pcr;
using zq6rt::GuestAddr;
namespace sync = zq6k::sync;
namespace detail = zq6rt::hooks::detail;

// The GPU glue's stop (SetGpuStop).
std::atomic<void (*)()> g_gpu_stop{nullptr};

constexpr uint32_t kCreateSuspended = 0x01;
constexpr uint32_t kHandleIsThread = 0x80;     // the "handle" written is the KTHREAD itself
constexpr uint32_t kProcessorFlags = 0x1000000;  // creation flags from here on name processors in bits 24-31
constexpr uint32_t kProcessors = 6;
constexpr size_t kHostStack = 0x1000000;
constexpr uint64_t kFileTimeOfUnixEpoch = 0x19DB1DED53E8000;
constexpr uint32_t kFallbackFpscr = 0x0200A000;
constexpr uint32_t kMxcsrMaskAll = 0x1F80;
constexpr uint32_t kTlsBitmapSlots = 256;

// The process record the SDK runtime makes for its first thread; only its TLS bitmap is read here:
// eight words, 256 slots, a set bit is a free slot, slot n is bit (31 - n % 32) of word n / 32.
struct ProcessRecord {
  static constexpr uint32_t kTlsBitmap = 0x30;
  static constexpr uint32_t kTlsBitmapWords = 8;
};

// What the executable asks of its threads.
struct ThreadDefaults {
  uint32_t stack_size = 0;
  uint32_t tls_slot_count = 1024;
  uint32_t tls_data_size = 0;
  uint32_t tls_template = 0;  // guest address
  uint32_t tls_template_size = 0;
};

struct NThread {
  ~NThread() {
    if (memory && block.kthread) zq6k::thread::Destroy(*memory, block);
  }

  uint8_t* base = nullptr;
  uint32_t kthread = 0;
  uint32_t pcr = 0;
  uint32_t handle = 0;  // 0 when none was made, or once it is closed
  uint32_t thread_id = 0;
  uint32_t start_wrapper = 0;
  uint32_t entry = 0;
  uint32_t start_context = 0;
  uint32_t creation_flags = 0;
  zq6k::mem::Memory* memory = nullptr;
  zq6k::thread::Block block;
  // Guards the suspension handshake (the suspend count byte), the terminated byte and exit status, the
  // processor and the priority class.
  std::mutex mutex;
  std::condition_variable cv;
  // Under the registry mutex: 1 while running, 1 while a handle is open, 1 per object reference.
  int32_t references = 1;
  int32_t object_references = 0;
  bool alive = true;
  int32_t priority_class = 0;
  pthread_t host_thread{};
  detail::GuestThreadBody body;
  std::function<void()> on_exit;
  std::atomic<bool> finished{false};
  std::string name;
};
using ThreadRef = std::shared_ptr<NThread>;

// The process-wide thread registry. Records are shared: an operation that found one keeps it (and its
// blocks) alive even when its last reference goes meanwhile. Never destroyed.
struct Registry {
  std::mutex mutex;
  std::unordered_map<uint32_t, ThreadRef> threads;  // by KTHREAD
  std::atomic<uint32_t> next_thread_id{0x1000};
  std::atomic<uint32_t> rotation{0};
  std::atomic<uint64_t> created{0}, exited{0}, self_suspends{0}, other_suspends{0}, resumes{0}, delays{0};
  std::atomic<bool> other_suspend_warned{false};
  std::once_flag defaults_once;
  ThreadDefaults defaults;  // under the mutex
  std::atomic<bool> quiescing{false};
  std::atomic<detail::testing::HostThreadStarter> starter{&pthread_create};
};
Registry& R() {
  static Registry* const registry = new Registry;
  return *registry;
}

// Guards every TLS bitmap; taken before the registry mutex.
std::mutex& TlsMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

thread_local NThread* tl_current = nullptr;

bool Tracing() {
  static const bool tracing = zq6os::SwitchSet("ZQ6_THREADS_TRACE");
  return tracing;
}

bool Quiescing() { return R().quiescing.load(std::memory_order_acquire); }

[[noreturn]] void ParkForever() {
  for (;;) zq6os::SleepNs(3'600'000'000'000);
}

bool Select() {
  const char* env = zq6os::SwitchText("ZQ6_THREADS");
  const std::string value = env && *env ? std::string(env) : zq6rt::Host().GetSettings().threads;
  if (value != "native") return false;
  if (!zq6k::mem::GlobalMemory() || !detail::NativeObjectsActive()) {
    std::fputs("THREADS native needs the native heaps and --objects=native: staying with the runtime's\n", stderr);
    return false;
  }
  std::fputs(
      "THREADS native: the game's threads are created, scheduled and waited for by zq6k "
      "(PCR/KTHREAD/TLS/stack from zq6k::thread)\n",
      stderr);
  return true;
}

bool Native() {
  static const bool native = Select();
  return native;
}

ThreadDefaults Defaults() {
  std::lock_guard lock(R().mutex);
  return R().defaults;
}

// Once per process: the executable's default stack size and TLS description, asked of the runtime with
// a copy of the caller's context (its out word on the caller's guest stack).
void ReadDefaultsOnce(const PPCContext& caller, uint8_t* base) {
  std::call_once(R().defaults_once, [&] {
    PPCContext ctx = caller;
    const GuestAddr scratch = (ctx.r1.u32 & ~15u) - 128;
    StoreBE<uint32_t>(base + scratch, 0);
    ctx.r3.u64 = 0;
    ctx.r4.u64 = scratch;
    __imp__XexGetModuleHandle(ctx, base);
    const uint32_t status = ctx.r3.u32;
    const uint32_t module = LoadBE<uint32_t>(base + scratch);
    const uint32_t header = module ? LoadBE<uint32_t>(base + module + 0x58) : 0;
    if (!module || !header || status != 0) {
      std::fprintf(stderr, "THREADS: no module handle (status %#x): default stack and TLS description unknown\n",
                   status);
      return;
    }
    ThreadDefaults d = Defaults();
    ctx.r3.u64 = header;
    ctx.r4.u64 = 0x20200;
    __imp__RtlImageXexHeaderField(ctx, base);
    d.stack_size = ctx.r3.u32;
    ctx.r3.u64 = header;
    ctx.r4.u64 = 0x20104;
    __imp__RtlImageXexHeaderField(ctx, base);
    if (const GuestAddr tls = ctx.r3.u32) {
      d.tls_slot_count = LoadBE<uint32_t>(base + tls);
      d.tls_template = LoadBE<uint32_t>(base + tls + 4);
      d.tls_data_size = LoadBE<uint32_t>(base + tls + 8);
      d.tls_template_size = LoadBE<uint32_t>(base + tls + 12);
    }
    std::fprintf(stderr, "THREADS: XEX header: default stack %#x, TLS slots %u, static data %#x (template %#x bytes at %08X)\n",
                 d.stack_size, d.tls_slot_count, d.tls_data_size, d.tls_template_size, d.tls_template);
    std::lock_guard lock(R().mutex);
    R().defaults = d;
  });
}

// The highest set bit of eight processor bits, clamped to the console's six hardware threads.
uint8_t ProcessorOf(uint32_t bits) { return uint8_t(std::min<uint32_t>(31 - __builtin_clz(bits), kProcessors - 1)); }
uint8_t RotateProcessor() { return uint8_t((R().rotation.fetch_add(1) + 1) % kProcessors); }

uint64_t FileTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 10'000'000 + uint64_t(now.tv_nsec) / 100 + kFileTimeOfUnixEpoch;
}

ThreadRef Find(uint32_t kthread) {
  std::lock_guard lock(R().mutex);
  const auto it = R().threads.find(kthread);
  return it == R().threads.end() ? nullptr : it->second;
}

// The registered thread a thread handle names: a native handle, or the KTHREAD itself (creation flag 0x80).
ThreadRef FindByHandle(uint32_t handle) {
  const uint32_t object = detail::ObjectOfHandle(handle);
  return Find(object ? object : handle);
}

// Drops one reference; the last one takes the thread out of the registry. Its blocks go with the record,
// once no operation holds it any more.
void Unref(const ThreadRef& t) {
  bool last;
  {
    std::lock_guard lock(R().mutex);
    last = --t->references == 0;
    if (last) R().threads.erase(t->kthread);
  }
  if (last) sync::ThreadUnregister(t->kthread);
}

// Suspended threads wait here until resumed; once the quiesce began, a native guest thread parks here.
void Gate(NThread& t) {
  {
    std::unique_lock lock(t.mutex);
    t.cv.wait(lock, [&] { return KThread::SuspendCount::Load(t.base + t.kthread) == 0 || Quiescing(); });
  }
  detail::ParkIfQuiescing();
}

void Finish(const ThreadRef& t, uint32_t status) {
  if (t->finished.exchange(true)) return;
  {
    std::lock_guard lock(R().mutex);
    t->alive = false;
  }
  {
    std::lock_guard lock(t->mutex);
    KThread::Terminated::Store(t->base + t->kthread, 1);
    KThread::ExitStatus::Store(t->base + t->kthread, status);
  }
  sync::ThreadExited(t->base, t->kthread);
  if (Tracing()) std::fprintf(stderr, "THREADS -%u exit %u\n", t->thread_id, status);
  zq6k::thread::DestroyStack(*t->memory, &t->block);
  R().exited.fetch_add(1, std::memory_order_relaxed);
  if (t->on_exit) t->on_exit();
  Unref(t);
}

uint32_t RunGuest(NThread& t, PPCContext& ctx) {
  if (t.body) {
    t.body(ctx, t.base);
    return 0;
  }
  uint32_t target;
  if (t.start_wrapper) {
    ctx.r3.u64 = t.entry;
    ctx.r4.u64 = t.start_context;
    target = t.start_wrapper;
  } else {
    ctx.r3.u64 = t.start_context;
    target = t.entry;
  }
  PPCFunc* function = zq6_resolve_indirect(target);
  if (!function) {
    std::fprintf(stderr, "THREADS: no function at %08X for thread %#x\n", target, t.thread_id);
    return 0;
  }
  function(ctx, t.base);
  return t.start_wrapper ? 0 : ctx.r3.u32;
}

void* ThreadMain(void* arg) {
  // First, so that the game's runaway recursion on this thread (a fault of its own stack) is still told.
  const zq6os::ThreadSignalStack signal_stack;
  const ThreadRef t = std::move(*static_cast<ThreadRef*>(arg));
  delete static_cast<ThreadRef*>(arg);
  tl_current = t.get();
  PPCContext fallback{};
  PPCContext* ctx = zq6abi::AdoptCurrentHostThread(t->thread_id, t->block.stack.high, t->pcr);
  if (!ctx) {
    fallback.fpscr = kFallbackFpscr;
    ctx = &fallback;
  }
  const uint32_t mxcsr = _mm_getcsr() | kMxcsrMaskAll;
  _mm_setcsr(mxcsr);
  ctx->mxcsr = mxcsr;
  ctx->r1.u64 = (t->block.stack.high & ~15u) - 256;
  ctx->r13.u64 = t->pcr;
  Pcr::HostContext::Store(t->base + t->pcr, reinterpret_cast<uintptr_t>(ctx));
  if (!t->name.empty()) zq6os::SetCurrentThreadName(t->name);
  const auto leave = [&](uint32_t status) {
    Finish(t, status);
    zq6abi::ReleaseCurrentHostThread();
    tl_current = nullptr;
  };
  try {
    Gate(*t);
    leave(RunGuest(*t, *ctx));
  } catch (...) {
    // Also ExTerminateThread's unwind (or the thread's cancellation), which must go on: caught without
    // binding it, since that unwind has no exception object to bind a reference to.
    leave(0);
    throw;
  }
  return nullptr;
}

// Starts the host thread of a registered record; the error number on failure.
int StartHostThread(const ThreadRef& t) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kHostStack);
  auto* arg = new ThreadRef(t);
  const int error = R().starter.load()(&t->host_thread, &attr, &ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (error) {
    delete arg;
    std::fprintf(stderr, "THREADS: pthread_create failed (%d)\n", error);
  }
  return error;
}

// Takes a registered record back out after its host thread could not start.
void Unregister(const ThreadRef& t) {
  {
    std::lock_guard lock(R().mutex);
    R().threads.erase(t->kthread);
  }
  sync::ThreadUnregister(t->kthread);
}

zq6k::thread::Params BaseParams(const ThreadDefaults& d, uint8_t* base, uint32_t creator_pcr) {
  const uint32_t creator = LoadBE<uint32_t>(base + creator_pcr + Pcr::CurrentThread::kOffset);
  zq6k::thread::Params p;
  p.tls_slot_count = d.tls_slot_count;
  p.tls_data_size = d.tls_data_size;
  p.tls_template = d.tls_template ? base + d.tls_template : nullptr;
  p.tls_template_size = d.tls_template_size;
  p.thread_id = R().next_thread_id.fetch_add(1);
  p.process_record = KThread::ProcessRecord::Load(base + creator);
  p.process_type = KThread::ProcessType::Load(base + creator);
  p.creation_time = FileTimeNow();
  return p;
}

ThreadRef NewRecord(uint8_t* base, const zq6k::thread::Params& p) {
  auto t = std::make_shared<NThread>();
  t->base = base;
  t->memory = zq6k::mem::GlobalMemory();
  t->thread_id = p.thread_id;
  t->entry = p.start_address;
  t->creation_flags = p.creation_flags;
  return t;
}

// The calling thread's KTHREAD.
uint32_t CallerKThread(const PPCContext& ctx, const uint8_t* base) {
  return Pcr::CurrentThread::Load(base + ctx.r13.u32);
}

uint32_t TlsSlotLimit() { return std::min(Defaults().tls_slot_count, kTlsBitmapSlots); }

}  // namespace

namespace zq6rt::hooks {

void QuiesceNativeThreads() {
  if (R().quiescing.exchange(true, std::memory_order_acq_rel)) return;
  if (void (*stop)() = g_gpu_stop.load(std::memory_order_acquire)) stop();
  std::vector<ThreadRef> threads;
  {
    std::lock_guard lock(R().mutex);
    for (const auto& [kthread, t] : R().threads) threads.push_back(t);
  }
  // Each under its own mutex, so that a thread about to wait at a gate cannot miss the wake-up.
  for (const ThreadRef& t : threads) {
    std::lock_guard lock(t->mutex);
    t->cv.notify_all();
  }
}

namespace detail {

void SetGpuStop(void (*stop)()) { g_gpu_stop.store(stop, std::memory_order_release); }

bool NativeThreadsActive() { return Native(); }

void ParkIfQuiescing() {
  if (tl_current && Quiescing()) ParkForever();
}

bool StartGuestHostThread(uint8_t* base, uint32_t creator_pcr, uint32_t stack_size, const char* name,
                          uint32_t entry, GuestThreadBody body, std::function<void()> on_exit) {
  zq6k::mem::Memory* memory = zq6k::mem::GlobalMemory();
  if (!memory) return false;
  zq6k::thread::Params p = BaseParams(Defaults(), base, creator_pcr);
  p.stack_size = stack_size;
  p.start_address = entry;
  p.processor = RotateProcessor();
  const ThreadRef t = NewRecord(base, p);
  std::string error;
  if (!zq6k::thread::Create(*memory, p, &t->block, &error)) {
    std::fprintf(stderr, "THREADS: host thread '%s' failed: %s\n", name ? name : "", error.c_str());
    return false;
  }
  t->kthread = t->block.kthread;
  t->pcr = t->block.pcr;
  t->body = std::move(body);
  t->on_exit = std::move(on_exit);
  t->name = name ? name : "";
  sync::ThreadRegister(t->kthread);
  {
    std::lock_guard lock(R().mutex);
    R().threads[t->kthread] = t;
  }
  if (StartHostThread(t) != 0) {
    Unregister(t);
    return false;
  }
  R().created.fetch_add(1, std::memory_order_relaxed);
  return true;
}

uint32_t MainThreadStackSize(const PPCContext& ctx, uint8_t* base) {
  ReadDefaultsOnce(ctx, base);
  const uint32_t stack = Defaults().stack_size;
  return stack ? stack : 0x100000;
}

void ThreadHandleClosed(uint32_t kthread) {
  const ThreadRef t = Find(kthread);
  if (!t) return;
  {
    std::lock_guard lock(R().mutex);
    if (!t->handle) return;
    t->handle = 0;
  }
  Unref(t);
}

ThreadHold HoldThread(uint32_t kthread) { return Find(kthread); }

bool ThreadObjectReferenced(uint32_t kthread) {
  std::lock_guard lock(R().mutex);
  const auto it = R().threads.find(kthread);
  if (it == R().threads.end()) return false;
  ++it->second->references;
  ++it->second->object_references;
  return true;
}

bool ThreadObjectDereferenced(uint32_t kthread) {
  const ThreadRef t = Find(kthread);
  if (!t) return false;
  {
    std::lock_guard lock(R().mutex);
    if (t->object_references == 0) return false;
    --t->object_references;
  }
  Unref(t);
  return true;
}

void ThreadStats(uint64_t out[6]) {
  const Registry& r = R();
  out[0] = r.created.load();
  out[1] = r.exited.load();
  out[2] = r.self_suspends.load();
  out[3] = r.other_suspends.load();
  out[4] = r.resumes.load();
  out[5] = r.delays.load();
}

namespace testing {
void SetHostThreadStarter(HostThreadStarter starter) { R().starter.store(starter ? starter : &pthread_create); }

uint32_t StackRequest(uint32_t requested, uint32_t image_default) {
  const uint64_t wanted = uint64_t{requested ? requested : image_default} + 0xFFF;
  const uint64_t size = std::max<uint64_t>(wanted, 0x4000) & ~uint64_t{0xFFF};
  return size > 0xFFFFF000u ? 0 : uint32_t(size);
}
}  // namespace testing

}  // namespace detail
}  // namespace zq6rt::hooks

// ---- the hooks ---------------------------------------------------------------------------------------

extern "C" void __wrap___imp__ExCreateThread(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "ExCreateThread");
  if (!Native()) return __imp__ExCreateThread(ctx, base);
  auto [handle_out, stack_size, id_out, wrapper, entry, context, flags] =
      zq6rt::HookArgs<GuestAddr, uint32_t, GuestAddr, GuestAddr, GuestAddr, uint32_t, uint32_t>(ctx);
  zq6abi::NoteRuntimeThread();
  detail::ParkIfQuiescing();
  ReadDefaultsOnce(ctx, base);

  const uint32_t creator = CallerKThread(ctx, base);
  zq6k::thread::Params p = BaseParams(Defaults(), base, ctx.r13.u32);
  p.stack_size = detail::testing::StackRequest(stack_size, Defaults().stack_size);
  p.start_address = entry;
  p.creation_flags = flags;
  p.processor = flags >= kProcessorFlags ? ProcessorOf(flags >> 24) : RotateProcessor();
  const ThreadRef t = NewRecord(base, p);
  std::string error = "no memory for the stack";
  if (!p.stack_size || !zq6k::thread::Create(*t->memory, p, &t->block, &error)) {
    std::fprintf(stderr, "THREADS: ExCreateThread failed: %s\n", error.c_str());
    return zq6rt::SetResult(ctx, zq6k::status::kNoMemory);
  }
  t->kthread = t->block.kthread;
  t->pcr = t->block.pcr;
  t->start_wrapper = wrapper;
  t->start_context = context;
  // A kernel name of its own (a host thread would inherit its creator's), so that sampling by name
  // (ZQ6_PROFILE_THREAD) and the stall lines tell the game's threads apart.
  char name[16];
  std::snprintf(name, sizeof name, "zq6-game-%x", p.thread_id);
  t->name = name;
  sync::ThreadRegister(t->kthread);

  uint32_t handle = 0;  // the handle object made, if any
  if (handle_out) {
    uint32_t written = t->kthread;
    if (!(flags & kHandleIsThread)) {
      written = handle = t->handle = detail::ObjectHandleCreate(t->kthread);
      if (!handle) {
        // The object handles are used up: nothing of the thread stays (the record takes its blocks).
        std::fputs("THREADS: ExCreateThread failed: no object handle left\n", stderr);
        sync::ThreadUnregister(t->kthread);
        return zq6rt::SetResult(ctx, zq6k::status::kNoMemory);
      }
      t->references = 2;
    }
    StoreBE<uint32_t>(base + handle_out, written);
  }
  if (id_out) StoreBE<uint32_t>(base + id_out, p.thread_id);
  {
    std::lock_guard lock(R().mutex);
    R().threads[t->kthread] = t;
  }
  // Everything the trace line shows, taken before the thread runs (and may finish).
  const zq6k::mem::Memory::Stack stack = t->block.stack;
  const uint32_t kthread = t->kthread, pcr = t->pcr;
  if (StartHostThread(t) != 0) {
    Unregister(t);
    // A handle left in the table would name a freed KTHREAD that a later thread may get again.
    if (handle) {
      detail::NativeObjectClose(handle);
      StoreBE<uint32_t>(base + handle_out, 0);
    }
    return zq6rt::SetResult(ctx, zq6k::status::kNoMemory);
  }
  R().created.fetch_add(1, std::memory_order_relaxed);
  if (Tracing()) {
    std::fprintf(stderr,
                 "THREADS +%u kthread %08X pcr %08X stack %08X..%08X handle %08X entry %08X (xapi %08X) ctx %08X "
                 "flags %08X cpu %u by %08X\n",
                 p.thread_id, kthread, pcr, stack.low, stack.high, handle, entry, wrapper, context, flags,
                 unsigned{p.processor}, creator);
  }
  zq6rt::SetResult(ctx, zq6k::status::kSuccess);
}

extern "C" void __wrap___imp__ExTerminateThread(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "ExTerminateThread");
  if (!Native() || !tl_current) return __imp__ExTerminateThread(ctx, base);
  auto [status] = zq6rt::HookArgs<uint32_t>(ctx);
  Finish(Find(tl_current->kthread), status);
  // Unwinds the host thread through its main routine, which lets the guest identity go.
  pthread_exit(nullptr);
}

extern "C" void __wrap___imp__NtSuspendThread(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtSuspendThread");
  if (!Native()) return __imp__NtSuspendThread(ctx, base);
  auto [handle, previous_out] = zq6rt::HookArgs<uint32_t, GuestAddr>(ctx);
  const ThreadRef t = FindByHandle(handle);
  if (!t) return __imp__NtSuspendThread(ctx, base);
  uint8_t* k = base + t->kthread;
  {
    std::unique_lock lock(t->mutex);
    if (KThread::Terminated::Load(k)) return zq6rt::SetResult(ctx, zq6k::status::kThreadIsTerminating);
    const uint8_t previous = KThread::SuspendCount::Load(k);
    KThread::SuspendCount::Store(k, uint8_t(previous + 1));
    if (previous_out) StoreBE<uint32_t>(base + previous_out, previous);
    if (t->kthread == CallerKThread(ctx, base)) {
      R().self_suspends.fetch_add(1, std::memory_order_relaxed);
      t->cv.wait(lock, [&] { return KThread::SuspendCount::Load(k) == 0 || Quiescing(); });
    } else {
      R().other_suspends.fetch_add(1, std::memory_order_relaxed);
      if (!R().other_suspend_warned.exchange(true)) {
        std::fputs("THREADS: a thread other than the caller was suspended (cooperative: it stops at its next wait or delay)\n",
                   stderr);
      }
    }
  }
  detail::ParkIfQuiescing();
  zq6rt::SetResult(ctx, zq6k::status::kSuccess);
}

namespace {
// The suspend count before; the thread goes on at its gate once the count is 0.
uint32_t Resume(NThread& t) {
  std::lock_guard lock(t.mutex);
  uint8_t* k = t.base + t.kthread;
  const uint8_t previous = KThread::SuspendCount::Load(k);
  if (previous) KThread::SuspendCount::Store(k, uint8_t(previous - 1));
  R().resumes.fetch_add(1, std::memory_order_relaxed);
  t.cv.notify_all();
  return previous;
}
}  // namespace

extern "C" void __wrap___imp__NtResumeThread(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtResumeThread");
  if (!Native()) return __imp__NtResumeThread(ctx, base);
  auto [handle, previous_out] = zq6rt::HookArgs<uint32_t, GuestAddr>(ctx);
  const ThreadRef t = FindByHandle(handle);
  if (!t) return __imp__NtResumeThread(ctx, base);
  const uint32_t previous = Resume(*t);
  if (previous_out) StoreBE<uint32_t>(base + previous_out, previous);
  zq6rt::SetResult(ctx, zq6k::status::kSuccess);
}

extern "C" void __wrap___imp__KeResumeThread(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeResumeThread");
  if (!Native()) return __imp__KeResumeThread(ctx, base);
  auto [kthread] = zq6rt::HookArgs<GuestAddr>(ctx);
  const ThreadRef t = Find(kthread);
  if (!t) return __imp__KeResumeThread(ctx, base);
  zq6rt::SetResult(ctx, Resume(*t));
}

extern "C" void __wrap___imp__KeSetAffinityThread(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeSetAffinityThread");
  if (!Native()) return __imp__KeSetAffinityThread(ctx, base);
  auto [kthread, mask, previous_out] = zq6rt::HookArgs<GuestAddr, uint32_t, GuestAddr>(ctx);
  const ThreadRef t = Find(kthread);
  if (!t) return __imp__KeSetAffinityThread(ctx, base);
  if (mask == 0) return zq6rt::SetResult(ctx, zq6k::status::kInvalidParameter);
  {
    std::lock_guard lock(t->mutex);
    uint8_t* k = base + kthread;
    if (previous_out) StoreBE<uint32_t>(base + previous_out, 1u << KThread::Processor::Load(k));
    const uint8_t processor = (mask & 0xFF) ? ProcessorOf(mask & 0xFF) : RotateProcessor();
    KThread::Processor::Store(k, processor);
    Pcr::Processor::Store(base + t->pcr, processor);
  }
  zq6rt::SetResult(ctx, zq6k::status::kSuccess);
}

extern "C" void __wrap___imp__KeSetBasePriorityThread(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeSetBasePriorityThread");
  if (!Native()) return __imp__KeSetBasePriorityThread(ctx, base);
  auto [kthread, increment] = zq6rt::HookArgs<GuestAddr, int32_t>(ctx);
  const ThreadRef t = Find(kthread);
  if (!t) return __imp__KeSetBasePriorityThread(ctx, base);
  int32_t previous;
  {
    std::lock_guard lock(t->mutex);
    previous = t->priority_class;
    t->priority_class = increment > 34 ? 2 : increment > 17 ? 1 : increment < -34 ? -2 : increment < -17 ? -1 : 0;
    KThread::BasePriority::Store(base + kthread, uint8_t(std::clamp(increment, 0, 31)));
  }
  zq6rt::SetResult(ctx, previous);
}

extern "C" void __wrap___imp__KeDelayExecutionThread(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeDelayExecutionThread");
  if (!Native() || !tl_current) return __imp__KeDelayExecutionThread(ctx, base);
  auto [mode, alertable, interval_address] = zq6rt::HookArgs<uint32_t, uint32_t, GuestAddr>(ctx);
  R().delays.fetch_add(1, std::memory_order_relaxed);
  Gate(*tl_current);
  const int64_t interval = interval_address ? LoadBE<int64_t>(base + interval_address) : 0;
  // Relative intervals are negative counts of 100 ns, taken whole (the most negative one too) and slept
  // in pieces of at most an hour, so that a thread sleeping "for ever" still parks at the quiesce.
  // Each piece sleeps to its deadline: a signal (the stall watchdog's and the profiler's samples come
  // every few milliseconds) must not cut the game's delay short.
  uint64_t ticks = interval < 0 ? 0 - static_cast<uint64_t>(interval) : 0;
  if (ticks < 10'000) {
    zq6os::YieldThread();
  } else {
    constexpr uint64_t kHour = 36'000'000'000;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    while (ticks) {
      const uint64_t piece = std::min(ticks, kHour);
      const uint64_t ns = uint64_t(deadline.tv_nsec) + piece * 100;
      deadline.tv_sec += time_t(ns / 1'000'000'000);
      deadline.tv_nsec = long(ns % 1'000'000'000);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
      }
      ticks -= piece;
      detail::ParkIfQuiescing();
    }
  }
  Gate(*tl_current);
  zq6rt::SetResult(ctx, zq6k::status::kSuccess);
}

extern "C" void __wrap___imp__KeGetCurrentProcessType(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeGetCurrentProcessType");
  if (!Native() || !tl_current) return __imp__KeGetCurrentProcessType(ctx, base);
  const uint8_t* pcr = base + ctx.r13.u32;
  const uint8_t type = Pcr::ProcessTypeSet::Load(pcr) ? Pcr::ProcessType::Load(pcr)
                                                      : KThread::ProcessType::Load(base + CallerKThread(ctx, base));
  zq6rt::SetResult(ctx, uint32_t{type});
}

extern "C" void __wrap___imp__KeEnterCriticalRegion(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeEnterCriticalRegion");
  if (!Native() || !tl_current) return __imp__KeEnterCriticalRegion(ctx, base);
  uint8_t* k = base + CallerKThread(ctx, base);
  KThread::CriticalRegion::Store(k, int32_t(uint32_t(KThread::CriticalRegion::Load(k)) - 1));
}

extern "C" void __wrap___imp__KeLeaveCriticalRegion(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeLeaveCriticalRegion");
  if (!Native() || !tl_current) return __imp__KeLeaveCriticalRegion(ctx, base);
  uint8_t* k = base + CallerKThread(ctx, base);
  KThread::CriticalRegion::Store(k, int32_t(uint32_t(KThread::CriticalRegion::Load(k)) + 1));
}

extern "C" void __wrap___imp__KeTlsAlloc(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeTlsAlloc");
  if (!Native()) return __imp__KeTlsAlloc(ctx, base);
  ReadDefaultsOnce(ctx, base);
  const uint32_t process = KThread::ProcessRecord::Load(base + CallerKThread(ctx, base));
  if (!process) return zq6rt::SetResult(ctx, ~0u);
  // Slots past the count the threads' slot arrays were built with would land outside them.
  const uint32_t limit = TlsSlotLimit();
  uint32_t slot = ~0u;
  {
    std::lock_guard lock(TlsMutex());
    for (uint32_t w = 0; w < ProcessRecord::kTlsBitmapWords && w * 32 < limit; ++w) {
      uint8_t* word = base + process + ProcessRecord::kTlsBitmap + 4 * w;
      const uint32_t usable = limit - w * 32 >= 32 ? ~0u : ~(~0u >> (limit - w * 32));
      const uint32_t free = LoadBE<uint32_t>(word) & usable;
      if (!free) continue;
      const uint32_t bit = __builtin_clz(free);
      StoreBE<uint32_t>(word, LoadBE<uint32_t>(word) & ~(0x80000000u >> bit));
      slot = 32 * w + bit;
      break;
    }
  }
  if (slot != ~0u) sync::TlsSet(base, ctx.r13.u32, slot, 0);
  zq6rt::SetResult(ctx, slot);
}

extern "C" void __wrap___imp__KeTlsFree(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "KeTlsFree");
  if (!Native()) return __imp__KeTlsFree(ctx, base);
  auto [slot] = zq6rt::HookArgs<uint32_t>(ctx);
  if (slot == ~0u) return zq6rt::SetResult(ctx, uint32_t{0});
  const uint32_t process = KThread::ProcessRecord::Load(base + CallerKThread(ctx, base));
  if (process && slot < TlsSlotLimit()) {
    std::lock_guard lock(TlsMutex());
    uint8_t* word = base + process + ProcessRecord::kTlsBitmap + 4 * (slot / 32);
    const uint32_t bit = 0x80000000u >> (slot % 32);
    if (!(LoadBE<uint32_t>(word) & bit)) {
      sync::TlsSet(base, ctx.r13.u32, slot, 0);
      {
        // Under the registry mutex: a thread seen alive keeps its PCR and TLS block until it is let go.
        std::lock_guard registry(R().mutex);
        for (const auto& [kthread, t] : R().threads) {
          if (t->alive && KThread::ProcessRecord::Load(base + kthread) == process) sync::TlsSet(base, t->pcr, slot, 0);
        }
      }
      StoreBE<uint32_t>(word, LoadBE<uint32_t>(word) | bit);
    }
  }
  zq6rt::SetResult(ctx, uint32_t{1});
}
