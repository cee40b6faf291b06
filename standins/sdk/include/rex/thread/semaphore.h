// A counting semaphore of the SDK's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace rex::thread {

class Semaphore {
 public:
  Semaphore(int32_t initial_count, int32_t maximum_count);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds count permits; the count before goes to *previous_count (may be null). False, adding nothing,
  // when count is not positive or the maximum would be passed.
  bool Release(int32_t count, int32_t* previous_count);
  // Takes one permit, waiting at most timeout; false when none came in time.
  bool Wait(std::chrono::milliseconds timeout);
  int32_t count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int32_t count_;
  int32_t maximum_;
};

}  // namespace rex::thread
