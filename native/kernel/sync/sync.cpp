#include "kernel/sync/sync.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kernel/thread/thread_records.h"
#include "os/guest_bytes.h"
#include "os/switches.h"

namespace zq6k::sync {
namespace {

using thread::KThread;
using thread::Pcr;

// The critical section's fields. The lock count is the one word kept in host order (it changes only by
// host atomics); the owner is copied as stored, so it needs no swap either.
struct CritSection {
  using Kind = mem::BEField<uint8_t, 0>;
  using SpinByte = mem::BEField<uint8_t, 1>;
};
static_assert(detail::kCritOwner + 4 == kCritSize && detail::kPcrCurrentThread == Pcr::CurrentThread::kOffset);
using detail::CurrentThreadWord;

// A 32-bit guest word changed by host atomics. Fields of one section or thread are read by other threads
// (the owner test of an enter), so even the owner's "plain" stores are relaxed atomics: the same moves on
// x86-64, and data-race free for the compiler.
std::atomic_ref<uint32_t> Word(uint8_t* base, uint32_t address) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + address));
}
std::atomic_ref<int32_t> LockCount(uint8_t* base, uint32_t cs) {
  return detail::CritWord<int32_t>(base, cs, detail::kCritLockCount);
}
std::atomic_ref<uint32_t> Owner(uint8_t* base, uint32_t cs) { return Word(base, cs + detail::kCritOwner); }
std::atomic_ref<uint32_t> Recursion(uint8_t* base, uint32_t cs) { return Word(base, cs + detail::kCritRecursion); }

uint32_t LoadRecursion(uint8_t* base, uint32_t cs) {
  return mem::ByteSwap(Recursion(base, cs).load(std::memory_order_relaxed));
}
void StoreRecursion(uint8_t* base, uint32_t cs, uint32_t value) {
  Recursion(base, cs).store(mem::ByteSwap(value), std::memory_order_relaxed);
}

struct ParkBucket {
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<uint32_t, uint32_t> tokens;  // section -> pending wake tokens
};
constexpr uint32_t kBucketCount = 64;

// Never destroyed: a guest thread may stay parked for good (its owner parked too, or quiesced), and
// destroying a condition variable with a waiter blocks the exit for ever.
ParkBucket& BucketOf(uint32_t cs) {
  static ParkBucket* const buckets = new ParkBucket[kBucketCount];
  return buckets[(cs >> 3) & (kBucketCount - 1)];
}

std::atomic<uint64_t> g_contended{0};
std::atomic<uint64_t> g_spin_waits{0};
std::atomic<void (*)(uint32_t)> g_before_park{nullptr};

bool ParkDebug() {
  static const bool on = zq6os::SwitchSet("ZQ6_SYNC_DEBUG");
  return on;
}

using detail::CritTakeOwnership;

// Sleeps until a leave hands the section over. The caller's increment of the lock count already counts
// it as a waiter, so it becomes the owner without touching the count again.
__attribute__((noinline)) void Park(uint8_t* base, uint32_t cs, uint32_t me) {
  g_contended.fetch_add(1, std::memory_order_relaxed);
  if (auto hook = g_before_park.load(std::memory_order_acquire)) hook(cs);
  if (ParkDebug()) {
    std::fprintf(stderr,
                 "SYNC park: thread %08X sleeps on critical section %08X held by thread %08X (lock count now %d, "
                 "recursion %u)\n",
                 mem::ByteSwap(me), cs, mem::ByteSwap(Owner(base, cs).load(std::memory_order_relaxed)),
                 LockCount(base, cs).load(std::memory_order_relaxed), LoadRecursion(base, cs));
  }
  ParkBucket& bucket = BucketOf(cs);
  std::unique_lock lock(bucket.mutex);
  // Looked up anew after each wake: another waiter of the section may have taken the last token and
  // removed the entry meanwhile.
  while (bucket.tokens[cs] == 0) bucket.cv.wait(lock);
  const auto it = bucket.tokens.find(cs);
  if (--it->second == 0) bucket.tokens.erase(it);
}

}  // namespace

uint8_t RaiseIrql(uint8_t* base, uint32_t pcr, uint8_t level) {
  uint8_t* record = base + pcr;
  const uint8_t old = Pcr::CurrentIrql::Load(record);
  Pcr::CurrentIrql::Store(record, level);
  return old;
}

void LowerIrql(uint8_t* base, uint32_t pcr, uint8_t level) { Pcr::CurrentIrql::Store(base + pcr, level); }

bool SpinTryAcquire(uint8_t* base, uint32_t pcr, uint32_t lock) {
  uint32_t expected = 0;
  return Word(base, lock).compare_exchange_strong(expected, mem::ByteSwap(pcr), std::memory_order_acquire,
                                                  std::memory_order_relaxed);
}

void SpinAcquire(uint8_t* base, uint32_t pcr, uint32_t lock) {
  if (SpinTryAcquire(base, pcr, lock)) return;
  do {
    sched_yield();
  } while (!SpinTryAcquire(base, pcr, lock));
  g_spin_waits.fetch_add(1, std::memory_order_relaxed);
}

