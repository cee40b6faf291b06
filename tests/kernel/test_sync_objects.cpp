// Dispatcher objects and waits over a plain guest buffer, with host threads as the waiting guest
// threads: the satisfaction rules as one table of cases, the guest's timeout values, and a set/reset
// storm against many waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kernel/sync/objects.h"
#include "sync_guest.h"

namespace {

namespace sync = zq6k::sync;
using sync_test::Eventually;
using sync_test::GuestBuffer;
using sync_test::PulseSleepingWaiters;

constexpr uint32_t kObjects = 0x8000;  // object i at kObjects + 0x20 * i
uint32_t ObjectAt(size_t i) { return kObjects + 0x20 * uint32_t(i); }

int32_t State(GuestBuffer& g, uint32_t object) { return int32_t(g.Load32(object + 4)); }

struct Object {
  uint8_t type;
  int32_t state;
  int32_t limit = 0;  // semaphores
};
constexpr uint8_t kNotify = sync::kNotificationEvent, kSyncEvent = sync::kSynchronizationEvent,
                  kSem = sync::kSemaphore, kThread = sync::kThread;

struct Case {
  const char* name;
  std::vector<Object> objects;
  bool wait_all;
  uint64_t timeout;
  int waiters;
  // Done once every waiter has returned or gone to sleep; may be empty.
  std::function<void(GuestBuffer&)> action;
  int returned;                    // waiters that return in the end (the rest keep waiting)
  uint32_t status;                 // what each of them returns
  std::vector<int32_t> states;     // the signal states afterwards
};

std::function<void(GuestBuffer&)> SetThenReset(size_t i) {
  return [i](GuestBuffer& g) {
    sync::EventSet(g.base(), ObjectAt(i));
    sync::EventReset(g.base(), ObjectAt(i));
  };
}

// The edge cases of the model, each with the waits it takes and what the objects read afterwards.
const Case kCases[] = {
    {"a set synchronisation event wakes exactly one of two waiters and is clear again", {{kSyncEvent, 0}}, false,
     sync::kInfinite, 2, [](GuestBuffer& g) { sync::EventSet(g.base(), ObjectAt(0)); }, 1, 0, {0}},
    {"a set notification event wakes all three waiters and stays set", {{kNotify, 0}}, false, sync::kInfinite, 3,
     [](GuestBuffer& g) { sync::EventSet(g.base(), ObjectAt(0)); }, 3, 0, {1}},
    {"a semaphore of count 2 lets two of three waiters through", {{kSem, 2, 5}}, false, sync::kInfinite, 3, {}, 2, 0,
     {0}},
    {"wait-any takes the first signalled object and only it", {{kSyncEvent, 0}, {kSyncEvent, 1}, {kSyncEvent, 1}},
     false, sync::kInfinite, 1, {}, 1, 1, {0, 0, 1}},
    {"wait-any on two set events changes only the first", {{kSyncEvent, 1}, {kSyncEvent, 1}}, false, 0, 1, {}, 1, 0,
     {0, 1}},
    {"wait-all consumes nothing until the last object is signalled, then all together",
     {{kSem, 0, 5}, {kSyncEvent, 1}}, true, sync::kInfinite, 1,
     [](GuestBuffer& g) {
       EXPECT_EQ(State(g, ObjectAt(1)), 1) << "nothing consumed while the semaphore is 0";
       EXPECT_EQ(sync::SemaphoreRelease(g.base(), ObjectAt(0), 1, nullptr), 0u);
     },
     1, 0, {0, 0}},
    {"a negative semaphore count does not signal", {{kSem, -1, 5}}, false, 0, 1, {}, 1, zq6k::status::kTimeout, {-1}},
    {"a negative event state signals", {{kSyncEvent, -3}}, false, 0, 1, {}, 1, 0, {0}},
    {"a wait with timeout 0 on an unsignalled object times out at once", {{kNotify, 0}}, false, 0, 1, {}, 1,
     zq6k::status::kTimeout, {0}},
    {"wait-all with no objects returns at once", {}, true, sync::kInfinite, 1, {}, 1, 0, {}},
    {"an ended thread signals every later wait and is never consumed", {{kThread, 0}}, false, sync::kInfinite, 2,
     [](GuestBuffer& g) { sync::ThreadExited(g.base(), ObjectAt(0)); }, 2, 0, {1}},
    // Signalled without a broadcast (the initialisers never wake anybody): only the deadline wakes the
    // waiter, which then finds everything signalled.
    {"a finite wait-all whose deadline passed times out though its objects are signalled",
     {{kSyncEvent, 0}, {kSyncEvent, 1}}, true, 3000000, 1,
     [](GuestBuffer& g) { sync::InitEvent(g.base(), ObjectAt(0), kSyncEvent, true); }, 1, zq6k::status::kTimeout,
     {1, 1}},
    {"a finite wait-any whose deadline passed still takes a signalled object", {{kNotify, 0}, {kSyncEvent, 0}}, false,
     3000000, 1, [](GuestBuffer& g) { sync::InitEvent(g.base(), ObjectAt(1), kSyncEvent, true); }, 1, 1, {0, 0}},
    // A set satisfies the waits that were waiting at that moment, whatever the object reads by the time the
    // woken threads run: a reset right after it takes nothing back.
    {"a notification event set and at once reset releases all three waiters", {{kNotify, 0}}, false,
     sync::kInfinite, 3, SetThenReset(0), 3, 0, {0}},
    {"a synchronisation event set and at once reset releases one of two waiters", {{kSyncEvent, 0}}, false,
     sync::kInfinite, 2, SetThenReset(0), 1, 0, {0}},
    {"a wait-any released by a set and reset event returns that event's index", {{kSyncEvent, 0}, {kNotify, 0}},
     false, sync::kInfinite, 2, SetThenReset(1), 2, 1, {0, 0}},
    {"a finite wait released by a set and reset event returns success", {{kNotify, 0}}, false, 600000000, 3,
     SetThenReset(0), 3, 0, {0}},
    {"a wait-all whose other object is signalled at the set is satisfied whole", {{kNotify, 0}, {kSem, 2, 5}}, true,
     sync::kInfinite, 3, SetThenReset(0), 2, 0, {0, 0}},
    {"a wait-all whose other object is not signalled at the set takes nothing", {{kNotify, 0}, {kSem, 0, 5}}, true,
     sync::kInfinite, 1,
     [](GuestBuffer& g) {
       SetThenReset(0)(g);
       EXPECT_EQ(sync::SemaphoreRelease(g.base(), ObjectAt(1), 1, nullptr), 0u);
     },
     0, 0, {0, 1}},
};

void Lay(GuestBuffer& g, const std::vector<Object>& objects) {
  for (size_t i = 0; i < objects.size(); ++i) {
    const Object& o = objects[i];
    if (o.type == kSem) {
      sync::InitSemaphore(g.base(), ObjectAt(i), o.state, o.limit);
    } else if (o.type == kThread) {
      g.base()[ObjectAt(i)] = kThread;
      g.Store32(ObjectAt(i) + 4, uint32_t(o.state));
    } else {
      sync::InitEvent(g.base(), ObjectAt(i), o.type, false);
      g.Store32(ObjectAt(i) + 4, uint32_t(o.state));
    }
  }
}

TEST(DispatcherWait, EdgeCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GuestBuffer g;
    Lay(g, c.objects);
    std::vector<uint32_t> list;
    for (size_t i = 0; i < c.objects.size(); ++i) list.push_back(ObjectAt(i));

    const sync::ObjectCounters before = sync::ObjectStats();
    std::atomic<int> returned{0};
    std::vector<uint32_t> statuses(size_t(c.waiters), 0xFFFFFFFF);
    std::vector<std::thread> waiters;
    for (int w = 0; w < c.waiters; ++w) {
      waiters.emplace_back([&, w] {
        statuses[size_t(w)] = sync::Wait(g.base(), list.data(), uint32_t(list.size()), c.wait_all, c.timeout);
        ++returned;
      });
    }
    // Every waiter has returned or slept once.
    ASSERT_TRUE(Eventually([&] {
      return returned + int(sync::ObjectStats().blocked - before.blocked) >= c.waiters;
    }));
    if (c.action) c.action(g);
    EXPECT_TRUE(Eventually([&] { return returned == c.returned; })) << returned;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(returned, c.returned) << "no more waiters return";
    for (size_t i = 0; i < c.states.size(); ++i) EXPECT_EQ(State(g, ObjectAt(i)), c.states[i]) << "object " << i;

    // Let the others go: make every object a set notification event.
    for (size_t i = 0; i < list.size(); ++i) {
      sync::InitEvent(g.base(), list[i], kNotify, false);
      sync::EventSet(g.base(), list[i]);
    }
    for (std::thread& t : waiters) t.join();
    int with_status = 0;
    for (uint32_t s : statuses) with_status += s == c.status;
    EXPECT_GE(with_status, c.returned);
  }
}

