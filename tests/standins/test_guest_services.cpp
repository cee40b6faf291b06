// Contract of the stand-in SDK's guest services: guest clock, MMIO handler, function table, kernel
// objects and guest threads, thread state.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <rex/chrono/clock.h>
#include <rex/ppc_image.h>
#include <rex/runtime/function_table.h>
#include <rex/runtime/mmio_handler.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>

namespace {

TEST(GuestClock, RunsForwardAtItsScalarWithoutJumps) {
  using rex::chrono::Clock;
  const uint64_t a = Clock::QueryGuestTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t b = Clock::QueryGuestTickCount();
  // The guest ticks of 20 ms are one fiftieth of kGuestTickFrequency, so this bound holds whatever
  // that frequency is.
  EXPECT_GE(b - a, Clock::kGuestTickFrequency / 50);  // 20 ms at 50 MHz at least
  // A zero scalar would freeze the guest clock; the test requires the setter to ignore it and keep
  // the current 1.0.
  Clock::set_guest_time_scalar(0.0);                  // refused
  EXPECT_EQ(Clock::guest_time_scalar(), 1.0);
  Clock::set_guest_time_scalar(1000.0);
  const uint64_t c = Clock::QueryGuestTickCount();
  EXPECT_GE(c, b);
  // Changing the scalar must rebase the clock at the current reading: c may not jump past b by
  // anything near ten seconds of guest ticks, although the new scalar is 1000.
  EXPECT_LT(c - b, Clock::kGuestTickFrequency * 10);  // the change did not move time itself
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // At scalar 1000, 2 ms of host time are 2 s of guest time, which is kGuestTickFrequency * 2
  // ticks.
  EXPECT_GE(Clock::QueryGuestTickCount() - c, Clock::kGuestTickFrequency * 2);  // 2 ms x 1000
  // The scalar is process-wide static state, so it is put back for the tests that run after this
  // one.
  Clock::set_guest_time_scalar(1.0);
}

TEST(MmioHandler, OneGlobalHandlerAnswersItsRangesOnly) {
  // Only one handler may exist at a time, and it is reachable through global_handler() while it
  // lives.
  EXPECT_EQ(rex::runtime::MMIOHandler::global_handler(), nullptr);
  {
    auto handler = rex::runtime::MMIOHandler::Install();
    ASSERT_NE(handler, nullptr);
    // A second Install while the first handler is alive yields no handler.
    EXPECT_EQ(rex::runtime::MMIOHandler::Install(), nullptr);
    EXPECT_EQ(rex::runtime::MMIOHandler::global_handler(), handler.get());
    uint32_t stored = 0;
    // The read callback returns the address with its low bit flipped, so a load at 0x7FC8000C
    // answers 0x7FC8000D; the write callback records the stored value.
    handler->RegisterRange(0x7FC80000, 0x10, [](uint32_t a) { return a ^ 1; },
                           [&](uint32_t, uint32_t v) { stored = v; });
    // A range with null callbacks still occupies its addresses but answers neither loads nor
    // stores.
    handler->RegisterRange(0x7FC90000, 0x10, nullptr, nullptr);  // claimed, answers nothing
    uint32_t value = 0;
    EXPECT_TRUE(handler->CheckLoad(0x7FC8000C, &value));
    EXPECT_EQ(value, 0x7FC8000Du);
    // Ranges are half-open: base 0x7FC80000 with size 0x10 covers up to 0x7FC8000F, so 0x7FC80010
    // and the word just below the base both miss.
    EXPECT_FALSE(handler->CheckLoad(0x7FC80010, &value));
    EXPECT_FALSE(handler->CheckLoad(0x7FC7FFFC, &value));
    EXPECT_FALSE(handler->CheckLoad(0x7FC90000, &value));
    EXPECT_TRUE(handler->CheckStore(0x7FC80000, 5));
    EXPECT_EQ(stored, 5u);
    EXPECT_FALSE(handler->CheckStore(0x7FC90004, 5));
  }
  // Destroying the handler clears the global pointer again.
  EXPECT_EQ(rex::runtime::MMIOHandler::global_handler(), nullptr);
}

// Three distinct empty host functions, so each resolved pointer shows which mapping matched.
void F1(PPCContext&, uint8_t*) {}
void F2(PPCContext&, uint8_t*) {}
void F3(PPCContext&, uint8_t*) {}

TEST(FunctionTable, ResolvesExactGuestAddressesOnly) {
  // 0xFFFFFFFC is the highest word-aligned guest address; resolving it checks the top of the
  // address space.
  const rex::PPCFuncMapping functions[] = {{0x82000000, F1}, {0x82000100, F2}, {0xFFFFFFFC, F3}};
  rex::PPCImageInfo image{};
  image.functions = functions;
  image.function_count = 3;
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(0x82000000), nullptr);  // before set-up
  rex::runtime::SetFunctionTable(&image);
  // The null cases sit 4 bytes next to mapped entries, or at 0, so lookups must match exactly and
  // never round to a neighbour.
  const std::pair<uint32_t, PPCFunc*> cases[] = {
      {0x82000000, F1}, {0x82000100, F2}, {0xFFFFFFFC, F3}, {0x81FFFFFC, nullptr},
      {0x82000004, nullptr}, {0x82000104, nullptr}, {0, nullptr},
  };
  for (const auto& [address, host] : cases) {
    EXPECT_EQ(rex::runtime::ResolveIndirectFunction(address), host) << std::hex << address;
  }
  // Passing nullptr clears the table, after which every lookup fails again.
  rex::runtime::SetFunctionTable(nullptr);
  EXPECT_EQ(rex::runtime::ResolveIndirectFunction(0x82000000), nullptr);
}