void SpinRelease(uint8_t* base, uint32_t lock) { Word(base, lock).store(0, std::memory_order_release); }

uint8_t SpinAcquireRaising(uint8_t* base, uint32_t pcr, uint32_t lock) {
  const uint8_t old = RaiseIrql(base, pcr, kDispatchLevel);
  SpinAcquire(base, pcr, lock);
  return old;
}

void SpinReleaseLowering(uint8_t* base, uint32_t pcr, uint32_t lock, uint8_t level) {
  SpinRelease(base, lock);
  if (level <= 1) LowerIrql(base, pcr, level);
}

void CritInit(uint8_t* base, uint32_t cs, uint32_t spin_count) {
  for (uint32_t i = 1; i < kCritSize; ++i) base[uint32_t(cs + i)] = 0;
  uint8_t* record = base + cs;
  CritSection::Kind::Store(record, 1);
  const uint32_t spin = uint32_t(spin_count + 255) / 256;
  CritSection::SpinByte::Store(record, uint8_t(spin < 255 ? spin : 255));
  LockCount(base, cs).store(-1, std::memory_order_release);
}

// A final leave found waiters: one wake token, for exactly one parked thread.
void detail::CritHandOver(uint32_t cs) {
  ParkBucket& bucket = BucketOf(cs);
  {
    std::lock_guard lock(bucket.mutex);
    ++bucket.tokens[cs];
  }
  bucket.cv.notify_all();
}

// The section was not free at the inline first attempt.
void detail::CritEnterBusy(uint8_t* base, uint32_t pcr, uint32_t cs) {
  const uint32_t me = CurrentThreadWord(base, pcr);
  if (Owner(base, cs).load(std::memory_order_relaxed) == me) {
    LockCount(base, cs).fetch_add(1, std::memory_order_relaxed);
    StoreRecursion(base, cs, LoadRecursion(base, cs) + 1);
    return;
  }
  std::atomic_ref<int32_t> count = LockCount(base, cs);
  const uint32_t attempts = uint32_t{CritSection::SpinByte::Load(base + cs)} * 256;
  for (uint32_t i = 0; i < attempts; ++i) {
    int32_t free = -1;
    if (count.compare_exchange_strong(free, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
      return CritTakeOwnership(base, cs, me);
    }
  }
  if (count.fetch_add(1, std::memory_order_acquire) + 1 != 0) Park(base, cs, me);
  CritTakeOwnership(base, cs, me);
}

bool CritTryEnter(uint8_t* base, uint32_t pcr, uint32_t cs) {
  const uint32_t me = CurrentThreadWord(base, pcr);
  int32_t free = -1;
  if (LockCount(base, cs).compare_exchange_strong(free, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
    CritTakeOwnership(base, cs, me);
    return true;
  }
  if (Owner(base, cs).load(std::memory_order_relaxed) == me) {
    LockCount(base, cs).fetch_add(1, std::memory_order_relaxed);
    StoreRecursion(base, cs, LoadRecursion(base, cs) + 1);
    return true;
  }
  return false;
}

// A thread's slot is also written by the thread that frees the slot (it reads 0 on every thread from
// then on): aligned slots are read and written as relaxed atomics, the same instructions as plain ones.
uint32_t TlsGet(const uint8_t* base, uint32_t pcr, uint32_t index) {
  const uint32_t kthread = Pcr::CurrentThread::Load(base + pcr);
  const uint32_t slots = KThread::TlsSlots::Load(base + kthread);
  const uint8_t* slot = base + uint32_t(slots + 4 * index);
  if (reinterpret_cast<uintptr_t>(slot) % 4 != 0) return mem::LoadBE<uint32_t>(slot);
  return mem::ByteSwap(__atomic_load_n(reinterpret_cast<const uint32_t*>(slot), __ATOMIC_RELAXED));
}

void TlsSet(uint8_t* base, uint32_t pcr, uint32_t index, uint32_t value) {
  const uint32_t kthread = Pcr::CurrentThread::Load(base + pcr);
  const uint32_t slots = KThread::TlsSlots::Load(base + kthread);
  uint8_t* slot = base + uint32_t(slots + 4 * index);
  if (reinterpret_cast<uintptr_t>(slot) % 4 != 0) return mem::StoreBE<uint32_t>(slot, value);
  __atomic_store_n(reinterpret_cast<uint32_t*>(slot), mem::ByteSwap(value), __ATOMIC_RELAXED);
}

SyncStats Stats() {
  return {g_contended.load(std::memory_order_relaxed), g_spin_waits.load(std::memory_order_relaxed)};
}

namespace testing {

void SetBeforeParkHook(void (*hook)(uint32_t cs)) { g_before_park.store(hook, std::memory_order_release); }

bool BucketEntry(uint32_t cs, uint32_t* tokens) {
  ParkBucket& bucket = BucketOf(cs);
  std::lock_guard lock(bucket.mutex);
  const auto it = bucket.tokens.find(cs);
  if (it == bucket.tokens.end()) return false;
  if (tokens) *tokens = it->second;
  return true;
}

}  // namespace testing
}  // namespace zq6k::sync
