// The guest-ABI callbacks: MMIO order between the native and the SDK handler, the resolver, the log
// bridge, the global lock, and the adoption of host threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rex/logging.h>
#include <rex/memory.h>
#include <rex/ppc_image.h>
#include <rex/runtime/function_table.h>
#include <rex/runtime/mmio_handler.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include "cpu_log_sink.h"
#include "rt/backend_rex/backend_rex.h"

namespace {

// The SDK's handler answers [kSdkBase, kSdkBase + 0x100): loads give the address plus one.
constexpr uint32_t kSdkBase = 0x7FC80000;
// Both handlers would answer this address, so reading 0xAAAA5555 with no SDK call shows that the
// native handler is asked first.
constexpr uint32_t kNativeAddress = 0x7FC80040;  // inside the SDK's range too
constexpr uint32_t kNobody = 0x7FD00000;

// Installs an SDK MMIO handler over the 0x100 bytes at kSdkBase and counts the loads and stores it
// answers. The load lambda bumps the count and returns a + 1 through the comma operator, so
// kSdkBase + 8 reads as kSdkBase + 9.
struct SdkMmio {
  std::unique_ptr<rex::runtime::MMIOHandler> handler = rex::runtime::MMIOHandler::Install();
  std::atomic<int> loads{0}, stores{0};
  SdkMmio() {
    handler->RegisterRange(
        kSdkBase, 0x100, [this](uint32_t a) { return ++loads, a + 1; },
        [this](uint32_t, uint32_t) { ++stores; });
  }
};
// A function-local static, so the handler is installed once and shared by every test here; tests
// that check the counters reset them first.
SdkMmio& Sdk() {
  static SdkMmio sdk;
  return sdk;
}

// A native device that answers only kNativeAddress.
bool NativeLoad(void* context, uint32_t address, uint32_t* value) {
  // The context is an int counter bumped on every call, declined ones included, so the first test
  // counts six native calls for three loads and three stores.
  ++*static_cast<int*>(context);
  if (address != kNativeAddress) return false;
  *value = 0xAAAA5555;
  return true;
}
// Accepts only kNativeAddress and ignores the value, so every other store falls through to the
// SDK.
bool NativeStore(void* context, uint32_t address, uint32_t) {
  ++*static_cast<int*>(context);
  return address == kNativeAddress;
}

TEST(Mmio, TheNativeHandlerIsAskedFirstAndTheSdkOnlyWhenItDeclines) {
  SdkMmio& sdk = Sdk();
  int native_calls = 0;
  zq6abi::SetNativeMmio({NativeLoad, NativeStore, &native_calls});
  sdk.loads = sdk.stores = 0;

  uint32_t value = 0;
  EXPECT_TRUE(zq6_mmio_load(kNativeAddress, &value));
  EXPECT_EQ(value, 0xAAAA5555u);
  EXPECT_TRUE(zq6_mmio_store(kNativeAddress, 7));
  EXPECT_EQ(sdk.loads + sdk.stores, 0);  // answered natively: the SDK never asked

  EXPECT_TRUE(zq6_mmio_load(kSdkBase + 8, &value));  // declined natively, answered by the SDK
  EXPECT_EQ(value, kSdkBase + 9);
  EXPECT_TRUE(zq6_mmio_store(kSdkBase + 8, 1));
  EXPECT_FALSE(zq6_mmio_load(kNobody, &value));
  EXPECT_FALSE(zq6_mmio_store(kNobody, 1));
  // Each of the three loads and three stores asked the native handler first, whether it answered
  // or declined.
  EXPECT_EQ(native_calls, 6);
  EXPECT_EQ(sdk.loads, 1);
  EXPECT_EQ(sdk.stores, 1);
}

TEST(Mmio, WithoutANativeAnswerTheResultIsExactlyTheSdks) {
  SdkMmio& sdk = Sdk();
  int native_calls = 0;
  const zq6abi::NativeMmio installations[] = {
      {nullptr, nullptr, nullptr},  // installed with null functions
      {NativeLoad, NativeStore, &native_calls},  // installed, but not for these addresses
  };
  for (const auto& native : installations) {
    zq6abi::SetNativeMmio(native);
    // kSdkBase + 0xFC lies inside the half-open range and kSdkBase + 0x100 just past it, so both
    // edges are compared with the SDK handler called directly.
    for (uint32_t address : {kSdkBase, kSdkBase + 0xFC, kSdkBase + 0x100, kNobody}) {
      uint32_t sdk_value = 0, value = 0;
      const bool sdk_load = sdk.handler->CheckLoad(address, &sdk_value);
      EXPECT_EQ(zq6_mmio_load(address, &value), sdk_load) << std::hex << address;
      if (sdk_load) {
        EXPECT_EQ(value, sdk_value);
      }
      EXPECT_EQ(zq6_mmio_store(address, 3), sdk.handler->CheckStore(address, 3)) << std::hex << address;
    }
  }
}

TEST(Mmio, ANativeHandlerWithoutLoadHandlesStoresOnly) {
  SdkMmio& sdk = Sdk();
  int native_calls = 0;
  zq6abi::SetNativeMmio({nullptr, NativeStore, &native_calls});
  sdk.loads = sdk.stores = 0;
  uint32_t value = 0;
  // With a null load function the load goes straight to the SDK, which answers kNativeAddress + 1
  // = 0x7FC80041.
  EXPECT_TRUE(zq6_mmio_load(kNativeAddress, &value));
  EXPECT_EQ(value, kNativeAddress + 1);  // the SDK's answer
  EXPECT_EQ(sdk.loads, 1);
  EXPECT_TRUE(zq6_mmio_store(kNativeAddress, 9));
  EXPECT_EQ(sdk.stores, 0);
  EXPECT_EQ(native_calls, 1);
}

void GuestA(PPCContext&, uint8_t*) {}
void GuestB(PPCContext&, uint8_t*) {}

TEST(ResolveIndirect, AnswersWhatTheSdkTableHolds) {
  rex::runtime::SetFunctionTable(nullptr);
  EXPECT_EQ(zq6_resolve_indirect(0x82000000), nullptr);  // before the runtime's set-up

  const rex::PPCFuncMapping functions[] = {{0x82000000, GuestA}, {0x82000010, GuestB}};
  rex::PPCImageInfo image{};
  image.functions = functions;
  image.function_count = 2;
  rex::runtime::SetFunctionTable(&image);
  EXPECT_EQ(zq6_resolve_indirect(0x82000000), &GuestA);
  EXPECT_EQ(zq6_resolve_indirect(0x82000010), &GuestB);
  // 0x82000008 lies between the two entries, so a hit needs the exact address, not the nearest
  // lower function.
  EXPECT_EQ(zq6_resolve_indirect(0x82000008), nullptr);
  EXPECT_EQ(zq6_resolve_indirect(0x12345678), nullptr);
  // The image and its array live on this test's stack, so the table is cleared before they go out
  // of scope.
  rex::runtime::SetFunctionTable(nullptr);
}

TEST(Log, LevelsMapAndTextsAreLoggedLiterally) {
  auto sink = std::make_shared<CpuLogSink>();
  rex::AddSink(sink);
  // With the threshold at info, level 0 maps to debug and is dropped, which is why the expected
  // list starts at info.
  rex::GetLoggerRaw(rex::RegisterLogCategory("cpu"))->set_level(spdlog::level::info);

  struct Case {
    int32_t level;
    std::string text;
    size_t length;
  };
  // Levels 7 and -1 both come out as errors. Brace and percent texts stay as given, and the last
  // case's length of 6 cuts its text to "sliced".
  const Case cases[] = {
      {0, "debug is below info", 19}, {1, "info", 4}, {2, "warning", 7}, {7, "seven", 5},
      {-1, "minus one", 9},           {1, "{}", 2},   {1, "%s {0} {:x}", 11},
      {2, "sliced|not this", 6},  // need not end in NUL
  };
  for (const Case& c : cases) zq6_log(c.level, c.text.data(), c.length);
  const std::vector<std::pair<spdlog::level::level_enum, std::string>> expected = {
      {spdlog::level::info, "info"},      {spdlog::level::warn, "warning"}, {spdlog::level::err, "seven"},
      {spdlog::level::err, "minus one"},  {spdlog::level::info, "{}"},      {spdlog::level::info, "%s {0} {:x}"},
      {spdlog::level::warn, "sliced"},
  };
  EXPECT_EQ(sink->records, expected);
}

// The holder takes the same mutex the guest calls use, so the main thread's try-lock must fail
// without waiting. Once the mutex is free, two try-locks on one thread both succeed and need two
// unlocks.
TEST(GlobalLock, TryLockWhileAnotherThreadHoldsItFailsAtOnce) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::scoped_lock lock(zq6abi::global_critical_region::mutex());
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(zq6_global_try_lock());
  release = true;
  holder.join();
  ASSERT_TRUE(zq6_global_try_lock());
  EXPECT_TRUE(zq6_global_try_lock());  // guest code nests the lock it holds
  zq6_global_unlock();
  zq6_global_unlock();
}