// An XObject that bumps the test's counter from its destructor, so the test can see exactly when
// the last reference deletes it.
struct Counted : rex::system::XObject {
  explicit Counted(int& destroyed) : destroyed(destroyed) {}
  ~Counted() override { ++destroyed; }
  int& destroyed;
};

TEST(ObjectRef, CountsReferencesAndDeletesWithTheLast) {
  int destroyed = 0;
  auto* object = new Counted(destroyed);
  {
    rex::system::object_ref<Counted> adopted(object);  // takes over the creator's reference
    EXPECT_EQ(object->ref_count(), 1);
    auto copy = adopted;
    auto retained = rex::system::retain_object(object);
    // Three references: adopted, the copy and the one retain_object added.
    EXPECT_EQ(object->ref_count(), 3);
    // A move hands the reference over without changing the count and leaves the source empty.
    auto moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(object->ref_count(), 3);
    retained.reset();
    EXPECT_EQ(object->ref_count(), 2);
  }
  // Leaving the scope drops adopted and moved, the count reaches zero and the object is deleted
  // once.
  EXPECT_EQ(destroyed, 1);
}

TEST(GuestThreads, RunTheirBodyAsTheCurrentGuestThread) {
  // Constructing a KernelState with no emulator registers it as the process-wide kernel state.
  rex::system::KernelState kernel(nullptr);
  EXPECT_EQ(rex::system::kernel_state(), &kernel);
  rex::system::KernelState second(nullptr);  // the first one made stays the process-wide one
  EXPECT_EQ(rex::system::kernel_state(), &kernel);

  EXPECT_FALSE(rex::system::XThread::IsInThread());
  rex::system::XThread* seen = nullptr;
  bool in_thread = false;
  // The body runs only after Resume; the thread is created suspended.
  auto* thread = new rex::system::XThread(&kernel, [&] {
    in_thread = rex::system::XThread::IsInThread();
    seen = rex::system::XThread::GetCurrentThread();
  });
  thread->Wait(0, 0, 0, nullptr);  // never resumed: returns at once
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(thread->Resume(), 0u);
  thread->Resume();  // a second resume does nothing
  thread->Wait(0, 0, 0, nullptr);
  EXPECT_TRUE(in_thread);
  EXPECT_EQ(seen, thread);
  EXPECT_EQ(thread->kernel_state(), &kernel);
  // The thread is reference-counted like any XObject, so the creator's reference is released
  // instead of deleting it.
  thread->Release();
}

// The kernel's object wait: through the object's base, with wait reason, processor mode, alertable and
// an optional time-out (100 ns units, negative: relative).
TEST(GuestThreads, WaitOnTheObjectEndsWhenTheThreadEndsOrTheTimeOutPasses) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  // The body blocks on the gate until the test opens it, which keeps the thread alive during the
  // timed waits.
  auto* thread = new rex::system::XThread(nullptr, [&] {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
  });
  rex::system::XObject* object = thread;
  thread->Resume();
  // -100000 in 100 ns units is a relative time-out of 10 ms.
  uint64_t ten_ms = static_cast<uint64_t>(-100000);
  EXPECT_EQ(object->Wait(0, 0, 0, &ten_ms), 0x102u);
  uint64_t now = 0;
  // A time-out of 0 polls: the thread still runs, so the wait reports 0x102 at once.
  EXPECT_EQ(object->Wait(0, 0, 0, &now), 0x102u);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  // A null time-out waits until the body returns; afterwards even a poll succeeds, because an
  // ended thread stays signalled.
  EXPECT_EQ(object->Wait(0, 0, 0, nullptr), 0u);
  EXPECT_EQ(object->Wait(0, 0, 0, &now), 0u);
  thread->Release();
}

// A host thread given a guest thread runs as one until it is cleared.
TEST(GuestThreads, HostThreadsBorrowAGuestThreadUntilCleared) {
  auto* thread = new rex::system::XThread(nullptr, [] {});
  std::thread([&] {
    // The binding is per host thread; clearing it with nullptr makes this host thread non-guest
    // again.
    rex::system::SetCurrentXThreadForHost(thread);
    EXPECT_TRUE(rex::system::XThread::IsInThread());
    EXPECT_EQ(rex::system::XThread::GetCurrentThread(), thread);
    rex::system::SetCurrentXThreadForHost(nullptr);
    EXPECT_FALSE(rex::system::XThread::IsInThread());
  }).join();
  thread->Release();
}

TEST(ThreadState, BindsPerThreadAndUnbindsWhenDestroyed) {
  // The ThreadState places the two addresses in r1, the guest stack pointer, and in r13; r3 starts
  // at zero.
  auto state = std::make_unique<rex::runtime::ThreadState>(3, 0x70010000, 0x7FFF0000, nullptr);
  EXPECT_EQ(state->context()->r1.u64, 0x70010000u);
  EXPECT_EQ(state->context()->r13.u64, 0x7FFF0000u);
  EXPECT_EQ(state->context()->r3.u64, 0u);
  rex::runtime::ThreadState::Bind(state.get());
  EXPECT_EQ(rex::runtime::ThreadState::Get(), state.get());
  // Bind is thread-local: another host thread sees no state.
  std::thread([] { EXPECT_EQ(rex::runtime::ThreadState::Get(), nullptr); }).join();
  // Destroying the bound state unbinds it, so Get() no longer returns a dangling pointer.
  state.reset();
  EXPECT_EQ(rex::runtime::ThreadState::Get(), nullptr);
}

}  // namespace