TEST(DispatcherWait, TimeoutCountsATimeoutAndNoSleep) {
  GuestBuffer g;
  sync::InitEvent(g.base(), ObjectAt(0), kNotify, false);
  const uint32_t list[] = {ObjectAt(0), ObjectAt(0)};
  const sync::ObjectCounters before = sync::ObjectStats();
  EXPECT_EQ(sync::Wait(g.base(), list, 2, false, 0), zq6k::status::kTimeout);
  const sync::ObjectCounters after = sync::ObjectStats();
  EXPECT_EQ(after.waits - before.waits, 1u);
  EXPECT_EQ(after.timeouts - before.timeouts, 1u);
  EXPECT_EQ(after.multi - before.multi, 1u);
  EXPECT_EQ(after.blocked - before.blocked, 0u);
}

// An object a wait-all names twice is one object: a semaphore of count 1 satisfies it and goes to 0, not
// to -1; a synchronisation event named twice with another is cleared once.
TEST(DispatcherWait, AWaitAllNamingAnObjectTwiceSatisfiesItOnce) {
  GuestBuffer g;
  sync::InitSemaphore(g.base(), ObjectAt(0), 1, 5);
  sync::InitEvent(g.base(), ObjectAt(1), kSyncEvent, true);
  const uint32_t twice[] = {ObjectAt(0), ObjectAt(0)};
  EXPECT_EQ(sync::Wait(g.base(), twice, 2, true, 0), 0u);
  EXPECT_EQ(State(g, ObjectAt(0)), 0);
  EXPECT_EQ(sync::Wait(g.base(), twice, 2, true, 0), zq6k::status::kTimeout) << "count 0 does not signal";
  sync::SemaphoreRelease(g.base(), ObjectAt(0), 2, nullptr);
  const uint32_t mixed[] = {ObjectAt(1), ObjectAt(0), ObjectAt(1), ObjectAt(0)};
  EXPECT_EQ(sync::Wait(g.base(), mixed, 4, true, 0), 0u);
  EXPECT_EQ(State(g, ObjectAt(0)), 1);
  EXPECT_EQ(State(g, ObjectAt(1)), 0);
}

