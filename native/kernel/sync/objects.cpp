#include "kernel/sync/objects.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "kernel/thread/thread_records.h"
#include "os/guest_bytes.h"
#include "os/zq6os.h"

namespace zq6k::sync {
namespace {

// A thread object starts with the same header.
static_assert(DispatcherHeader::SignalState::kOffset == thread::KThread::SignalState::kOffset &&
              thread::KThread::kDispatcherTypeThread == kThread);

// FILETIME of 1970-01-01: 100 ns units since 1601-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;

// The one condition variable of the object lock: every waiter sleeps on one futex word, which each
// broadcast moves on. A broadcast wakes every waiter with one system call and costs none while nobody
// waits; a woken waiter takes the lock as any other thread does (no hand-over marks it contended, so the
// unlock after its re-check makes no system call either).
class Changed {
 public:
  // With the object lock held: counts the caller as a waiter; the value to sleep on.
  uint32_t Enter() {
    waiters_.fetch_add(1, std::memory_order_relaxed);
    return word_.load(std::memory_order_relaxed);
  }
  // Without the lock: sleeps until a broadcast made after Enter, at most timeout_ns; may return early.
  void Sleep(uint32_t entered, int64_t timeout_ns) {
    zq6os::WaitOnWord(&word_, entered, timeout_ns);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  // After the object lock is released. A waiter counted itself under the lock before this thread took the
  // lock, so it is seen here; one that comes later re-checks its objects under the lock first.
  void NotifyAll() {
    if (waiters_.load(std::memory_order_relaxed) == 0) return;
    word_.fetch_add(1, std::memory_order_relaxed);
    zq6os::WakeWord(&word_, std::numeric_limits<int32_t>::max());
  }

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> waiters_{0};
};

using Clock = std::chrono::steady_clock;

constexpr uint32_t kNotSatisfied = ~uint32_t{0};

// A wait asleep on its objects, on its own thread's stack, listed (oldest first) while it sleeps. The set,
// release or thread end that makes one of its objects signalled satisfies it there and then, under the
// object lock, and leaves the status in it: the wait returns what it was given however the objects have
// changed by the time its thread runs (a notification event set and reset at once releases every thread
// that was waiting at the set).
struct Sleeper {
  uint8_t* base;
  const uint32_t* objects;
  uint32_t count;
  bool wait_all;
  bool finite;
  Clock::time_point deadline;
  uint32_t status = kNotSatisfied;
  Sleeper* prev = nullptr;
  Sleeper* next = nullptr;
};

// The object lock, its one condition variable and the sleeping waits. Never destroyed: guest threads may
// still wait while the process exits.
struct State {
  std::mutex lock;
  Changed changed;
  Sleeper* first = nullptr;  // guarded by lock, as is every Sleeper listed
  Sleeper* last = nullptr;

  void List(Sleeper* w) {
    w->prev = last;
    (last ? last->next : first) = w;
    last = w;
  }
  void Unlist(Sleeper* w) {
    (w->prev ? w->prev->next : first) = w->next;
    (w->next ? w->next->prev : last) = w->prev;
    w->prev = w->next = nullptr;
  }
};
State& S() {
  static State* const state = new State;
  return *state;
}

// KTHREAD addresses of the native guest threads (not the thread service's records of them).
struct RegisteredThreadSet {
  std::mutex lock;
  std::unordered_set<uint32_t> kthreads;
};
RegisteredThreadSet& Registered() {
  static RegisteredThreadSet* const set = new RegisteredThreadSet;
  return *set;
}

std::atomic<uint64_t> g_sets{0}, g_resets{0}, g_releases{0}, g_waits{0}, g_blocked{0}, g_timeouts{0}, g_multi{0};

void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

uint8_t* Header(uint8_t* base, uint32_t object) { return base + object; }

// With the object lock held.
bool Signalled(const uint8_t* header) {
  const int32_t state = DispatcherHeader::SignalState::Load(header);
  return state > 0 || (state != 0 && DispatcherHeader::Type::Load(header) != kSemaphore);
}

void Satisfy(uint8_t* header) {
  switch (DispatcherHeader::Type::Load(header)) {
    case kSemaphore:
      DispatcherHeader::SignalState::Store(header, DispatcherHeader::SignalState::Load(header) - 1);
      break;
    case kSynchronizationEvent: DispatcherHeader::SignalState::Store(header, 0); break;
    default: break;  // notification events and threads stay signalled
  }
}

// With the object lock held: the status of a satisfied wait, or kNotSatisfied.
uint32_t TrySatisfy(uint8_t* base, const uint32_t* objects, uint32_t count, bool wait_all) {
  if (wait_all) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!Signalled(Header(base, objects[i]))) return kNotSatisfied;
    }
    // An object named twice is one object: satisfied once (a semaphore of count 1 named twice goes to 0,
    // never to -1).
    for (uint32_t i = 0; i < count; ++i) {
      if (std::find(objects, objects + i, objects[i]) == objects + i) Satisfy(Header(base, objects[i]));
    }
    return status::kSuccess;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (Signalled(Header(base, objects[i]))) {
      Satisfy(Header(base, objects[i]));
      return i;
    }
  }
  return kNotSatisfied;
}