// ---- host threads ----------------------------------------------------------------------------------

template <typename F>
void OnHostThread(F f) {
  // Each call runs on a new host thread, so adoption and release never touch the test's own
  // thread, and join waits for f's checks to finish.
  std::thread(f).join();
}

TEST(HostThreads, AdoptionNeedsKernelStateAndGuestMemory) {
  OnHostThread([] {
    zq6abi::ReleaseCurrentHostThread();  // never adopted: harmless
    // With no KernelState built yet, adoption returns null; a KernelState built with null memory
    // is refused the same way.
    EXPECT_EQ(zq6abi::AdoptCurrentHostThread(5, 0x70000000, 0x7FFF0000), nullptr);
    rex::system::KernelState without_memory(nullptr);
    EXPECT_EQ(zq6abi::AdoptCurrentHostThread(5, 0x70000000, 0x7FFF0000), nullptr);
    EXPECT_EQ(rex::runtime::ThreadState::Get(), nullptr);
  });
}

TEST(HostThreads, AdoptAndReleaseBindTheThreadState) {
  rex::memory::Memory memory;
  // Built on the test thread and used by reference from the host thread, so state->memory() can be
  // compared with &memory.
  rex::system::KernelState kernel(&memory);
  OnHostThread([&] {
    PPCContext* first = zq6abi::AdoptCurrentHostThread(5, 0x70000000, 0x7FFF0000);
    ASSERT_NE(first, nullptr);
    rex::runtime::ThreadState* state = rex::runtime::ThreadState::Get();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->context(), first);
    EXPECT_EQ(state->thread_id(), 5u);
    EXPECT_EQ(state->memory(), &memory);
    // A second adoption replaces the first state.
    PPCContext* second = zq6abi::AdoptCurrentHostThread(6, 0x70100000, 0x7FFE0000);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(rex::runtime::ThreadState::Get()->thread_id(), 6u);
    zq6abi::ReleaseCurrentHostThread();
    EXPECT_EQ(rex::runtime::ThreadState::Get(), nullptr);
    EXPECT_EQ(rex::system::XThread::GetCurrentThread(), nullptr);
  });
}