TEST(DispatcherWait, AHugeFiniteTimeoutWaitsInsteadOfTimingOutAtOnce) {
  GuestBuffer g;
  sync::InitEvent(g.base(), ObjectAt(0), kNotify, false);
  const uint32_t list[] = {ObjectAt(0)};
  std::atomic<uint32_t> status{0xFFFFFFFF};
  std::thread waiter([&] { status = sync::Wait(g.base(), list, 1, false, std::numeric_limits<uint64_t>::max() - 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status, 0xFFFFFFFFu) << "still waiting";
  sync::EventSet(g.base(), ObjectAt(0));
  waiter.join();
  EXPECT_EQ(status, 0u);
}

TEST(Semaphore, ReleasePastTheLimitChangesNothingButReportsTheCount) {
  GuestBuffer g;
  const uint32_t sem = ObjectAt(0);
  sync::InitSemaphore(g.base(), sem, 3, 3);
  EXPECT_EQ(g.base()[sem], kSem);
  EXPECT_EQ(g.base()[sem + 2], 5);
  EXPECT_EQ(int32_t(g.Load32(sem + 16)), 3);
  const sync::ObjectCounters before = sync::ObjectStats();
  int32_t previous = 0;
  EXPECT_EQ(sync::SemaphoreRelease(g.base(), sem, 1, &previous), zq6k::status::kSemaphoreLimitExceeded);
  EXPECT_EQ(previous, 3);
  EXPECT_EQ(State(g, sem), 3);
  previous = 0;
  EXPECT_EQ(sync::SemaphoreRelease(g.base(), sem, -1, &previous), zq6k::status::kSemaphoreLimitExceeded);
  EXPECT_EQ(previous, 3);
  EXPECT_EQ(sync::SemaphoreRelease(g.base(), sem, 0, &previous), 0u);
  EXPECT_EQ(State(g, sem), 3);
  EXPECT_EQ(sync::ObjectStats().releases - before.releases, 1u) << "release by 0 counts, refusals do not";
  // c + n is computed wide: a huge n does not wrap below the limit.
  sync::InitSemaphore(g.base(), sem, 0x7FFFFFF0, 0x7FFFFFFF);
  EXPECT_EQ(sync::SemaphoreRelease(g.base(), sem, 0x7FFFFFFF, nullptr), zq6k::status::kSemaphoreLimitExceeded);
}

TEST(Events, SetAndResetReturnThePreviousStateAndLayOutTheHeader) {
  GuestBuffer g;
  const uint32_t event = ObjectAt(0);
  std::memset(g.base() + event, 0xEE, 16);
  sync::InitEvent(g.base(), event, kSyncEvent, true);
  const uint8_t expected[16] = {1, 0, 4, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(g.base() + event, expected, 16), 0);
  EXPECT_EQ(sync::EventSet(g.base(), event), 1);
  EXPECT_EQ(sync::EventReset(g.base(), event), 1);
  EXPECT_EQ(sync::EventReset(g.base(), event), 0);
  EXPECT_EQ(sync::EventSet(g.base(), event), 0);
}

TEST(RegisteredThreads, OnlyRegisteredThreadObjectsAreNative) {
  GuestBuffer g;
  const uint32_t thread = ObjectAt(0), other = ObjectAt(1);
  g.base()[thread] = kThread;
  g.base()[other] = 4;  // no dispatcher type of ours
  EXPECT_FALSE(sync::IsNative(g.base(), thread));
  sync::ThreadRegister(thread);
  EXPECT_TRUE(sync::IsNative(g.base(), thread));
  sync::ThreadUnregister(thread);
  EXPECT_FALSE(sync::IsNative(g.base(), thread));
  EXPECT_FALSE(sync::IsNative(g.base(), other));
  sync::InitSemaphore(g.base(), other, 0, 1);
  EXPECT_TRUE(sync::IsNative(g.base(), other));
}

TEST(TimeoutFromGuest, GuestValues) {
  GuestBuffer g;
  constexpr uint32_t kValue = 0x9000;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() / 100 + 116444736000000000;
  EXPECT_EQ(sync::TimeoutFromGuest(g.base(), 0), sync::kInfinite);
  const struct {
    int64_t stored;
    uint64_t low, high;  // the timeout lies in [low, high]
  } cases[] = {
      {0, 0, 0},
      {-1, 1, 1},
      {-10000000, 10000000, 10000000},
      {std::numeric_limits<int64_t>::min() + 1, (uint64_t{1} << 63) - 1, (uint64_t{1} << 63) - 1},
      {std::numeric_limits<int64_t>::min(), sync::kInfinite, sync::kInfinite},
      {now - 10000000, 0, 0},                                  // a second ago
      {1, 0, 0},                                               // 1601
      {now + 600000000, 590000000, 600000000},                 // a minute ahead
      {std::numeric_limits<int64_t>::max(), uint64_t(std::numeric_limits<int64_t>::max() - now) - 10000000,
       uint64_t(std::numeric_limits<int64_t>::max() - now)},  // far future
  };
  for (const auto& c : cases) {
    g.Store32(kValue, uint32_t(uint64_t(c.stored) >> 32));
    g.Store32(kValue + 4, uint32_t(c.stored));
    const uint64_t timeout = sync::TimeoutFromGuest(g.base(), kValue);
    EXPECT_GE(timeout, c.low) << c.stored;
    EXPECT_LE(timeout, c.high) << c.stored;
  }
}

// Three waiters, each asleep in its wait before the set (counted as sleeping under the object lock, which
// the set takes after them), are all released by every set and reset, however late each thread runs after
// the reset; also when an alarm looks at each wait that sleeps longer than 1 or 10 ms, as the slow-wait log
// does.
TEST(DispatcherWait, EverySetAndResetReleasesEveryWaiterAsleepAtTheSet) {
  const struct {
    const char* what;
    uint64_t alarm_after;  // 100 ns units; 0: no alarm
  } cases[] = {{"no alarm", 0}, {"an alarm after 1 ms", 10'000}, {"an alarm after 10 ms", 100'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GuestBuffer g;
    const uint32_t event = ObjectAt(0);
    sync::InitEvent(g.base(), event, kNotify, false);
    // Reads what it watches under the object lock, as the log line does.
    const sync::WaitAlarm alarm{c.alarm_after, [&] { sync::ReadSignalState(g.base(), event); }};
    constexpr int kWaiters = 3, kRounds = 300;
    const int released = PulseSleepingWaiters(
        kWaiters, kRounds,
        [&] { return sync::Wait(g.base(), &event, 1, false, sync::kInfinite, c.alarm_after ? &alarm : nullptr); },
        [&] {
          sync::EventSet(g.base(), event);
          sync::EventReset(g.base(), event);
        },
        [&] { sync::EventSet(g.base(), event); });
    EXPECT_EQ(released, kWaiters * kRounds);
  }
}

// Many waiters on one synchronisation event and one semaphore while a setter and a resetter race:
// every wait ends (none misses its wake), and nothing is handed out twice.
TEST(DispatcherStress, NoWakeIsLost) {
  GuestBuffer g;
  const uint32_t event = ObjectAt(0), sem = ObjectAt(1);
  sync::InitEvent(g.base(), event, kSyncEvent, false);
  sync::InitSemaphore(g.base(), sem, 0, 1 << 30);
  constexpr int kWaiters = 8, kRounds = 300;
  std::atomic<int> taken_events{0}, taken_units{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWaiters; ++w) {
    threads.emplace_back([&] {
      const uint32_t list[] = {event, sem};
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t status = sync::Wait(g.base(), list, 2, false, sync::kInfinite);
        (status == 0 ? taken_events : taken_units)++;
      }
    });
  }
  std::thread resetter([&] {
    while (!stop) sync::EventReset(g.base(), event);
  });
  std::thread setter([&] {
    while (!stop) {
      sync::EventSet(g.base(), event);
      std::this_thread::yield();
    }
  });
  // The semaphore guarantees progress; the event races with the resetter.
  for (int i = 0; i < kWaiters * kRounds; ++i) {
    if (taken_events + taken_units >= kWaiters * kRounds) break;
    sync::SemaphoreRelease(g.base(), sem, 1, nullptr);
    if (i % 64 == 0) std::this_thread::yield();
  }
  for (int w = 0; w < kWaiters; ++w) threads[size_t(w)].join();
  stop = true;
  resetter.join();
  setter.join();
  EXPECT_EQ(taken_events + taken_units, kWaiters * kRounds);
  EXPECT_GE(State(g, sem), 0) << "no unit was taken twice";
}

}  // namespace