// With the object lock held, after object has become signalled: satisfies, oldest first, the sleeping waits
// that name it and can now be satisfied, while it stays signalled (all of them for a notification event,
// one for a synchronisation event, as many as the count for a semaphore). A wait-all whose deadline has
// passed is left to time out.
void HandOver(State& s, uint8_t* base, uint32_t object) {
  const uint8_t* header = Header(base, object);
  bool have_now = false;
  Clock::time_point now;
  for (Sleeper* w = s.first; w && Signalled(header);) {
    Sleeper* const next = w->next;
    if (w->base == base && std::find(w->objects, w->objects + w->count, object) != w->objects + w->count) {
      bool late = false;
      if (w->wait_all && w->finite) {
        if (!have_now) {
          now = Clock::now();
          have_now = true;
        }
        late = now >= w->deadline;
      }
      const uint32_t status = late ? kNotSatisfied : TrySatisfy(base, w->objects, w->count, w->wait_all);
      if (status != kNotSatisfied) {
        w->status = status;
        s.Unlist(w);
      }
    }
    w = next;
  }
}

// Zeroes a header's bytes after the type, with 32-bit guest arithmetic.
void ClearHeader(uint8_t* base, uint32_t object, uint32_t bytes) {
  for (uint32_t i = 1; i < bytes; ++i) base[uint32_t(object + i)] = 0;
}

}  // namespace

bool IsRegisteredThread(uint32_t kthread) {
  RegisteredThreadSet& set = Registered();
  std::lock_guard lock(set.lock);
  return set.kthreads.count(kthread) != 0;
}

void ThreadRegister(uint32_t kthread) {
  RegisteredThreadSet& set = Registered();
  std::lock_guard lock(set.lock);
  set.kthreads.insert(kthread);
}

void ThreadUnregister(uint32_t kthread) {
  RegisteredThreadSet& set = Registered();
  std::lock_guard lock(set.lock);
  set.kthreads.erase(kthread);
}

bool IsNative(const uint8_t* base, uint32_t object) {
  switch (DispatcherHeader::Type::Load(base + object)) {
    case kNotificationEvent:
    case kSynchronizationEvent:
    case kSemaphore: return true;
    case kThread: return IsRegisteredThread(object);
    default: return false;
  }
}

void ThreadExited(uint8_t* base, uint32_t kthread) {
  State& s = S();
  {
    std::lock_guard lock(s.lock);
    DispatcherHeader::SignalState::Store(Header(base, kthread), 1);
    HandOver(s, base, kthread);
  }
  s.changed.NotifyAll();
}

void InitEvent(uint8_t* base, uint32_t object, uint8_t type, bool signalled) {
  std::lock_guard lock(S().lock);
  ClearHeader(base, object, kEventBytes);
  uint8_t* header = Header(base, object);
  DispatcherHeader::Type::Store(header, type);
  DispatcherHeader::Size::Store(header, kEventBytes / 4);
  DispatcherHeader::SignalState::Store(header, signalled ? 1 : 0);
}

void InitSemaphore(uint8_t* base, uint32_t object, int32_t count, int32_t limit) {
  std::lock_guard lock(S().lock);
  ClearHeader(base, object, kSemaphoreBytes);
  uint8_t* header = Header(base, object);
  DispatcherHeader::Type::Store(header, kSemaphore);
  DispatcherHeader::Size::Store(header, kSemaphoreBytes / 4);
  DispatcherHeader::SignalState::Store(header, count);
  DispatcherHeader::Limit::Store(header, limit);
}

int32_t EventSet(uint8_t* base, uint32_t object) {
  State& s = S();
  int32_t previous;
  {
    std::lock_guard lock(s.lock);
    uint8_t* header = Header(base, object);
    previous = DispatcherHeader::SignalState::Load(header);
    DispatcherHeader::SignalState::Store(header, 1);
    if (previous == 0) HandOver(s, base, object);
  }
  Count(g_sets);
  if (previous == 0) s.changed.NotifyAll();
  return previous;
}

