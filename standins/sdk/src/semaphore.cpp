/*
 * A counting semaphore over a mutex and condition variable: Release adds up to the maximum and
 * wakes all waiters, and Wait takes one unit or times out.
 */
#include <rex/thread/semaphore.h>

namespace rex::thread {

Semaphore::Semaphore(int32_t initial_count, int32_t maximum_count)
    : count_(initial_count), maximum_(maximum_count) {}

bool Semaphore::Release(int32_t count, int32_t* previous_count) {
  {
    std::lock_guard lock(mutex_);
    if (previous_count) *previous_count = count_;
    // previous_count is set even when refused; the subtraction keeps count_ + count from
    // overflowing.
    if (count <= 0 || count > maximum_ - count_) return false;
    count_ += count;
  }
  cv_.notify_all();
  return true;
}

bool Semaphore::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

int32_t Semaphore::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace rex::thread
