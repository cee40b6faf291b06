// The runtime's IRQL, spin-lock, critical-section and TLS exports. They work on the guest's own
// structures, found from the calling guest thread's PCR (r13), never from the calling host thread, so
// they serve threads the host makes as well.
//
// Critical section as this runtime keeps it (28 bytes, big-endian): +0 kind 1, +1 spin count / 256,
// +16 lock count (-1 free; nesting depth plus waiters, minus one), +20 recursion count, +24 the owner's
// KTHREAD address. A section the game lays out itself (kind 1, lock count all ones, the rest zero) reads
// as free. Contended threads wait on one runtime-wide lock and condition variable, never destroyed.
#include <rex/ppc.h>

#include <sched.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "guest_be.h"
#include "guest_threads.h"
#include "zq6_lists.h"

namespace rex::kernel {
namespace {

constexpr uint32_t kPcrIrql = 0x018, kPcrCurrentThread = 0x100, kThreadTlsSlots = 0x068;
constexpr uint32_t kCsLockCount = 16, kCsRecursion = 20, kCsOwner = 24, kCsBytes = 28;
constexpr uint8_t kDispatchLevel = 2;

using guest::Load32;
using guest::Store32;

uint32_t Pcr(const PPCContext& ctx) { return ctx.r13.u32; }
uint32_t CurrentThread(const PPCContext& ctx, const uint8_t* base) {
  return Load32(base, Pcr(ctx) + kPcrCurrentThread);
}

// ---- IRQL and spin locks ----------------------------------------------------------------------------

uint32_t* LockWord(uint8_t* base, uint32_t lock) { return reinterpret_cast<uint32_t*>(base + lock); }

bool TryTake(uint8_t* base, uint32_t lock, uint32_t pcr) {
  uint32_t expected = 0;
  return __atomic_compare_exchange_n(LockWord(base, lock), &expected, __builtin_bswap32(pcr), false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void Take(uint8_t* base, uint32_t lock, uint32_t pcr) {
  while (!TryTake(base, lock, pcr)) sched_yield();
}

void Free(uint8_t* base, uint32_t lock) { __atomic_store_n(LockWord(base, lock), 0u, __ATOMIC_RELEASE); }

void KeRaiseIrqlToDpcLevel(PPCContext& ctx, uint8_t* base) {
  const uint8_t old = base[Pcr(ctx) + kPcrIrql];
  base[Pcr(ctx) + kPcrIrql] = kDispatchLevel;
  ctx.r3.u64 = old;
}

void KfLowerIrql(PPCContext& ctx, uint8_t* base) { base[Pcr(ctx) + kPcrIrql] = ctx.r3.u8; }

void KfAcquireSpinLock(PPCContext& ctx, uint8_t* base) {
  const uint8_t old = base[Pcr(ctx) + kPcrIrql];
  base[Pcr(ctx) + kPcrIrql] = kDispatchLevel;
  Take(base, ctx.r3.u32, Pcr(ctx));
  ctx.r3.u64 = old;
}

// Releases the lock and returns to the level the caller names.
void KfReleaseSpinLock(PPCContext& ctx, uint8_t* base) {
  Free(base, ctx.r3.u32);
  base[Pcr(ctx) + kPcrIrql] = ctx.r4.u8;
}

void KeAcquireSpinLockAtRaisedIrql(PPCContext& ctx, uint8_t* base) { Take(base, ctx.r3.u32, Pcr(ctx)); }

void KeReleaseSpinLockFromRaisedIrql(PPCContext& ctx, uint8_t* base) { Free(base, ctx.r3.u32); }

void KeTryToAcquireSpinLockAtRaisedIrql(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = TryTake(base, ctx.r3.u32, Pcr(ctx)) ? 1 : 0;
}

// ---- critical sections ------------------------------------------------------------------------------

struct Sections {
  std::mutex mutex;
  std::condition_variable left;
};
Sections& CS() {
  static Sections* const sections = new Sections;  // guest threads may wait here while the process exits
  return *sections;
}

void AddToLockCount(uint8_t* base, uint32_t cs, int32_t n) {
  Store32(base, cs + kCsLockCount, Load32(base, cs + kCsLockCount) + uint32_t(n));
}

// With the sections' lock held.
void Own(uint8_t* base, uint32_t cs, uint32_t me) {
  Store32(base, cs + kCsOwner, me);
  Store32(base, cs + kCsRecursion, 1);
}
bool Nest(uint8_t* base, uint32_t cs, uint32_t me) {
  if (Load32(base, cs + kCsRecursion) == 0 || Load32(base, cs + kCsOwner) != me) return false;
  Store32(base, cs + kCsRecursion, Load32(base, cs + kCsRecursion) + 1);
  AddToLockCount(base, cs, 1);
  return true;
}

void RtlInitializeCriticalSection(PPCContext& ctx, uint8_t* base) {
  const uint32_t cs = ctx.r3.u32;
  std::lock_guard lock(CS().mutex);
  for (uint32_t i = 0; i < kCsBytes; ++i) base[uint32_t(cs + i)] = 0;
  base[cs] = 1;
  Store32(base, cs + kCsLockCount, 0xFFFFFFFF);
}

void RtlEnterCriticalSection(PPCContext& ctx, uint8_t* base) {
  const uint32_t cs = ctx.r3.u32, me = CurrentThread(ctx, base);
  Sections& s = CS();
  std::unique_lock lock(s.mutex);
  if (Nest(base, cs, me)) return;
  AddToLockCount(base, cs, 1);  // counted as waiting until it owns the section
  s.left.wait(lock, [&] { return Load32(base, cs + kCsRecursion) == 0; });
  Own(base, cs, me);
}

void RtlTryEnterCriticalSection(PPCContext& ctx, uint8_t* base) {
  const uint32_t cs = ctx.r3.u32, me = CurrentThread(ctx, base);
  std::lock_guard lock(CS().mutex);
  if (Load32(base, cs + kCsRecursion) == 0) {
    AddToLockCount(base, cs, 1);
    Own(base, cs, me);
    ctx.r3.u64 = 1;
    return;
  }
  ctx.r3.u64 = Nest(base, cs, me) ? 1 : 0;
}

void RtlLeaveCriticalSection(PPCContext& ctx, uint8_t* base) {
  const uint32_t cs = ctx.r3.u32;
  Sections& s = CS();
  {
    std::lock_guard lock(s.mutex);
    const uint32_t depth = Load32(base, cs + kCsRecursion);
    if (depth == 0) return;  // not entered: nothing to leave
    Store32(base, cs + kCsRecursion, depth - 1);
    AddToLockCount(base, cs, -1);
    if (depth > 1) return;
    Store32(base, cs + kCsOwner, 0);
  }
  s.left.notify_all();
}

// ---- TLS --------------------------------------------------------------------------------------------

uint32_t SlotAddress(const PPCContext& ctx, const uint8_t* base, uint32_t index) {
  return Load32(base, CurrentThread(ctx, base) + kThreadTlsSlots) + 4 * index;
}

void KeTlsGetValue(PPCContext& ctx, uint8_t* base) { ctx.r3.u64 = Load32(base, SlotAddress(ctx, base, ctx.r3.u32)); }

void KeTlsSetValue(PPCContext& ctx, uint8_t* base) {
  Store32(base, SlotAddress(ctx, base, ctx.r3.u32), ctx.r4.u32);
  ctx.r3.u64 = 1;
}

}  // namespace

std::span<const ExportAnswer> SyncExportAnswers() {
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_KeRaiseIrqlToDpcLevel, &KeRaiseIrqlToDpcLevel},
      {zq6lists::kImp_KfLowerIrql, &KfLowerIrql},
      {zq6lists::kImp_KfAcquireSpinLock, &KfAcquireSpinLock},
      {zq6lists::kImp_KfReleaseSpinLock, &KfReleaseSpinLock},
      {zq6lists::kImp_KeAcquireSpinLockAtRaisedIrql, &KeAcquireSpinLockAtRaisedIrql},
      {zq6lists::kImp_KeReleaseSpinLockFromRaisedIrql, &KeReleaseSpinLockFromRaisedIrql},
      {zq6lists::kImp_KeTryToAcquireSpinLockAtRaisedIrql, &KeTryToAcquireSpinLockAtRaisedIrql},
      {zq6lists::kImp_RtlInitializeCriticalSection, &RtlInitializeCriticalSection},
      {zq6lists::kImp_RtlEnterCriticalSection, &RtlEnterCriticalSection},
      {zq6lists::kImp_RtlLeaveCriticalSection, &RtlLeaveCriticalSection},
      {zq6lists::kImp_RtlTryEnterCriticalSection, &RtlTryEnterCriticalSection},
      {zq6lists::kImp_KeTlsGetValue, &KeTlsGetValue},
      {zq6lists::kImp_KeTlsSetValue, &KeTlsSetValue},
  };
  return kAnswers;
}

}  // namespace rex::kernel
