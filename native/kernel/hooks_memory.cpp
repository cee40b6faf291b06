// The game's five memory exports are answered by the SDK runtime (whose heaps the native heap
// authority places); these hooks only observe them. The game's guest memcpy is replaced by one host move.
#include "kernel/hooks_memory.h"

#include "kernel/mem/guest_copy.h"
#include "kernel/memory_trace.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"

using zq6k::memtrace::GuestWord;
using zq6k::memtrace::Line;
using zq6rt::GuestAddr;

// When the trace file is open, the words at the base and size pointers are read before and after
// the SDK call and logged as one AV line with the status left in r3.
extern "C" void __wrap___imp__NtAllocateVirtualMemory(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtAllocateVirtualMemory");
  if (!zq6k::memtrace::FileOpen()) return __imp__NtAllocateVirtualMemory(ctx, base);
  const auto [base_ptr, size_ptr, type, protect] = zq6rt::HookArgs<GuestAddr, GuestAddr, uint32_t, uint32_t>(ctx);
  // These are read before the call because the SDK writes the resulting base and size back through
  // the same pointers.
  const uint32_t base_before = GuestWord(base, base_ptr), size_before = GuestWord(base, size_ptr);
  __imp__NtAllocateVirtualMemory(ctx, base);
  Line("AV %x %x %x %x -> %x %x status %x\n", base_before, size_before, type, protect, GuestWord(base, base_ptr),
       GuestWord(base, size_ptr), ctx.r3.u32);
}

extern "C" void __wrap___imp__NtFreeVirtualMemory(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "NtFreeVirtualMemory");
  if (!zq6k::memtrace::FileOpen()) return __imp__NtFreeVirtualMemory(ctx, base);
  const auto [base_ptr, size_ptr, type] = zq6rt::HookArgs<GuestAddr, GuestAddr, uint32_t>(ctx);
  const uint32_t base_before = GuestWord(base, base_ptr), size_before = GuestWord(base, size_ptr);
  __imp__NtFreeVirtualMemory(ctx, base);
  Line("FV %x %x %x -> %x %x status %x\n", base_before, size_before, type, GuestWord(base, base_ptr),
       GuestWord(base, size_ptr), ctx.r3.u32);
}

// The free is logged before the call, so the line appears even if the SDK call does not return
// normally.
extern "C" void __wrap___imp__MmFreePhysicalMemory(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "MmFreePhysicalMemory");
  if (zq6k::memtrace::FileOpen()) {
    const auto [type, address] = zq6rt::HookArgs<uint32_t, GuestAddr>(ctx);
    Line("FP %x %x\n", type, address);
  }
  __imp__MmFreePhysicalMemory(ctx, base);
}

extern "C" void __wrap___imp__MmQueryAllocationSize(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "MmQueryAllocationSize");
  // The address is taken before the call because the call replaces r3 with the size.
  const auto [address] = zq6rt::HookArgs<GuestAddr>(ctx);
  __imp__MmQueryAllocationSize(ctx, base);
  if (zq6k::memtrace::FileOpen()) Line("QS %x -> %x\n", address, ctx.r3.u32);
}

// There are three paths: a full trace line, timing only, or a plain call. The trace takes
// precedence over timing.
extern "C" void __wrap___imp__MmAllocatePhysicalMemoryEx(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "MmAllocatePhysicalMemoryEx");
  if (zq6k::memtrace::FileOpen()) {
    const auto [a0, a1, a2, a3, a4, a5] =
        zq6rt::HookArgs<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>(ctx);
    __imp__MmAllocatePhysicalMemoryEx(ctx, base);
    Line("AP %x %x %x %x %x %x -> %x\n", a0, a1, a2, a3, a4, a5, ctx.r3.u32);
  } else if (zq6k::memtrace::AllocTimingOn()) {
    zq6k::memtrace::TimedPhysicalAlloc(__imp__MmAllocatePhysicalMemoryEx, ctx, base);
  } else {
    __imp__MmAllocatePhysicalMemoryEx(ctx, base);
  }
}

namespace {

// One host move in place of the translated per-byte loop; r3 stays the destination.
void HostCopy(PPCContext& ctx, uint8_t* base) {
  // The arguments are read before SetResult overwrites r3, which held the destination anyway.
  const auto [dst, src, n] = zq6rt::HookArgs<GuestAddr, GuestAddr, uint32_t>(ctx);
  zq6rt::SetResult(ctx, dst);
  zq6k::mem::GuestCopy(base, dst, src, n);
}

}  // namespace

// Copy() supplies the settings. With trace on, TimedCopy times whichever copy `fast` selects;
// otherwise the host move or the translated loop runs untimed.
extern "C" void sub_826A85E8(PPCContext& ctx, uint8_t* base) {
  const zq6k::memtrace::CopySettings& settings = zq6k::memtrace::Copy();
  if (settings.trace) [[unlikely]] {
    zq6k::memtrace::TimedCopy(settings.fast ? HostCopy : __imp__sub_826A85E8, ctx, base, settings.fast);
  } else if (settings.fast) {
    HostCopy(ctx, base);
  } else {
    __imp__sub_826A85E8(ctx, base);
  }
}
