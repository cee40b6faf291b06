// A plain buffer standing in for guest memory, with guest threads laid out in it as far as the sync
// primitives read them: PCR (IRQL at +0x18, current thread at +0x100) and KTHREAD (TLS slot array at
// +0x68). Small guest addresses; the buffer's start is guest address 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/sync/objects.h"
#include "os/guest_bytes.h"

namespace sync_test {

class GuestBuffer {
 public:
  static constexpr uint32_t kSize = 0x40000;
  static constexpr uint32_t kSlotsPerThread = 64;

  uint8_t* base() { return bytes_.data(); }

  // Guest thread n (0 to 63): its PCR address; the PCR names its own KTHREAD and TLS slot array.
  uint32_t Thread(uint32_t n) {
    const uint32_t pcr = 0x1000 + n * 0x200;
    const uint32_t kthread = 0x10000 + n * 0x200;
    const uint32_t slots = 0x20000 + n * 4 * kSlotsPerThread;
    zq6k::mem::StoreBE<uint32_t>(base() + pcr + 0x100, kthread);
    zq6k::mem::StoreBE<uint32_t>(base() + kthread + 0x68, slots);
    return pcr;
  }
  uint32_t KThreadOf(uint32_t pcr) { return zq6k::mem::LoadBE<uint32_t>(base() + pcr + 0x100); }
  uint8_t Irql(uint32_t pcr) { return base()[pcr + 0x18]; }
  void SetIrql(uint32_t pcr, uint8_t level) { base()[pcr + 0x18] = level; }

  uint32_t Load32(uint32_t address) { return zq6k::mem::LoadBE<uint32_t>(base() + address); }
  void Store32(uint32_t address, uint32_t value) { zq6k::mem::StoreBE<uint32_t>(base() + address, value); }

  // A critical section's fields.
  int32_t LockCount(uint32_t cs) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(base() + cs + 16)).load();
  }
  uint32_t Recursion(uint32_t cs) { return Load32(cs + 20); }
  uint32_t OwnerKThread(uint32_t cs) {
    return zq6k::mem::ByteSwap(std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base() + cs + 24)).load());
  }

 private:
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(kSize, 0);
};

// Waits (yielding) until pred holds; false after ten seconds.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Games release their workers by setting a notification event and resetting it at once. Each of `rounds`
// rounds: `waiters` threads each start one wait (`wait()`, which returns the wait's status) once the round
// before is over; when all of them sleep (the object model's own count of waits that slept, no timed
// sleep), `pulse()` sets and resets the event. Returns how many waits their own round's set released (all
// of them, waiters x rounds, unless a set lost some). A round whose waiters do not all come back within
// the bound ends the run; `release()` (a set left standing) then lets the lost ones go.
inline int PulseSleepingWaiters(int waiters, int rounds, const std::function<uint32_t()>& wait,
                                const std::function<void()>& pulse, const std::function<void()>& release) {
  std::atomic<int> round{-1}, returned{0}, satisfied{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < waiters; ++w) {
    threads.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        // A round's wait starts only after the previous round's reset: a set it came to late would satisfy
        // it at once.
        while (round.load() < r && !stop) std::this_thread::yield();
        if (stop) return;
        const uint32_t status = wait();
        if (status == 0 && !stop) ++satisfied;  // released by its round's own set
        ++returned;
      }
    });
  }
  for (int r = 0; r < rounds; ++r) {
    const uint64_t blocked = zq6k::sync::ObjectStats().blocked;
    round = r;
    if (!Eventually([&] { return zq6k::sync::ObjectStats().blocked - blocked >= uint64_t(waiters); })) break;
    pulse();
    if (!Eventually([&] { return returned == waiters * (r + 1); })) break;
  }
  stop = true;
  release();
  for (std::thread& t : threads) t.join();
  return satisfied;
}

}  // namespace sync_test
