/*
 * Runs the opt-in native-thread self-test. NativeThreadsOnFrame counts presented frames and, once,
 * calls Start. Start builds the comparison document with CompareLiveThread, sets up one shared
 * guest page, and creates up to n guest thread blocks, each driven by a detached Worker host
 * thread, plus one Report thread. All of these threads share the never-freed World through
 * g_world. Counters are host atomics, while the two shared guest counters are changed only under a
 * native critical section or spin lock. StopAtExit, registered with atexit, sets `stopping` under
 * guest_lock so that Report stops before its next guest read and the workers park at the top of
 * their next iteration.
 */
#include "kernel/hooks_kthreads.h"

#include <time.h>
#include <xmmintrin.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "kernel/mem/memory.h"
#include "kernel/sync/sync.h"
#include "kernel/thread/thread_block.h"
#include "os/guest_bytes.h"
#include "os/json_text.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/written_file.h"
#include "os/zq6os.h"
#include "rt/boundary.h"

namespace zq6k::selftest {
namespace {

using thread::KThread;
using thread::Pcr;

constexpr uint32_t kMaxWorkers = 16;
constexpr uint32_t kStartFrame = 120;
constexpr uint32_t kProbeTlsSlots = 1024;
constexpr uint32_t kWorkerStack = 0x20000;
constexpr uint32_t kWorkerTlsSlots = 64;
// Worker i gets thread id 0x7000 + i, so 16 workers use 0x7000 to 0x700F.
constexpr uint32_t kWorkerFirstId = 0x7000;
constexpr uint32_t kCopyBytes = 8192;
// Both ranges lie in the worker's own stack body: the source covers low+0x1000 to low+0x2FFF and
// the destination covers low+0x5000 to low+0x6FFF, so the two never overlap.
constexpr uint32_t kSourceOffset = 0x1000;  // from the worker's stack body low
constexpr uint32_t kDestinationOffset = 0x5000;
// These are MXCSR's six exception mask bits, so no SSE floating-point exception traps in a worker.
constexpr uint32_t kMxcsrMaskAll = 0x1F80;
constexpr long kWorkerSleepNs = 700000;
constexpr int kReportSeconds = 10;
// The check runs before each append, so the text can pass the cap by one entry, at most 63 more
// characters.
constexpr size_t kDifferenceTextCap = 1499;

// The shared guest page.
constexpr uint32_t kPageBytes = 0x1000;
// Offsets in the shared page: the critical section at 0, its counter at 0x40, the spin lock at
// 0x80 and its counter at 0x88.
constexpr uint32_t kSharedSection = 0x00;
constexpr uint32_t kSharedCounter = 0x40;
constexpr uint32_t kSharedSpinLock = 0x80;
constexpr uint32_t kSharedSpinCounter = 0x88;

// The workers bump these with relaxed adds; Report only reads them, so a report is a
// near-simultaneous snapshot, not an exact one.
struct Counters {
  std::atomic<uint64_t> iterations{0}, copy_calls{0}, copy_errors{0}, bytes_copied{0}, enters{0}, tls_errors{0},
      irql_errors{0}, spin_sections{0};
};

// Everything the workers and the report thread read: made once, never freed (they outlive main).
struct World {
  uint8_t* base = nullptr;
  uint32_t page = 0;
  std::string comparison;
  std::string report_path;
  Counters counters;
  // At exit: set under `guest_lock`; from then on nobody touches guest memory.
  std::mutex guest_lock;
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> running{0};
};
// Set once by Start before any worker or Report thread is started, so those threads never see it
// null.
World* g_world = nullptr;

// Guest words that several threads read and write (the shared counters): aligned, big-endian.
uint32_t LoadShared(const uint8_t* base, uint32_t address) {
  // The atomic_ref needs the word 4-byte aligned. The byte swap turns the guest's big-endian word
  // into a host value, and StoreShared swaps back.
  const uint32_t raw =
      std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t*>(base + address)).load(std::memory_order_relaxed);
  return __builtin_bswap32(raw);
}
void StoreShared(uint8_t* base, uint32_t address, uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + address))
      .store(__builtin_bswap32(value), std::memory_order_relaxed);
}

