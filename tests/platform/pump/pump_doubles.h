// The audio pump's neighbours as test doubles, and the guest memory the tests run in.
#pragma once

#include <rex/ppc.h>

#include <atomic>
#include <cstdint>

namespace pumptest {

inline constexpr uint32_t kGuestBytes = 1u << 20;
uint8_t* GuestBase();

// Guest threads started, and whether the next start fails.
extern std::atomic<int> g_threads_started;
extern std::atomic<bool> g_fail_thread_start;
// Scratch objects the allocator still hands out.
extern std::atomic<int> g_scratch_left;
// The resolver knows this one function (0: none).
extern std::atomic<uint32_t> g_function_address;
extern std::atomic<PPCFunc*> g_function;
// Waits for every started guest thread.
void JoinGuestThreads();

}  // namespace pumptest