bool RefCountSettlesAt(const rex::system::XObject& object, int32_t count) {
  // Polls up to 5000 times at 1 ms, about five seconds, and reports whether the count reached the
  // target, since it may still be falling when polling starts.
  for (int i = 0; i < 5000 && object.ref_count() != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return object.ref_count() == count;
}

// The borrowed thread is process-wide and permanent, so its whole story is one test.
TEST(HostThreads, TheFirstSdkGuestThreadNotedIsLentToAdoptedThreads) {
  rex::memory::Memory memory;
  rex::system::KernelState kernel(&memory);
  // Adopts a new host thread, records which XThread it is given, releases it and returns that
  // pointer, so null means nothing was lent.
  auto current_after_adopt = [] {
    rex::system::XThread* current = nullptr;
    OnHostThread([&] {
      ASSERT_NE(zq6abi::AdoptCurrentHostThread(9, 0x70000000, 0x7FFF0000), nullptr);
      current = rex::system::XThread::GetCurrentThread();
      zq6abi::ReleaseCurrentHostThread();
      EXPECT_EQ(rex::system::XThread::GetCurrentThread(), nullptr);
    });
    return current;
  };
  auto run_guest_thread = [&](auto body) {
    // The test keeps the creator's reference through this raw pointer and drops it with Release at
    // the end.
    auto* thread = new rex::system::XThread(&kernel, body);
    thread->Resume();
    thread->Wait(0, 0, 0, nullptr);
    return thread;
  };

  OnHostThread([] { zq6abi::NoteRuntimeThread(); });  // a plain host thread: nothing borrowed
  EXPECT_EQ(current_after_adopt(), nullptr);

  rex::system::XThread* first = run_guest_thread([] { zq6abi::NoteRuntimeThread(); });
  // The second note does not replace the first, which is why only the first holds an extra
  // reference.
  rex::system::XThread* second = run_guest_thread([] { zq6abi::NoteRuntimeThread(); });
  // The ended threads drop their own reference just after Wait returns.
  EXPECT_TRUE(RefCountSettlesAt(*first, 2));  // the creator's and the borrow
  EXPECT_TRUE(RefCountSettlesAt(*second, 1));
  EXPECT_EQ(current_after_adopt(), first);
  first->Release();
  second->Release();
  EXPECT_EQ(current_after_adopt(), first);  // the borrow keeps it alive
}

}  // namespace
