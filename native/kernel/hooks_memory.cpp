// The game's five memory exports are answered by the SDK runtime (whose heaps the native heap
// authority places); these hooks only observe them. The game's guest memcpy is replaced by one host move.
#include "kernel/hooks_memory.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/mem/guest_bytes.h"
#include "platform/intro_skip.h"
#include "rt/boundary.h"

namespace {

using Clock = std::chrono::steady_clock;

uint64_t MicrosecondsSince(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

void RaiseMax(std::atomic<uint64_t>& max, uint64_t value) {
  uint64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The memory trace file of ZQ6_MEM_TRACE: opened on first use, never closed.
FILE* MemTraceFile() {
  static FILE* const file = [] {
    const char* path = std::getenv("ZQ6_MEM_TRACE");
    return path && *path ? std::fopen(path, "w") : nullptr;
  }();
  return file;
}

__attribute__((format(printf, 1, 2))) void MemTrace(const char* format, ...) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  va_list args;
  va_start(args, format);
  std::vfprintf(MemTraceFile(), format, args);
  va_end(args);
}

// A guest pointer argument of 0 reads as 0.
uint32_t GuestWord(const uint8_t* base, uint32_t address) {
  return address ? zq6k::mem::LoadBE<uint32_t>(base + address) : 0;
}

struct AllocStats {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> total_us{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> max_us{0};
};

// Times MmAllocatePhysicalMemoryEx; the size is r4 (r5 is the protection).
void TimedPhysicalAlloc(PPCContext& ctx, uint8_t* base) {
  static AllocStats stats;
  const uint32_t size = ctx.r4.u32;
  const auto start = Clock::now();
  __imp__MmAllocatePhysicalMemoryEx(ctx, base);
  const uint64_t us = MicrosecondsSince(start);
  const uint64_t n = stats.calls.fetch_add(1) + 1;
  const uint64_t total = stats.total_us.fetch_add(us) + us;
  stats.bytes.fetch_add(size);
  RaiseMax(stats.max_us, us);
  if (us > 20000 || n % 500 == 0) {
    std::fprintf(stderr, "ALLOC n=%llu total=%.1fms max=%.2fms last=%lluus size_arg=%x\n",
                 static_cast<unsigned long long>(n), static_cast<double>(total) / 1000.0,
                 static_cast<double>(stats.max_us.load()) / 1000.0, static_cast<unsigned long long>(us), size);
  }
}

struct CopySettings {
  bool fast;
  bool trace;
};

const CopySettings& Settings() {
  static const CopySettings settings = [] {
    const char* fast = std::getenv("ZQ6_FAST_MEMCPY");
    return CopySettings{!(fast && fast[0] == '0'), std::getenv("ZQ6_COPY_TRACE") != nullptr};
  }();
  return settings;
}

// One host move in place of the translated per-byte loop; r3 stays the destination.
void HostCopy(PPCContext& ctx, uint8_t* base) {
  const uint32_t dst = ctx.r3.u32;
  const uint32_t src = ctx.r4.u32;
  const uint32_t n = ctx.r5.u32;
  ctx.r3.u64 = dst;
  // A length running past the top of the guest space is cut there, never into host memory beyond.
  std::memmove(base + dst, base + src, zq6k::mem::CopyLengthInGuestSpace(dst, src, n));
}

void Copy(PPCContext& ctx, uint8_t* base, bool fast) {
  if (fast) {
    HostCopy(ctx, base);
  } else {
    __imp__sub_826A85E8(ctx, base);
  }
}

__attribute__((noinline)) void TracedCopy(PPCContext& ctx, uint8_t* base, bool fast) {
  static std::atomic<uint64_t> calls{0}, bytes{0}, total_us{0};
  const uint32_t n = ctx.r5.u32;
  const auto start = Clock::now();
  Copy(ctx, base, fast);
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
  if (count % 2000 == 0) {
    std::fprintf(stderr, "T+%.2fs COPYSTAT calls=%llu bytes=%.1f MB total=%.1f ms\n", zq6rt::hooks::SinceStart(),
                 static_cast<unsigned long long>(count), static_cast<double>(all_bytes) / 1048576.0,
                 static_cast<double>(all_us) / 1000.0);
  }
}

}  // namespace

extern "C" void __wrap___imp__NtAllocateVirtualMemory(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtAllocateVirtualMemory");
  if (!MemTraceFile()) return __imp__NtAllocateVirtualMemory(ctx, base);
  const uint32_t base_ptr = ctx.r3.u32, size_ptr = ctx.r4.u32, type = ctx.r5.u32, protect = ctx.r6.u32;
  const uint32_t base_before = GuestWord(base, base_ptr), size_before = GuestWord(base, size_ptr);
  __imp__NtAllocateVirtualMemory(ctx, base);
  MemTrace("AV %x %x %x %x -> %x %x status %x\n", base_before, size_before, type, protect, GuestWord(base, base_ptr),
           GuestWord(base, size_ptr), ctx.r3.u32);
}

extern "C" void __wrap___imp__NtFreeVirtualMemory(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtFreeVirtualMemory");
  if (!MemTraceFile()) return __imp__NtFreeVirtualMemory(ctx, base);
  const uint32_t base_ptr = ctx.r3.u32, size_ptr = ctx.r4.u32, type = ctx.r5.u32;
  const uint32_t base_before = GuestWord(base, base_ptr), size_before = GuestWord(base, size_ptr);
  __imp__NtFreeVirtualMemory(ctx, base);
  MemTrace("FV %x %x %x -> %x %x status %x\n", base_before, size_before, type, GuestWord(base, base_ptr),
           GuestWord(base, size_ptr), ctx.r3.u32);
}

extern "C" void __wrap___imp__MmFreePhysicalMemory(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "MmFreePhysicalMemory");
  if (MemTraceFile()) MemTrace("FP %x %x\n", ctx.r3.u32, ctx.r4.u32);
  __imp__MmFreePhysicalMemory(ctx, base);
}

extern "C" void __wrap___imp__MmQueryAllocationSize(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "MmQueryAllocationSize");
  const uint32_t address = ctx.r3.u32;
  __imp__MmQueryAllocationSize(ctx, base);
  if (MemTraceFile()) MemTrace("QS %x -> %x\n", address, ctx.r3.u32);
}

extern "C" void __wrap___imp__MmAllocatePhysicalMemoryEx(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "MmAllocatePhysicalMemoryEx");
  static const bool timing = std::getenv("ZQ6_ALLOC_TRACE") != nullptr;
  if (MemTraceFile()) {
    const uint32_t a[6] = {ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, ctx.r8.u32};
    __imp__MmAllocatePhysicalMemoryEx(ctx, base);
    MemTrace("AP %x %x %x %x %x %x -> %x\n", a[0], a[1], a[2], a[3], a[4], a[5], ctx.r3.u32);
  } else if (timing) {
    TimedPhysicalAlloc(ctx, base);
  } else {
    __imp__MmAllocatePhysicalMemoryEx(ctx, base);
  }
}

extern "C" void sub_826A85E8(PPCContext& ctx, uint8_t* base) {
  const CopySettings& settings = Settings();
  if (settings.trace) [[unlikely]] {
    TracedCopy(ctx, base, settings.fast);
  } else {
    Copy(ctx, base, settings.fast);
  }
}