int32_t EventReset(uint8_t* base, uint32_t object) {
  std::lock_guard lock(S().lock);
  uint8_t* header = Header(base, object);
  const int32_t previous = DispatcherHeader::SignalState::Load(header);
  DispatcherHeader::SignalState::Store(header, 0);
  Count(g_resets);
  return previous;
}

int32_t ReadSignalState(const uint8_t* base, uint32_t object) {
  std::lock_guard lock(S().lock);
  return DispatcherHeader::SignalState::Load(base + object);
}

uint32_t SemaphoreRelease(uint8_t* base, uint32_t object, int32_t n, int32_t* previous) {
  State& s = S();
  {
    std::lock_guard lock(s.lock);
    uint8_t* header = Header(base, object);
    const int32_t count = DispatcherHeader::SignalState::Load(header);
    if (previous) *previous = count;
    if (n < 0 || int64_t{count} + n > DispatcherHeader::Limit::Load(header)) return status::kSemaphoreLimitExceeded;
    DispatcherHeader::SignalState::Store(header, count + n);
    if (n != 0) HandOver(s, base, object);
  }
  Count(g_releases);
  if (n != 0) s.changed.NotifyAll();
  return status::kSuccess;
}

uint32_t Wait(uint8_t* base, const uint32_t* objects, uint32_t count, bool wait_all, uint64_t timeout,
              const WaitAlarm* alarm) {
  Count(g_waits);
  if (count >= 2) Count(g_multi);

  // A deadline (or alarm) past the clock's range would wrap into the past: such a wait waits for ever
  // (and such an alarm never rings).
  const Clock::time_point start = timeout != 0 ? Clock::now() : Clock::time_point{};
  const auto after = [&](uint64_t units) {
    const uint64_t room = static_cast<uint64_t>((Clock::time_point::max() - start).count());
    return units > room / 100 ? Clock::time_point::max() : start + std::chrono::nanoseconds(units * 100);
  };
  const Clock::time_point deadline = timeout == kInfinite ? Clock::time_point::max() : after(timeout);
  const bool infinite = deadline == Clock::time_point::max();
  const bool armed = alarm && timeout != 0 && timeout > alarm->after;
  Clock::time_point ring_at = armed ? after(alarm->after) : Clock::time_point::max();

  State& s = S();
  std::unique_lock lock(s.lock);
  uint32_t status = TrySatisfy(base, objects, count, wait_all);
  if (status != kNotSatisfied) return status;
  if (timeout != 0) {
    Sleeper me{base, objects, count, wait_all, !infinite, deadline};
    s.List(&me);
    Count(g_blocked);
    for (;;) {
      const Clock::time_point wake = std::min(deadline, ring_at);
      const uint32_t entered = s.changed.Enter();
      lock.unlock();
      s.changed.Sleep(entered, wake == Clock::time_point::max()
                                   ? std::numeric_limits<int64_t>::max()
                                   : std::max<int64_t>(0, (wake - Clock::now()).count()));
      lock.lock();
      if (me.status != kNotSatisfied) return me.status;  // handed over, and no longer listed
      if (ring_at != Clock::time_point::max() && Clock::now() >= ring_at) {
        // Rung once, still listed: a set made while the alarm runs is handed over as to any sleeping wait.
        ring_at = Clock::time_point::max();
        lock.unlock();
        try {
          alarm->ring();
        } catch (...) {
          lock.lock();
          if (me.status == kNotSatisfied) s.Unlist(&me);
          throw;
        }
        lock.lock();
        if (me.status != kNotSatisfied) return me.status;
      }
      // Past the deadline only a wait-any may still take what is signalled now.
      const bool in_time = infinite || Clock::now() < deadline;
      if (in_time || !wait_all) status = TrySatisfy(base, objects, count, wait_all);
      if (status != kNotSatisfied || !in_time) break;
    }
    s.Unlist(&me);
    if (status != kNotSatisfied) return status;
  }
  Count(g_timeouts);
  return status::kTimeout;
}

uint64_t TimeoutFromGuest(const uint8_t* base, uint32_t address) {
  if (address == 0) return kInfinite;
  const int64_t value = mem::LoadBE<int64_t>(base + address);
  if (value == 0) return 0;
  if (value < 0) {
    // The most negative value has no positive counterpart; it lies ~29000 years ahead anyway.
    if (value == std::numeric_limits<int64_t>::min()) return kInfinite;
    return static_cast<uint64_t>(-value);
  }
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t now = now_ns / 100 + kUnixEpochAsFileTime;
  return value > now ? static_cast<uint64_t>(value - now) : 0;
}

ObjectCounters ObjectStats() {
  auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {load(g_sets),    load(g_resets),   load(g_releases), load(g_waits),
          load(g_blocked), load(g_timeouts), load(g_multi)};
}

}  // namespace zq6k::sync
