/*
 * Supports the optional memory-hook traces: a trace file opened on first use, whose lines go in
 * under one mutex and are flushed at once, and two timing wrappers that run a guest export, time
 * it with the steady clock and add the result to atomic counters private to each wrapper. Switch
 * values sit in function-local statics, so each environment variable is read on the first call
 * only. The open flag is set when Trace() opens the file and cleared by Line once the file reports
 * it is no longer open, so FileOpen answers without taking the lock.
 */
#include "kernel/memory_trace.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "os/guest_bytes.h"
#include "os/switches.h"
#include "os/written_file.h"
#include "os/zq6os.h"
#include "rt/process_clock.h"

namespace zq6k::memtrace {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t MicrosecondsSince(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Raises max to value with a compare-exchange loop; a failed exchange reloads seen, so the loop
// stops as soon as another thread has stored something at least as large. Example: max 5, this
// call brings 9 while another thread stores 12 first, and 12 stays.
void RaiseMax(std::atomic<uint64_t>& max, uint64_t value) {
  uint64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Lines from several threads go in under this lock; the flag tells without it whether the file is open.
std::mutex g_trace_mutex;
std::atomic<bool> g_trace_open{false};

zq6os::TraceFile& Trace() {
  // Built once through the static's thread-safe initialisation and never freed, so lines written
  // while the process exits still find it; an unset or empty switch leaves it unopened and the
  // flag false.
  static zq6os::TraceFile* const file = [] {
    auto* trace = new zq6os::TraceFile("ZQ6_MEM_TRACE");
    const char* path = zq6os::SwitchText("ZQ6_MEM_TRACE");
    if (path && *path && trace->Open(path)) g_trace_open.store(true);
    return trace;
  }();
  return *file;
}

}  // namespace

// Calls Trace() first so that the switch is read and the file opened before the flag is looked at.
bool FileOpen() {
  Trace();
  return g_trace_open.load(std::memory_order_relaxed);
}

void Line(const char* format, ...) {
  zq6os::TraceFile& trace = Trace();
  std::lock_guard lock(g_trace_mutex);
  va_list args;
  va_start(args, format);
  trace.VPrintf(format, args);
  va_end(args);
  trace.Flush();  // each line at once: memory calls are few, and a crash is what the trace is read after
  if (!trace.is_open()) g_trace_open.store(false, std::memory_order_relaxed);
}

uint32_t GuestWord(const uint8_t* base, uint32_t address) {
  return address ? mem::LoadBE<uint32_t>(base + address) : 0;
}

bool AllocTimingOn() {
  static const bool on = zq6os::SwitchSet("ZQ6_ALLOC_TRACE");
  return on;
}

// The size is r4 (r5 is the protection).
void TimedPhysicalAlloc(PPCFunc* allocate, PPCContext& ctx, uint8_t* base) {
  static std::atomic<uint64_t> calls{0}, total_us{0}, bytes{0}, max_us{0};
  const uint32_t size = ctx.r4.u32;
  const auto start = Clock::now();
  allocate(ctx, base);
  const uint64_t us = MicrosecondsSince(start);
  const uint64_t n = calls.fetch_add(1) + 1;
  const uint64_t total = total_us.fetch_add(us) + us;
  bytes.fetch_add(size);
  RaiseMax(max_us, us);
  if (us > 20000 || n % 500 == 0) {
    std::fprintf(stderr, "ALLOC n=%llu total=%.1fms max=%.2fms last=%lluus size_arg=%x\n",
                 static_cast<unsigned long long>(n), static_cast<double>(total) / 1000.0,
                 static_cast<double>(max_us.load()) / 1000.0, static_cast<unsigned long long>(us), size);
  }
}

const CopySettings& Copy() {
  static const CopySettings settings = [] {
    return CopySettings{!zq6os::SwitchOff("ZQ6_FAST_MEMCPY"), zq6os::SwitchSet("ZQ6_COPY_TRACE")};
  }();
  return settings;
}

void TimedCopy(PPCFunc* copy, PPCContext& ctx, uint8_t* base, bool fast) {
  static std::atomic<uint64_t> calls{0}, bytes{0}, total_us{0};
  const uint32_t n = ctx.r5.u32;
  const auto start = Clock::now();
  copy(ctx, base);
  const auto elapsed = Clock::now() - start;
  const uint64_t us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  const uint64_t count = calls.fetch_add(1) + 1;
  const uint64_t all_bytes = bytes.fetch_add(n) + n;
  const uint64_t all_us = total_us.fetch_add(us) + us;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (ms > 2.0) {
    std::fprintf(stderr, "T+%.2fs COPY %u bytes took %.1f ms (%s)\n", zq6rt::hooks::SinceStart(), n, ms,
                 fast ? "host" : "guest loop");
  }
  // The count covers every thread's calls, so a COPYSTAT line appears on each 2000th call,
  // whichever thread makes it.
  if (count % 2000 == 0) {
    std::fprintf(stderr, "T+%.2fs COPYSTAT calls=%llu bytes=%.1f MB total=%.1f ms\n", zq6rt::hooks::SinceStart(),
                 static_cast<unsigned long long>(count), static_cast<double>(all_bytes) / 1048576.0,
                 static_cast<double>(all_us) / 1000.0);
  }
}

}  // namespace zq6k::memtrace
