// Guest time of the SDK runtime.
#pragma once

#include <cstdint>

namespace rex::chrono {

class Clock {
 public:
  // The console's time base runs at 50 MHz.
  static constexpr uint64_t kGuestTickFrequency = 50'000'000;

  // Guest ticks since the process started, scaled by the guest time scalar; never goes backwards.
  static uint64_t QueryGuestTickCount();

  // Makes guest time run faster (> 1) or slower (< 1) from now on; non-positive values are ignored.
  static void set_guest_time_scalar(double scalar);
  static double guest_time_scalar();
};

}  // namespace rex::chrono
