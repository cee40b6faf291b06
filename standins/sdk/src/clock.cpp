#include <rex/chrono/clock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

namespace rex::chrono {
namespace {

using Steady = std::chrono::steady_clock;

// One segment of guest time: ticks = base_ticks + (now - base_time) * rate. A change of the scalar
// starts a new segment where the old one ends, so guest time stays continuous. Segments are kept for
// the life of the process: readers hold no lock, and the scalar changes a handful of times at most.
struct Segment {
  Steady::time_point base_time;
  uint64_t base_ticks;
  double scalar;
};

std::deque<Segment>& Segments() {
  static auto* segments = new std::deque<Segment>{Segment{Steady::now(), 0, 1.0}};
  return *segments;
}

std::atomic<const Segment*>& Current() {
  static std::atomic<const Segment*> current{&Segments().front()};
  return current;
}

uint64_t TicksAt(const Segment& s, Steady::time_point now) {
  const double ns = std::max(0.0, std::chrono::duration<double, std::nano>(now - s.base_time).count());
  const double ticks = ns * s.scalar * static_cast<double>(Clock::kGuestTickFrequency) / 1e9;
  return s.base_ticks + static_cast<uint64_t>(ticks);
}

}  // namespace

uint64_t Clock::QueryGuestTickCount() {
  const Segment* segment = Current().load(std::memory_order_acquire);  // before now: it may start now
  return TicksAt(*segment, Steady::now());
}

void Clock::set_guest_time_scalar(double scalar) {
  if (!(scalar > 0)) return;
  static std::mutex change_mutex;
  std::lock_guard lock(change_mutex);
  const Segment* old = Current().load(std::memory_order_acquire);
  const auto now = Steady::now();
  Current().store(&Segments().emplace_back(Segment{now, TicksAt(*old, now), scalar}),
                  std::memory_order_release);
}

double Clock::guest_time_scalar() { return Current().load(std::memory_order_acquire)->scalar; }

}  // namespace rex::chrono