void SleepNs(long ns) {
  // clock_nanosleep returns the error number itself rather than setting errno. On EINTR, `left`
  // already holds the remaining time, so the loop sleeps only the rest.
  timespec left = {ns / 1000000000, ns % 1000000000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

// Parks a thread that must no longer touch guest memory, for the rest of the process.
[[noreturn]] void ParkForEver() {
  // Just under one second per sleep, because tv_nsec must stay below 1000000000.
  for (;;) SleepNs(999999999);
}

// ---- comparison -------------------------------------------------------------------------------------

uint32_t Word(const uint8_t* base, uint32_t address) { return mem::LoadBE<uint32_t>(base + address); }

// The four guest addresses that anchor pointer-like words: PCR, KTHREAD, stack high end and TLS
// block.
struct Bases {
  uint32_t pcr, kthread, stack_high, tls_block;
};

// The live word and the probe's lie at the same distance from corresponding bases, within each base's
// window.
bool SameRelativePointer(uint32_t live, uint32_t ours, const Bases& l, const Bases& o) {
  // The subtraction is unsigned, so a live word below the base wraps to a huge d and fails the
  // window check. For example, live = pcr+0x20 and ours = probe.pcr+0x20 give d = 0x20 on both
  // sides and count as a relative match.
  const auto same = [&](uint32_t lb, uint32_t ob, uint32_t most) {
    const uint32_t d = live - lb;
    return d <= most && ours - ob == d;
  };
  // The TLS block gets a 1 MiB window; the others get 4 KiB.
  return same(l.pcr, o.pcr, 0xFFF) || same(l.kthread, o.kthread, 0xFFF) || same(l.stack_high, o.stack_high, 0xFFF) ||
         same(l.tls_block, o.tls_block, 0xFFFFF);
}

void AppendEntry(std::string& doc, const char* name, const uint8_t* base, uint32_t live, uint32_t ours, uint32_t bytes,
                 const Bases& l, const Bases& o) {
  uint32_t identical = 0, relative = 0, live_only = 0, different = 0;
  std::string texts;
  // Words are compared four bytes at a time; when `bytes` is not a multiple of 4, the trailing
  // bytes are skipped.
  for (uint32_t at = 0; at + 4 <= bytes; at += 4) {
    const uint32_t a = Word(base, live + at), b = Word(base, ours + at);
    if (a == b) {
      ++identical;
      continue;
    }
    if (SameRelativePointer(a, b, l, o)) {
      ++relative;
      continue;
    }
    // A zero on the probe's side counts as live_only (a field the probe left unset), anything else
    // as different. Both kinds are listed up to the text cap.
    ++(b == 0 ? live_only : different);
    if (texts.size() <= kDifferenceTextCap) {
      char text[64];
      if (b == 0) {
        std::snprintf(text, sizeof text, "\"+%X: live %08X, ours 0\"", at, a);
      } else {
        std::snprintf(text, sizeof text, "\"+%X: live %08X, ours %08X\"", at, a, b);
      }
      if (!texts.empty()) texts += ", ";
      texts += text;
    }
  }
  char head[256];
  std::snprintf(head, sizeof head,
                " \"%s\": {\"words\": %u, \"identical\": %u, \"same_relative_pointer\": %u, \"live_only\": %u, "
                "\"different\": %u, \"first_differences\": [",
                name, bytes / 4, identical, relative, live_only, different);
  doc += head;
  doc += texts;
  // Each entry ends with a comma; CompareLiveThread closes the object with a final field so the
  // JSON stays valid.
  doc += "]},\n";
}

std::string ErrorDocument(const std::string& error) { return "{\"error\": " + zq6os::JsonString(error) + "}"; }

// ---- workers ------------------------------------------------------------------------------------------

void Worker(uint32_t i, uint8_t* base, thread::Block block) {
  World& w = *g_world;
  Counters& c = w.counters;
  PPCContext ctx{};
  // The guest stack pointer is the block's high end rounded down to 16 bytes, minus 256 bytes of
  // headroom.
  ctx.r1.u64 = (block.stack.high & ~15u) - 256;
  ctx.r13.u64 = block.pcr;
  // The masks go into both the host register and ctx, so the guest copy runs with all exceptions
  // masked.
  const uint32_t mxcsr = _mm_getcsr() | kMxcsrMaskAll;
  _mm_setcsr(mxcsr);
  ctx.mxcsr = mxcsr;
  const uint32_t pcr = block.pcr;
  const uint32_t source = block.stack.low + kSourceOffset;
  const uint32_t destination = block.stack.low + kDestinationOffset;
  const uint32_t lock = w.page + kSharedSpinLock;
  for (uint32_t n = 0;; ++n) {
    // The acquire pairs with the release store in StopAtExit. The running count drops before
    // parking, which lets StopAtExit stop waiting.
    if (w.stopping.load(std::memory_order_acquire)) {
      w.running.fetch_sub(1);
      ParkForEver();
    }
    // The pattern changes with the worker and the iteration, so a copy that left last iteration's
    // bytes in place would still fail the compare.
    for (uint32_t k = 0; k < kCopyBytes; ++k) base[source + k] = SourceByte(i, n, k);
    // Clearing the destination first means a copy that writes nothing is caught by memcmp.
    std::memset(base + destination, 0, kCopyBytes);
    ctx.r3.u64 = destination;
    ctx.r4.u64 = source;
    ctx.r5.u64 = kCopyBytes;
    // Calls the translated routine directly, the one that sub_826A85E8 in hooks_memory.cpp calls
    // when neither its trace nor its fast setting is on.
    __imp__sub_826A85E8(ctx, base);
    c.copy_calls.fetch_add(1, std::memory_order_relaxed);
    c.bytes_copied.fetch_add(kCopyBytes, std::memory_order_relaxed);
    // Counts an error when r3 does not come back as the destination or when the bytes differ.
    if (ctx.r3.u32 != destination || std::memcmp(base + source, base + destination, kCopyBytes) != 0) {
      c.copy_errors.fetch_add(1, std::memory_order_relaxed);
    }

    // The read-modify-write of the shared guest counter needs the critical section. Without it,
    // increments from different workers could be lost, and the counter would fall behind `enters`
    // by more than the copies in flight.
    sync::CritEnter(base, pcr, w.page + kSharedSection);
    StoreShared(base, w.page + kSharedCounter, LoadShared(base, w.page + kSharedCounter) + 1);
    sync::CritLeave(base, pcr, w.page + kSharedSection);
    c.enters.fetch_add(1, std::memory_order_relaxed);

    const uint32_t value = i ^ (n * 0x9E3779B1u);
    // Each worker uses slot i + 3 (3 to 18 for 16 workers), which stays inside its 64 TLS slots.
    sync::TlsSet(base, pcr, i + 3, value);
    if (sync::TlsGet(base, pcr, i + 3) != value) c.tls_errors.fetch_add(1, std::memory_order_relaxed);

    // SpinAcquireRaising returns the IRQL before it raised. After the release lowers it again, the
    // PCR's current IRQL must equal that value, or an IRQL error is counted.
    const uint8_t previous = sync::SpinAcquireRaising(base, pcr, lock);
    StoreShared(base, w.page + kSharedSpinCounter, LoadShared(base, w.page + kSharedSpinCounter) + 1);
    sync::SpinReleaseLowering(base, pcr, lock, previous);
    if (Pcr::CurrentIrql::Load(base + pcr) != previous) c.irql_errors.fetch_add(1, std::memory_order_relaxed);
    c.spin_sections.fetch_add(1, std::memory_order_relaxed);

    c.iterations.fetch_add(1, std::memory_order_relaxed);
    SleepNs(kWorkerSleepNs);
  }
}

void Report(int workers, uint8_t* base) {
  World& w = *g_world;
  const Counters& c = w.counters;
  for (int seconds = kReportSeconds;; seconds += kReportSeconds) {
    // The first report comes after 10 s, and the T+ label grows by 10 each time.
    SleepNs(long(kReportSeconds) * 1000000000);
    // Holding guest_lock across the guest reads and the file write means StopAtExit cannot set
    // stopping while a report is still reading guest memory.
    std::lock_guard lock(w.guest_lock);
    if (w.stopping.load()) break;
    const uint64_t iterations = c.iterations.load(), calls = c.copy_calls.load(), bytes = c.bytes_copied.load(),
                   copy_errors = c.copy_errors.load(), enters = c.enters.load(), tls_errors = c.tls_errors.load(),
                   irql_errors = c.irql_errors.load(), spins = c.spin_sections.load();
    // Right after the counters, so that only the operations in flight (one per worker) lie between.
    const uint32_t shared = LoadShared(base, w.page + kSharedCounter);
    const uint32_t shared_spins = LoadShared(base, w.page + kSharedSpinCounter);
    std::fprintf(stderr,
                 "NTHREADS T+%ds iterations %" PRIu64 ", guest memcpy %" PRIu64 " (%.1f MB, errors %" PRIu64
                 "), critical sections %" PRIu64 ", tls errors %" PRIu64 ", irql errors %" PRIu64
                 ", spin sections %" PRIu64 "\n",
                 seconds, iterations, calls, double(bytes) / 1000000.0, copy_errors, enters, tls_errors, irql_errors,
                 spins);
    // Without ZQ6_THREADS_REPORT, only the stderr line is written.
    if (w.report_path.empty()) continue;
    char head[640];
    std::snprintf(head, sizeof head,
                  "{\"threads\": %d, \"seconds\": %d, \"iterations\": %" PRIu64 ", \"guest_memcpy_calls\": %" PRIu64
                  ", \"bytes_copied\": %" PRIu64 ", \"copy_errors\": %" PRIu64 ", \"critical_section_enters\": %" PRIu64
                  ", \"tls_errors\": %" PRIu64 ", \"irql_errors\": %" PRIu64 ", \"spin_lock_sections\": %" PRIu64
                  ", \"shared_counter_in_guest_memory\": %u, \"shared_spin_counter_in_guest_memory\": %u, "
                  "\"live_comparison\": ",
                  workers, seconds, iterations, calls, bytes, copy_errors, enters, tls_errors, irql_errors, spins,
                  shared, shared_spins);
    // The comparison document becomes the value of live_comparison, and "}\n" closes the outer
    // object.
    zq6rt::hooks::detail::WriteThreadsReport(w.report_path, head + w.comparison + "}\n");
  }
  // Once stopping is seen, the thread parks for the rest of the process instead of returning.
  ParkForEver();
}

// At exit, before the guest address space is unmapped: the report stops at once, the workers at their
// next iteration (waited for at most a second).
void StopAtExit() {
  World& w = *g_world;
  {
    std::lock_guard lock(w.guest_lock);
    w.stopping.store(true, std::memory_order_release);
  }
  // Polls every millisecond for up to one second. Each worker sleeps 0.7 ms per iteration, so it
  // usually reaches the stopping check well within that time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (w.running.load() != 0 && std::chrono::steady_clock::now() < deadline) SleepNs(1000000);
}

void Start(uint32_t workers, uint32_t live_pcr, uint8_t* base) {
  mem::Memory* memory = mem::GlobalMemory();
  // Without the native heaps there is no guest memory to place thread blocks in, so nothing
  // starts, and NativeThreadsOnFrame never retries.
  if (!memory) {
    std::fprintf(stderr, "NTHREADS needs the native heaps (--heaps=native): not starting\n");
    return;
  }
  // Built first: the probe block it creates is destroyed again before the workers' blocks are
  // made.
  std::string comparison = CompareLiveThread(base, live_pcr);

  const uint32_t page = memory->AllocRecordPages(kPageBytes);
  // If no page is available, the test quietly does not start: no World, no workers and no report.
  if (!page) return;
  sync::CritInit(base, page + kSharedSection, 0);
  StoreShared(base, page + kSharedCounter, 0);
  StoreShared(base, page + kSharedSpinLock, 0);
  StoreShared(base, page + kSharedSpinCounter, 0);

  // Never freed, because the parked workers and the report thread still hold references to it
  // after main returns.
  g_world = new World();
  g_world->base = base;
  g_world->page = page;
  g_world->comparison = std::move(comparison);
  if (const char* path = zq6os::SwitchText("ZQ6_THREADS_REPORT")) g_world->report_path = path;
  // Registered only once, because Start runs only once.
  std::atexit(&StopAtExit);

  int started = 0;
  for (uint32_t i = 0; i < workers; ++i) {
    thread::Params p;
    p.stack_size = kWorkerStack;
    p.tls_slot_count = kWorkerTlsSlots;
    p.thread_id = kWorkerFirstId + i;
    // Workers are spread over processors 0 to 5, so worker 6 shares processor 0 with worker 0.
    p.processor = static_cast<uint8_t>(i % 6);
    p.process_type = 1;
    thread::Block block;
    std::string error;
    if (!thread::Create(*memory, p, &block, &error)) {
      std::fprintf(stderr, "NTHREADS thread %d: %s\n", int(i), error.c_str());
      continue;
    }
    // The count goes up before the thread can run, so an early stop never takes it below zero; it
    // is taken back when the thread could not be started.
    g_world->running.fetch_add(1);
    if (!zq6os::DetachOptionalThread("NTHREADS worker thread", &Worker, i, base, block)) {
      g_world->running.fetch_sub(1);
      continue;
    }
    ++started;
  }
  std::fprintf(stderr, "NTHREADS started %d native guest threads (PCR/KTHREAD/TLS/stack from zq6k::mem)\n", started);
  // Report receives the number actually started, which can be below the requested count.
  zq6os::DetachOptionalThread("NTHREADS report thread", &Report, started, base);
}

}  // namespace

// Clamped to 1..16: "40" gives 16, while "0" or a negative value gives 0.
uint32_t WorkerCount(const char* text) {
  const int64_t n = zq6os::LeadingInteger(text);
  if (n <= 0) return 0;
  return n > int64_t(kMaxWorkers) ? kMaxWorkers : static_cast<uint32_t>(n);
}

std::string CompareLiveThread(uint8_t* base, uint32_t pcr) {
  mem::Memory* memory = mem::GlobalMemory();
  if (!memory) return ErrorDocument("no native heaps");
  const uint8_t* p = base + pcr;
  // The live KTHREAD comes from the PCR's current-thread field, and each probe parameter is copied
  // from that record.
  const uint32_t kthread = Pcr::CurrentThread::Load(p);
  const uint8_t* k = base + kthread;
  thread::Params params;
  // The live stack size is the distance from its limit up to its base.
  params.stack_size = KThread::StackBase::Load(k) - KThread::StackLimit::Load(k);
  params.tls_slot_count = kProbeTlsSlots;
  // The TLS data size is taken as the distance from the PCR's TLS block to the KTHREAD's TLS
  // slots.
  params.tls_data_size = KThread::TlsSlots::Load(k) - Pcr::TlsBlock::Load(p);
  params.thread_id = KThread::ThreadId::Load(k);
  params.start_address = KThread::StartAddress::Load(k);
  params.creation_flags = KThread::CreateOptions::Load(k);
  params.processor = KThread::Processor::Load(k);
  params.process_record = KThread::ProcessRecord::Load(k);
  params.process_type = KThread::ProcessType::Load(k);
  params.creation_time = KThread::CreateTime::Load(k);
  thread::Block probe;
  std::string error;
  if (!thread::Create(*memory, params, &probe, &error)) return ErrorDocument(error);

  const Bases live = {pcr, kthread, KThread::StackBase::Load(k), Pcr::TlsBlock::Load(p)};
  const Bases ours = {probe.pcr, probe.kthread, probe.stack.high, probe.tls_block};
  char line[160];
  std::snprintf(line, sizeof line, " \"live_thread_id\": %u, \"live_tls_static_bytes\": %u, \"live_stack_bytes\": %u,\n",
                params.thread_id, params.tls_data_size, params.stack_size);
  std::string doc = "{\n";
  doc += line;
  AppendEntry(doc, "pcr", base, pcr, probe.pcr, thread::kPcrSize, live, ours);
  AppendEntry(doc, "kthread", base, kthread, probe.kthread, thread::kKThreadSize, live, ours);
  // This final field absorbs the last entry's trailing comma.
  doc += " \"x\": 0\n}";
  // Only the text outlives the probe; its block goes back to the heaps before the document is
  // returned.
  thread::Destroy(*memory, probe);
  return doc;
}

}  // namespace zq6k::selftest

namespace zq6rt::hooks::detail {

void WriteThreadsReport(const std::string& path, const std::string& json) {
  // One writer is shared by every report, so a failure reason is told once across all periods.
  static zq6os::FileWriter writer("NTHREADS report");
  writer.Replace(path, json);
}

void NativeThreadsOnFrame(uint32_t pcr, uint8_t* base) {
  // Read once, on the first frame; if the switch is unset or zero, every later call returns at
  // once.
  static const uint32_t workers = zq6k::selftest::WorkerCount(zq6os::SwitchText("ZQ6_NATIVE_THREADS"));
  static std::atomic<uint32_t> frames{0};
  static std::atomic<bool> started{false};
  if (workers == 0 || started.load(std::memory_order_relaxed)) return;
  // fetch_add returns the old count. The 120th call sees 119 + 1 = 120, which is not below
  // kStartFrame, so it goes on.
  if (frames.fetch_add(1) + 1 < zq6k::selftest::kStartFrame) return;
  // If several presenting threads reach the count together, only the one that flips `started`
  // calls Start.
  if (started.exchange(true)) return;
  zq6k::selftest::Start(workers, pcr, base);
}

}  // namespace zq6rt::hooks::detail
