/*
 * Test doubles for the thread, scratch-memory and indirect-call hooks that the audio pump calls,
 * all working in one static 1 MiB guest memory. StartGuestHostThread puts each thread it starts
 * into a list guarded by a mutex, and JoinGuestThreads empties that list and joins the threads.
 * Tests set the public atomics to make a thread start fail, to run scratch memory out, or to
 * choose the one address the resolver answers.
 */
#include "pump_doubles.h"

#include <mutex>
#include <thread>
#include <vector>

#include "kernel/hooks_threads.h"

namespace pumptest {

std::atomic<int> g_threads_started{0};
std::atomic<bool> g_fail_thread_start{false};
std::atomic<int> g_scratch_left{1 << 20};
std::atomic<uint32_t> g_function_address{0};
std::atomic<PPCFunc*> g_function{nullptr};

namespace {
std::mutex g_threads_mutex;
std::vector<std::thread> g_threads;
constexpr uint32_t kScratchStart = 0xC0000;
std::atomic<uint32_t> g_next_scratch{kScratchStart};
}  // namespace

uint8_t* GuestBase() {
  alignas(64) static uint8_t memory[kGuestBytes];
  return memory;
}

void JoinGuestThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(g_threads_mutex);
    // The list is swapped out under the lock and joined outside it, so a body still running can
    // start another thread without a deadlock. Threads started after the swap wait for a later
    // call.
    threads.swap(g_threads);
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace pumptest

using namespace pumptest;

namespace zq6rt::hooks::detail {

bool NativeThreadsActive() { return true; }
void ParkIfQuiescing() {}

bool StartGuestHostThread(uint8_t* base, uint32_t creator_pcr, uint32_t, const char*, uint32_t, GuestThreadBody body,
                          std::function<void()> on_exit) {
  if (g_fail_thread_start.load()) return false;
  g_threads_started.fetch_add(1);
  std::lock_guard lock(g_threads_mutex);
  g_threads.emplace_back([=] {
    PPCContext ctx{};
    ctx.r1.u64 = 0x80000;  // the top of the thread's guest stack
    ctx.r13.u64 = creator_pcr;
    body(ctx, base);
    if (on_exit) on_exit();
  });
  return true;
}

uint32_t GuestScratchAlloc(uint8_t* base) {
  // fetch_sub returns the count from before the decrement. At 0 the call refuses, and the counter
  // goes negative.
  if (g_scratch_left.fetch_sub(1) <= 0) return 0;
  const uint32_t at = g_next_scratch.fetch_add(32);
  // Scratch blocks are 32 bytes each, handed out upward from 0xC0000. The block at 0xFFFE0 still
  // fits (its end is exactly kGuestBytes). Any later block gives 0.
  return at + 32 <= kGuestBytes ? at : 0;
}

}  // namespace zq6rt::hooks::detail

extern "C" PPCFunc* zq6_resolve_indirect(uint32_t address) {
  // Only the one configured address resolves. Address 0 never resolves, even when the configured
  // address is 0.
  return address != 0 && address == g_function_address.load() ? g_function.load() : nullptr;
}
