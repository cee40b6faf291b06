#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

namespace rex::system {
namespace {
thread_local XThread* tl_current_thread = nullptr;
std::atomic<KernelState*> g_kernel_state{nullptr};
}  // namespace

void XObject::Retain() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

void XObject::Release() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

XThread::XThread(KernelState* kernel_state, std::function<void()> body)
    : kernel_state_(kernel_state), body_(std::move(body)) {}

bool XThread::IsInThread() { return tl_current_thread != nullptr; }

XThread* XThread::GetCurrentThread() { return tl_current_thread; }

void SetCurrentXThreadForHost(XThread* thread) { tl_current_thread = thread; }

uint32_t XThread::Resume() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return 0;
    started_ = true;
  }
  Retain();  // the running thread's own reference, dropped when the body has returned
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error&) {
    // No host thread: the guest thread never started, so waiters must not wait for its end.
    {
      std::lock_guard lock(mutex_);
      started_ = false;
    }
    ended_cv_.notify_all();
    Release();
    return 0xC0000017;  // no memory
  }
  return 0;
}

void XThread::Run() {
  tl_current_thread = this;
  body_();
  tl_current_thread = nullptr;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_cv_.notify_all();
  Release();
}

uint32_t XObject::Wait(uint32_t, uint32_t, uint32_t, uint64_t*) { return 0; }

uint32_t XThread::Wait(uint32_t, uint32_t, uint32_t, uint64_t* opt_timeout) {
  constexpr uint32_t kTimeout = 0x102;
  constexpr uint64_t kMaxTicks = 1ull << 50;  // about 3.5 years
  std::unique_lock lock(mutex_);
  const auto signalled = [this] { return ended_ || !started_; };
  if (!opt_timeout) {
    ended_cv_.wait(lock, signalled);
    return 0;
  }
  // Relative time-outs only (an absolute one counts as already passed); capped so the deadline cannot
  // overflow the clock.
  const auto interval = static_cast<int64_t>(*opt_timeout);
  const uint64_t ticks = interval < 0 ? std::min<uint64_t>(0 - static_cast<uint64_t>(interval), kMaxTicks) : 0;
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return ended_cv_.wait_for(lock, Ticks(static_cast<int64_t>(ticks)), signalled) ? 0 : kTimeout;
}

KernelState::KernelState(memory::Memory* memory) : memory_(memory) {
  KernelState* expected = nullptr;
  g_kernel_state.compare_exchange_strong(expected, this);
}

KernelState::~KernelState() {
  KernelState* self = this;
  g_kernel_state.compare_exchange_strong(self, nullptr);
}

KernelState* kernel_state() { return g_kernel_state.load(std::memory_order_acquire); }

}  // namespace rex::system
