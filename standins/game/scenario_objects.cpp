// Events, semaphores and waits as the game uses them, across guest threads of its own: objects made by
// handle and objects it lays out in its own memory, wake-ups of one or all waiters, wait-any and wait-all,
// timeouts, object references, and a thousand event round trips. Every check fails on a kernel that
// answers r3 = 0 and does nothing, and holds whichever implementation answers. Every native wait here
// lasts well under a tenth of a second except the one 300 ms timeout (a slow-wait log of 0.1 s shows it
// alone).
#include <cstdint>

#include "demo_guest.h"
#include "kernel/nt_status.h"

namespace {

using namespace zq6lists;

// The game's own functions of this scenario, at guest addresses of its code.
constexpr uint32_t kWaiter = 0x826F4000;
constexpr uint32_t kLateSetter = 0x826F4010;
constexpr uint32_t kPinger = 0x826F4020;
constexpr uint32_t kPonger = 0x826F4030;
constexpr uint32_t kBriefWorker = 0x826F4040;
constexpr uint32_t kSelfReference = 0x826F4050;

namespace status = zq6k::status;
constexpr uint32_t kCurrentThread = 0xFFFFFFFE;
constexpr uint32_t kRoundTrips = 1000;
constexpr uint64_t kTicksPerMs = 50'000;  // the console's 50 MHz time base

// The scenario's data, in a block of guest memory of its own (big-endian words).
struct Layout {
  static constexpr uint32_t kWaitOn = 0x000;      // the handle the waiters wait on
  static constexpr uint32_t kWoken = 0x004;       // waiters that returned
  static constexpr uint32_t kSpinLock = 0x008;
  static constexpr uint32_t kFailures = 0x00C;    // checks the workers failed
  static constexpr uint32_t kPing = 0x010, kPong = 0x014;  // round-trip events
  static constexpr uint32_t kPings = 0x018, kPongs = 0x01C;
  static constexpr uint32_t kLateEvent = 0x020;   // set by the late setter
  static constexpr uint32_t kGameEvents = 0x100;  // 16-byte events the game lays out
  static constexpr uint32_t kGameSemaphore = 0x140;  // 20 bytes
  static constexpr uint32_t kArray = 0x200;       // KeWaitForMultipleObjects arrays (65 entries)
  static constexpr uint32_t kWords = 0x400;       // scratch words of the main thread
  static constexpr uint32_t kTimeouts = 0x500;    // 64-bit timeouts
  static constexpr uint32_t kSize = 0x1000;
};

uint32_t g_data = 0;

void Store64(demo::Guest& guest, uint32_t address, uint64_t value) {
  guest.Store32(address, uint32_t(value >> 32));
  guest.Store32(address + 4, uint32_t(value));
}

// A guest timeout: 0 (poll), a relative interval in milliseconds, or an absolute FILETIME.
uint32_t Poll(demo::Guest& guest) {
  Store64(guest, g_data + Layout::kTimeouts, 0);
  return g_data + Layout::kTimeouts;
}
uint32_t RelativeMs(demo::Guest& guest, int64_t ms, uint32_t slot = 1) {
  Store64(guest, g_data + Layout::kTimeouts + 8 * slot, uint64_t(-ms * 10000));
  return g_data + Layout::kTimeouts + 8 * slot;
}

void SleepMs(demo::Guest& guest, int64_t ms) { guest.Call(kImp_KeDelayExecutionThread, {1, 0, RelativeMs(guest, ms, 2)}); }

// A worker's failed checks go to the shared count, under the spin lock.
void Add(demo::Guest& guest, uint32_t word, uint32_t n) {
  const uint32_t lock = g_data + Layout::kSpinLock;
  const uint32_t old = guest.Call(kImp_KfAcquireSpinLock, {lock});
  guest.Store32(g_data + word, guest.Load32(g_data + word) + n);
  guest.Call(kImp_KfReleaseSpinLock, {lock, old});
}
void ReportFailures(demo::Guest& guest) {
  if (guest.failures()) Add(guest, Layout::kFailures, guest.failures());
}

// Waits on the handle in kWaitOn without a timeout, then counts itself woken.
DEMO_FUNCTION(kWaiter, Waiter) {
  demo::Guest guest(ctx, base);
  const uint32_t handle = guest.Load32(g_data + Layout::kWaitOn);
  guest.Check(guest.Call(kImp_NtWaitForSingleObjectEx, {handle, 1, 0, 0}) == 0, "objects: a waiter's wait");
  Add(guest, Layout::kWoken, 1);
  ReportFailures(guest);
  ctx.r3.u64 = 0;
}

// Sets the late event after 20 ms.
DEMO_FUNCTION(kLateSetter, LateSetter) {
  demo::Guest guest(ctx, base);
  SleepMs(guest, 20);
  guest.Call(kImp_NtSetEvent, {guest.Load32(g_data + Layout::kLateEvent), 0});
  ctx.r3.u64 = 0;
}

// The two ends of the round trips: the pinger sets ping and waits for pong, the ponger the other way.
DEMO_FUNCTION(kPinger, Pinger) {
  demo::Guest guest(ctx, base);
  const uint32_t ping = guest.Load32(g_data + Layout::kPing), pong = guest.Load32(g_data + Layout::kPong);
  uint32_t done = 0;
  for (uint32_t i = 0; i < kRoundTrips; ++i) {
    guest.Call(kImp_NtSetEvent, {ping, 0});
    if (guest.Call(kImp_NtWaitForSingleObjectEx, {pong, 1, 0, 0}) == 0) ++done;
  }
  guest.Store32(g_data + Layout::kPings, done);
  ctx.r3.u64 = 0;
}
DEMO_FUNCTION(kPonger, Ponger) {
  demo::Guest guest(ctx, base);
  const uint32_t ping = guest.Load32(g_data + Layout::kPing), pong = guest.Load32(g_data + Layout::kPong);
  uint32_t done = 0;
  for (uint32_t i = 0; i < kRoundTrips; ++i) {
    if (guest.Call(kImp_NtWaitForSingleObjectEx, {ping, 1, 0, 0}) == 0) ++done;
    guest.Call(kImp_NtSetEvent, {pong, 0});
  }
  guest.Store32(g_data + Layout::kPongs, done);
  ctx.r3.u64 = 0;
}

// Ends after 20 ms.
DEMO_FUNCTION(kBriefWorker, BriefWorker) {
  demo::Guest guest(ctx, base);
  SleepMs(guest, 20);
  ctx.r3.u64 = 0x5EED;
}

uint32_t AddressOf(demo::Guest& guest, uint32_t handle, uint32_t out);

// Its own object through the current-thread handle: its KTHREAD, the word at its PCR + 0x100.
DEMO_FUNCTION(kSelfReference, SelfReference) {
  demo::Guest guest(ctx, base);
  const uint32_t kthread = AddressOf(guest, kCurrentThread, guest.scratch());
  guest.Check(kthread != 0 && kthread == guest.Load32(ctx.r13.u32 + 0x100),
              "objects: the current thread's object is its KTHREAD");
  ReportFailures(guest);
  ctx.r3.u64 = 0;
}

uint32_t StartThread(demo::Guest& guest, uint32_t entry) {
  const uint32_t words = g_data + Layout::kWords + 0x80;
  const uint32_t status = guest.Call(kImp_ExCreateThread, {words, 0, words + 4, 0, entry, 0, 0});
  guest.Check(status == 0, "objects: ExCreateThread");
  return status == 0 ? guest.Load32(words) : 0;
}

void Join(demo::Guest& guest, uint32_t thread) {
  if (!thread) return;
  guest.Check(guest.Call(kImp_NtWaitForSingleObjectEx, {thread, 1, 0, 0}) == 0, "objects: a worker's end");
  guest.Check(guest.Call(kImp_NtClose, {thread}) == 0, "objects: a worker's handle closes");
}

// NtCreateEvent (type 0 notification, else synchronisation; initial state): the handle, 0 on failure.
uint32_t CreateEvent(demo::Guest& guest, uint32_t type, uint32_t state) {
  const uint32_t out = g_data + Layout::kWords;
  guest.Store32(out, 0);
  guest.Check(guest.Call(kImp_NtCreateEvent, {out, 0, type, state}) == 0, "objects: NtCreateEvent");
  const uint32_t handle = guest.Load32(out);
  guest.Check(handle != 0, "objects: NtCreateEvent stores a handle");
  return handle;
}
uint32_t CreateSemaphore(demo::Guest& guest, uint32_t count, uint32_t limit) {
  const uint32_t out = g_data + Layout::kWords;
  guest.Store32(out, 0);
  guest.Check(guest.Call(kImp_NtCreateSemaphore, {out, 0, count, limit}) == 0, "objects: NtCreateSemaphore");
  return guest.Load32(out);
}
uint32_t WaitPoll(demo::Guest& guest, uint32_t handle) {
  return guest.Call(kImp_NtWaitForSingleObjectEx, {handle, 1, 0, Poll(guest)});
}
uint32_t KeWaitPoll(demo::Guest& guest, uint32_t object) {
  return guest.Call(kImp_KeWaitForSingleObject, {object, 0, 1, 0, Poll(guest)});
}
uint32_t AddressOf(demo::Guest& guest, uint32_t handle, uint32_t out) {
  guest.Store32(out, 0);
  guest.Check(guest.Call(kImp_ObReferenceObjectByHandle, {handle, 0, out}) == 0, "objects: ObReferenceObjectByHandle");
  return guest.Load32(out);
}
uint32_t AddressOf(demo::Guest& guest, uint32_t handle) { return AddressOf(guest, handle, g_data + Layout::kWords + 8); }
// Yields until the word reaches value (at most about two seconds).
bool AwaitWord(demo::Guest& guest, uint32_t word, uint32_t value) {
  for (int i = 0; i < 2000 && guest.Load32(g_data + word) < value; ++i) SleepMs(guest, 1);
  return guest.Load32(g_data + word) >= value;
}

void EventsByHandle(demo::Guest& guest) {
  const uint32_t notification_set = CreateEvent(guest, 0, 5), synchronisation_set = CreateEvent(guest, 2, 1);
  const uint32_t clear = CreateEvent(guest, 1, 0);
  guest.Check(WaitPoll(guest, notification_set) == 0 && WaitPoll(guest, notification_set) == 0,
              "objects: a notification event stays set");
  guest.Check(WaitPoll(guest, synchronisation_set) == 0 && WaitPoll(guest, synchronisation_set) == status::kTimeout,
              "objects: a synchronisation event clears when taken");
  guest.Check(WaitPoll(guest, clear) == status::kTimeout, "objects: an event made clear");
  guest.Check(guest.Call(kImp_NtCreateEvent, {0, 0, 1, 0}) == 0, "objects: NtCreateEvent without a handle address");

  const uint32_t previous = g_data + Layout::kWords + 16;
  guest.Store32(previous, 0xAAAA);
  guest.Check(guest.Call(kImp_NtSetEvent, {clear, previous}) == 0 && guest.Load32(previous) == 0,
              "objects: NtSetEvent reports the clear state before");
  guest.Check(guest.Call(kImp_NtSetEvent, {clear, previous}) == 0 && guest.Load32(previous) == 1,
              "objects: NtSetEvent reports the set state before");
  guest.Check(guest.Call(kImp_NtClearEvent, {clear}) == 0 && WaitPoll(guest, clear) == status::kTimeout,
              "objects: NtClearEvent");
  for (uint32_t handle : {notification_set, synchronisation_set, clear}) guest.Call(kImp_NtClose, {handle});
}

// One set of a synchronisation event wakes exactly one of two waiters; a notification event wakes all
// three and stays set.
void WakeUps(demo::Guest& guest) {
  const uint32_t one = CreateEvent(guest, 1, 0);
  guest.Store32(g_data + Layout::kWaitOn, one);
  guest.Store32(g_data + Layout::kWoken, 0);
  const uint32_t a = StartThread(guest, kWaiter), b = StartThread(guest, kWaiter);
  SleepMs(guest, 20);
  guest.Call(kImp_NtSetEvent, {one, 0});
  guest.Check(AwaitWord(guest, Layout::kWoken, 1), "objects: a set wakes a waiter");
  SleepMs(guest, 30);
  guest.Check(guest.Load32(g_data + Layout::kWoken) == 1, "objects: a synchronisation event wakes exactly one");
  guest.Call(kImp_NtSetEvent, {one, 0});
  Join(guest, a);
  Join(guest, b);
  guest.Check(guest.Load32(g_data + Layout::kWoken) == 2, "objects: the second set wakes the other");

  const uint32_t all = CreateEvent(guest, 0, 0);
  guest.Store32(g_data + Layout::kWaitOn, all);
  guest.Store32(g_data + Layout::kWoken, 0);
  uint32_t threads[3];
  for (uint32_t& t : threads) t = StartThread(guest, kWaiter);
  SleepMs(guest, 20);
  guest.Call(kImp_NtSetEvent, {all, 0});
  for (uint32_t t : threads) Join(guest, t);
  guest.Check(guest.Load32(g_data + Layout::kWoken) == 3, "objects: a notification event wakes every waiter");
  guest.Check(WaitPoll(guest, all) == 0, "objects: and stays set");
  guest.Call(kImp_NtClose, {one});
  guest.Call(kImp_NtClose, {all});
}

// Count 2, limit 3: a release past the limit fails and reports the count; three waiters share two units.
void Semaphores(demo::Guest& guest) {
  const uint32_t semaphore = CreateSemaphore(guest, 2, 3);
  const uint32_t previous = g_data + Layout::kWords + 16;
  guest.Store32(previous, 0xAAAA);
  guest.Check(guest.Call(kImp_NtReleaseSemaphore, {semaphore, 2, previous}) == status::kSemaphoreLimitExceeded,
              "objects: a release past the limit fails");
  guest.Check(guest.Load32(previous) == 2, "objects: and still reports the count before");
  guest.Store32(g_data + Layout::kWaitOn, semaphore);
  guest.Store32(g_data + Layout::kWoken, 0);
  uint32_t threads[3];
  for (uint32_t& t : threads) t = StartThread(guest, kWaiter);
  guest.Check(AwaitWord(guest, Layout::kWoken, 2), "objects: two waiters take the two units");
  SleepMs(guest, 30);
  guest.Check(guest.Load32(g_data + Layout::kWoken) == 2, "objects: the third waits");
  guest.Check(guest.Call(kImp_NtReleaseSemaphore, {semaphore, 1, previous}) == 0 && guest.Load32(previous) == 0,
              "objects: a release reports the count before");
  for (uint32_t t : threads) Join(guest, t);
  guest.Check(guest.Load32(g_data + Layout::kWoken) == 3, "objects: the release wakes the third");
  guest.Call(kImp_NtClose, {semaphore});

  // Objects the game lays out itself: events of 16 bytes (type, size 4, state), a 20-byte semaphore.
  const uint32_t sem = g_data + Layout::kGameSemaphore;
  guest.Call(kImp_KeInitializeSemaphore, {sem, 0, 2});
  guest.Check(guest.base()[sem] == 5 && guest.base()[sem + 2] == 5 && guest.Load32(sem + 16) == 2,
              "objects: KeInitializeSemaphore lays out the header");
  guest.Check(guest.Call(kImp_KeReleaseSemaphore, {sem, 1, 1, 0}) == 0, "objects: KeReleaseSemaphore from 0");
  guest.Check(guest.Call(kImp_KeReleaseSemaphore, {sem, 1, 1, 0}) == 1, "objects: KeReleaseSemaphore from 1");
  guest.Check(guest.Call(kImp_KeReleaseSemaphore, {sem, 1, 1, 0}) == 2, "objects: KeReleaseSemaphore at the limit");
  guest.Check(KeWaitPoll(guest, sem) == 0 && KeWaitPoll(guest, sem) == 0 && KeWaitPoll(guest, sem) == status::kTimeout,
              "objects: a release past the limit added nothing");
  for (uint8_t type : {0, 1}) {
    const uint32_t event = g_data + Layout::kGameEvents + 16 * type;
    for (uint32_t i = 0; i < 16; i += 4) guest.Store32(event + i, 0);
    guest.base()[event] = type;
    guest.base()[event + 2] = 4;
    guest.Check(guest.Call(kImp_KeSetEvent, {event, 1, 0}) == 0 && guest.Call(kImp_KeSetEvent, {event, 1, 0}) == 1,
                "objects: KeSetEvent reports the state before");
    guest.Check(KeWaitPoll(guest, event) == 0, "objects: a game event set by KeSetEvent");
    guest.Check(KeWaitPoll(guest, event) == (type == 0 ? 0 : status::kTimeout),
                "objects: a game event stays set by its type");
    guest.Check(guest.Call(kImp_KeResetEvent, {event}) == (type == 0 ? 1 : 0), "objects: KeResetEvent");
    guest.Check(KeWaitPoll(guest, event) == status::kTimeout, "objects: a reset game event");
  }
}

void MultipleWaits(demo::Guest& guest) {
  const uint32_t clear = CreateEvent(guest, 1, 0), first = CreateEvent(guest, 1, 1), second = CreateEvent(guest, 1, 1);
  const uint32_t array = g_data + Layout::kArray;
  guest.Store32(array, AddressOf(guest, clear));
  guest.Store32(array + 4, AddressOf(guest, first));
  guest.Store32(array + 8, AddressOf(guest, second));
  guest.Check(guest.Call(kImp_KeWaitForMultipleObjects, {3, array, 1, 0, 1, 0, Poll(guest), 0}) == 1,
              "objects: a wait-any returns the index of the first signalled");
  guest.Check(WaitPoll(guest, first) == status::kTimeout && WaitPoll(guest, second) == 0,
              "objects: a wait-any takes that object alone");

  const uint32_t semaphore = CreateSemaphore(guest, 0, 1), notification = CreateEvent(guest, 0, 1);
  guest.Store32(array, AddressOf(guest, semaphore));
  guest.Store32(array + 4, AddressOf(guest, notification));
  guest.Check(guest.Call(kImp_KeWaitForMultipleObjects, {2, array, 0, 0, 1, 0, Poll(guest), 0}) == status::kTimeout,
              "objects: a wait-all with one unsignalled times out");
  guest.Check(WaitPoll(guest, notification) == 0, "objects: and takes nothing");
  guest.Call(kImp_NtReleaseSemaphore, {semaphore, 1, 0});
  guest.Check(guest.Call(kImp_KeWaitForMultipleObjects, {2, array, 0, 0, 1, 0, Poll(guest), 0}) == 0,
              "objects: a wait-all of signalled objects");
  guest.Check(WaitPoll(guest, semaphore) == status::kTimeout, "objects: a wait-all takes them all");

  for (uint32_t i = 0; i < 65; ++i) guest.Store32(array + 4 * i, AddressOf(guest, notification));
  guest.Check(guest.Call(kImp_KeWaitForMultipleObjects, {65, array, 1, 0, 1, 0, Poll(guest), 0}) == status::kInvalidParameter,
              "objects: 65 objects are too many");
  for (uint32_t handle : {clear, first, second, semaphore, notification}) guest.Call(kImp_NtClose, {handle});
}

void Timeouts(demo::Guest& guest) {
  const uint32_t event = CreateEvent(guest, 1, 0);
  const uint64_t start = demo::Contract()->guest_tick_count();
  guest.Check(WaitPoll(guest, event) == status::kTimeout, "objects: a timeout of 0");
  const uint32_t past = g_data + Layout::kTimeouts + 24;
  Store64(guest, past, 125911584000000000ull);  // 2000-01-01, a time long past
  guest.Check(guest.Call(kImp_NtWaitForSingleObjectEx, {event, 1, 0, past}) == status::kTimeout,
              "objects: an absolute time in the past");
  guest.Check(demo::Contract()->guest_tick_count() - start < 250 * kTicksPerMs, "objects: both at once");

  // The one slow wait, on an event of its own and between two lines, so that a slow-wait log can be told
  // apart from other waits a loaded machine makes slow.
  const uint32_t slow = CreateEvent(guest, 1, 0);
  demo::Log(1, "demo: objects: the 300 ms wait starts");
  const uint64_t before = demo::Contract()->guest_tick_count();
  guest.Check(guest.Call(kImp_NtWaitForSingleObjectEx, {slow, 1, 0, RelativeMs(guest, 300)}) == status::kTimeout,
              "objects: a relative timeout of 300 ms");
  guest.Check(demo::Contract()->guest_tick_count() - before >= 300 * kTicksPerMs, "objects: not before 300 ms");
  demo::Log(1, "demo: objects: the 300 ms wait ended");
  guest.Call(kImp_NtClose, {slow});

  guest.Store32(g_data + Layout::kLateEvent, event);
  const uint32_t setter = StartThread(guest, kLateSetter);
  // Without the setter (its check failed) nothing would ever satisfy the wait.
  if (setter) {
    guest.Check(guest.Call(kImp_NtWaitForSingleObjectEx, {event, 1, 0, 0}) == 0,
                "objects: an infinite wait another thread satisfies");
  }
  Join(guest, setter);
  guest.Call(kImp_NtClose, {event});
}

void References(demo::Guest& guest) {
  const uint32_t event = CreateEvent(guest, 1, 0);
  const uint32_t object = AddressOf(guest, event);
  guest.Check(object != 0, "objects: an event's address");
  guest.Call(kImp_KeSetEvent, {object, 1, 0});
  guest.Check(WaitPoll(guest, event) == 0, "objects: a KeSetEvent on the address is seen through the handle");
  guest.Call(kImp_ObDereferenceObject, {object});
  Join(guest, StartThread(guest, kSelfReference));
  guest.Check(guest.Call(kImp_NtClose, {event}) == 0, "objects: NtClose");
  guest.Check(guest.Call(kImp_NtClose, {event}) == status::kInvalidHandle, "objects: a second NtClose");
}

void RoundTrips(demo::Guest& guest) {
  guest.Store32(g_data + Layout::kPing, CreateEvent(guest, 1, 0));
  guest.Store32(g_data + Layout::kPong, CreateEvent(guest, 1, 0));
  const uint32_t ponger = StartThread(guest, kPonger), pinger = ponger ? StartThread(guest, kPinger) : 0;
  // One of the pair alone (the other's check failed) waits for ever: it is left behind.
  if (!pinger) return;
  Join(guest, pinger);
  Join(guest, ponger);
  guest.Check(guest.Load32(g_data + Layout::kPings) == kRoundTrips && guest.Load32(g_data + Layout::kPongs) == kRoundTrips,
              "objects: a thousand event round trips");
  guest.Call(kImp_NtClose, {guest.Load32(g_data + Layout::kPing)});
  guest.Call(kImp_NtClose, {guest.Load32(g_data + Layout::kPong)});
}

// A wait on an event and a worker's thread object: the worker's end satisfies it.
void EventAndThread(demo::Guest& guest) {
  const uint32_t event = CreateEvent(guest, 1, 0);
  const uint32_t worker = StartThread(guest, kBriefWorker);
  if (!worker) return;
  const uint32_t array = g_data + Layout::kArray;
  guest.Store32(array, AddressOf(guest, event));
  guest.Store32(array + 4, AddressOf(guest, worker));
  guest.Check(guest.Call(kImp_KeWaitForMultipleObjects, {2, array, 1, 0, 1, 0, 0, 0}) == 1,
              "objects: a wait on an event and a thread ends with the thread");
  Join(guest, worker);
  guest.Call(kImp_NtClose, {event});
}

bool AllocateData(demo::Guest& guest) {
  g_data = guest.AllocateBlock(Layout::kSize);
  if (!g_data) return false;
  for (uint32_t i = 0; i < Layout::kSize; i += 4) guest.Store32(g_data + i, 0);
  return true;
}

DEMO_SCENARIO(700, "objects") {
  const uint32_t failures_before = guest.failures();
  guest.Check(AllocateData(guest), "objects: guest memory for the scenario");
  if (!g_data) return;
  EventsByHandle(guest);
  WakeUps(guest);
  Semaphores(guest);
  MultipleWaits(guest);
  Timeouts(guest);
  References(guest);
  RoundTrips(guest);
  EventAndThread(guest);
  const uint32_t worker_failures = guest.Load32(g_data + Layout::kFailures);
  guest.Check(worker_failures == 0, "objects: the workers' own checks");
  if (guest.failures() == failures_before) demo::Log(1, "demo: object scenarios passed");
}

}  // namespace
