// The SDK's audio system, its XAudio kernel exports and its default system, which consumes frames at
// the real-time rate without output.
#include <rex/audio/audio_driver.h>
#include <rex/audio/audio_system.h>
#include <rex/cvar.h>
#include <rex/memory.h>
#include <rex/runtime/function_dispatcher.h>
#include <rex/runtime/function_table.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include <rex/thread/semaphore.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "guest_be.h"
#include "host_thread.h"
#include "kernel_exports.h"
#include "zq6_lists.h"

namespace rex {

// Resolves the guest address to a host function and calls it with the context and the memory's
// virtual base; false, without a call, when nothing resolves or the dispatcher has no memory.
bool runtime::FunctionDispatcher::Execute(PPCContext& ctx, uint32_t guest_address) const {
  PPCFunc* function = ResolveIndirectFunction(guest_address);
  if (!function || !memory_) return false;
  function(ctx, memory_->virtual_membase());
  return true;
}

namespace audio {
namespace {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
constexpr uint32_t kInvalidArgument = 0x80070057;
constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kStackSize = 64 * 1024;
constexpr uint32_t kPcrSize = 0x1000;
constexpr uint32_t kFirstClientThreadId = 0x100;
constexpr int32_t kMaximumPermits = 1024;

// The system the kernel exports reach. Setup sets it; Shutdown and the destructor clear it only
// while it still points to themselves, so an older system going away never clears a newer one.
std::atomic<AudioSystem*> g_current{nullptr};

// Parses the flag as a whole decimal int. Empty text, trailing characters or a range error give 8:
// "12" gives 12, "12x" gives 8. RegisterClient later clamps the result to 1..1024.
int32_t QueueDepthFlag() {
  const std::string text = cvar::GetFlagByName("audio_maxqframes");
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) return 8;
  return int32_t(value);
}

bool AllocCommitted(memory::Heap& heap, uint32_t size, uint32_t alignment, uint32_t* out) {
  if (!heap.Alloc(size, alignment, true, out)) return false;
  heap.SetState(*out, kPageReadWrite, true);
  return true;
}

using guest::LoadBE32;
using guest::StoreBE32;

}  // namespace

// One registered render callback: its guest memory (argument block, stack, PCR), the semaphore
// counting callbacks it may still run, its driver and the guest thread that runs it.
struct AudioSystem::Client {
  uint32_t callback = 0;
  uint32_t scratch = 0;  // guest object handed to the callback in r3
  uint32_t stack = 0;
  uint32_t pcr = 0;
  std::unique_ptr<thread::Semaphore> semaphore;
  std::mutex driver_mutex;  // a submit and the driver's destruction
  AudioDriver* driver = nullptr;
  std::atomic<bool> running{true};
  bool stopping = false;  // under the clients' lock: an unregistration has begun
  system::object_ref<system::XThread> thread;
};

AudioSystem::AudioSystem(runtime::FunctionDispatcher* dispatcher)
    : dispatcher_(dispatcher), queued_frames_(QueueDepthFlag()) {}

AudioSystem::~AudioSystem() {
  AudioSystem* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  // Derived systems have gone by now; their drivers were stopped by Shutdown, which the runtime calls.
}

memory::Memory* AudioSystem::memory() const { return dispatcher_ ? dispatcher_->memory() : nullptr; }

uint32_t AudioSystem::Setup(system::KernelState*) {
  g_current.store(this, std::memory_order_release);
  return Initialize();
}

uint32_t AudioSystem::Initialize() { return kStatusSuccess; }

void AudioSystem::Shutdown() {
  AudioSystem* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  for (size_t i = 0; i < clients_.size(); ++i) StopClient(i);
}

// Handles are kHandleBase + index + 1, so kHandleBase + 1 is slot 0. The unsigned subtraction
// wraps for handles at or below kHandleBase, hence the explicit check; an empty slot also gives
// null. Callers in this file hold clients_mutex_.
AudioSystem::Client* AudioSystem::ClientOf(uint32_t handle) {
  const uint32_t index = handle - kHandleBase - 1;
  if (handle <= kHandleBase || index >= clients_.size()) return nullptr;
  return clients_[index].get();
}

// The callback must resolve to a host function before a slot is taken. clients_ is never resized
// here, so when every slot is filled the call fails with kStatusNoMemory.
uint32_t AudioSystem::RegisterClient(uint32_t callback, uint32_t callback_arg, uint32_t handle_at) {
  memory::Memory* mem = memory();
  if (!mem || !dispatcher_) return kStatusUnsuccessful;
  if (!runtime::ResolveIndirectFunction(callback)) return kInvalidArgument;
  std::lock_guard lock(clients_mutex_);
  size_t index = 0;
  while (index < clients_.size() && clients_[index]) ++index;
  if (index == clients_.size()) return kStatusNoMemory;

  auto client = std::make_unique<Client>();
  client->callback = callback;
  // The semaphore starts with this many permits, so the thread runs the callback that many times
  // at once to fill the queue before the driver paces it; the default 8 gives 8 immediate calls.
  const int32_t depth = std::max(1, std::min(queued_frames_, kMaximumPermits));
  client->semaphore = std::make_unique<thread::Semaphore>(depth, kMaximumPermits);
  if (!AllocCommitted(mem->virtual_heap_4k(), kPcrSize, kPcrSize, &client->scratch)) return kStatusNoMemory;
  // A failed stack allocation leaves stack at 0, so only the argument block is released; a failed
  // PCR allocation releases the stack as well.
  if (!AllocCommitted(mem->virtual_heap_64k(), kStackSize, 0x10000, &client->stack) ||
      !AllocCommitted(mem->virtual_heap_4k(), kPcrSize, kPcrSize, &client->pcr)) {
    mem->virtual_heap_4k().Release(client->scratch);
    if (client->stack) mem->virtual_heap_64k().Release(client->stack);
    return kStatusNoMemory;
  }
  std::memset(mem->TranslateVirtual(client->scratch), 0, kPcrSize);
  std::memset(mem->TranslateVirtual(client->pcr), 0, kPcrSize);
  // The callback gets the block's address in r3 and finds its argument in the first big-endian
  // word.
  StoreBE32(mem->TranslateVirtual(client->scratch), callback_arg);

  // The driver receives the semaphore and releases one permit per consumed frame. A success status
  // with no driver is reported as kStatusUnsuccessful, after all three blocks are released.
  const uint32_t status = CreateDriver(index, client->semaphore.get(), &client->driver);
  if (status != kStatusSuccess || !client->driver) {
    mem->virtual_heap_4k().Release(client->scratch);
    mem->virtual_heap_4k().Release(client->pcr);
    mem->virtual_heap_64k().Release(client->stack);
    return status != kStatusSuccess ? status : kStatusUnsuccessful;
  }

  Client* c = client.get();
  const runtime::FunctionDispatcher* dispatcher = dispatcher_;
  const uint32_t thread_id = kFirstClientThreadId + uint32_t(index);
  // r1 is saved once and restored before every call, so each callback starts on the same stack
  // top. The 100 ms wait lets running be rechecked without permits; the check after a successful
  // wait skips the callback when StopClient's release caused the wake.
  auto* thread = new system::XThread(system::kernel_state(), [c, dispatcher, mem, thread_id] {
    runtime::ThreadState state(thread_id, c->stack + kStackSize, c->pcr, mem);
    runtime::ThreadState::Bind(&state);
    PPCContext& ctx = *state.context();
    const uint64_t r1 = ctx.r1.u64;
    while (c->running.load(std::memory_order_acquire)) {
      if (!c->semaphore->Wait(std::chrono::milliseconds(100))) continue;
      if (!c->running.load(std::memory_order_acquire)) break;
      ctx.r1.u64 = r1;
      ctx.r3.u64 = c->scratch;
      dispatcher->Execute(ctx, c->callback);
    }
    runtime::ThreadState::Bind(nullptr);
  });
  c->thread = system::retain_object(thread);
  clients_[index] = std::move(client);
  // The game has its handle before its callback can run and submit with it.
  StoreBE32(mem->TranslateVirtual(handle_at), kHandleBase + uint32_t(index) + 1);
  c->thread->Resume();
  return kStatusSuccess;
}

// Marking stopping under the lock makes any second stop of the slot return early. The thread is
// woken and joined before the slot is emptied, and only then can RegisterClient reuse the slot.
void AudioSystem::StopClient(size_t index) {
  Client* client;
  {
    std::lock_guard lock(clients_mutex_);
    client = clients_[index].get();
    if (!client || client->stopping) return;
    client->stopping = true;
  }
  // The client stays reachable while its thread ends: a callback in flight still submits to its driver.
  client->running.store(false, std::memory_order_release);
  client->semaphore->Release(1, nullptr);
  client->thread->Wait(0, 0, 0, nullptr);
  std::unique_ptr<Client> owned;
  {
    std::lock_guard lock(clients_mutex_);
    // After this move, a SubmitFrame either already holds driver_mutex, and the lock below waits
    // for it, or finds the slot empty.
    owned = std::move(clients_[index]);
  }
  AudioDriver* driver;
  {
    std::lock_guard lock(owned->driver_mutex);
    driver = std::exchange(owned->driver, nullptr);
  }
  DestroyDriver(driver);
  // Guest memory is released only while the dispatcher still has memory.
  if (memory::Memory* mem = memory()) {
    mem->virtual_heap_4k().Release(owned->scratch);
    mem->virtual_heap_4k().Release(owned->pcr);
    mem->virtual_heap_64k().Release(owned->stack);
  }
}

// StopClient rechecks stopping under its own lock, so when two unregistrations pass this check
// together only one tears the client down.
uint32_t AudioSystem::UnregisterClient(uint32_t handle) {
  {
    std::lock_guard lock(clients_mutex_);
    const Client* client = ClientOf(handle);
    if (!client || client->stopping) return kStatusInvalidHandle;
  }
  StopClient(handle - kHandleBase - 1);
  return kStatusSuccess;
}

// driver_mutex is taken while clients_mutex_ is still held, so StopClient cannot take the driver
// out mid-submit. A handle being stopped, whose driver is already null, still returns success
// without submitting.
uint32_t AudioSystem::SubmitFrame(uint32_t handle, uint32_t guest_frame) {
  std::unique_lock lock(clients_mutex_);
  Client* client = ClientOf(handle);
  if (!client) return kStatusInvalidHandle;
  std::lock_guard driver_lock(client->driver_mutex);
  lock.unlock();  // the client cannot go before its driver lock is free
  if (client->driver) client->driver->SubmitFrame(guest_frame);
  return kStatusSuccess;
}

namespace {

// The runtime's default audio system: a driver per client that consumes one frame every 256 / 48,000 s
// without output, releasing the client's semaphore per frame.
class ClockDriver final : public AudioDriver {
 public:
  // The deadline grows by 5,333,333 ns (256 / 48,000 s, about 187.5 frames a second) from a fixed
  // start rather than from each wake, so lateness does not accumulate: after a stall the following
  // sleeps return at once until the clock catches up.
  ClockDriver(memory::Memory* memory, thread::Semaphore* semaphore) : AudioDriver(memory) {
    clock_ = rex::detail::StartHostThread("the audio clock", [this, semaphore] {
      auto due = std::chrono::steady_clock::now();
      while (!stop_.load(std::memory_order_acquire)) {
        due += std::chrono::nanoseconds(5'333'333);
        std::this_thread::sleep_until(due);
        // Only this thread decrements queued_, so the count cannot drop below zero between the
        // load and the subtraction.
        if (queued_.load(std::memory_order_acquire) > 0) {
          queued_.fetch_sub(1, std::memory_order_acq_rel);
          semaphore->Release(1, nullptr);
        }
      }
    });
  }
  // The clock thread sees stop_ at its next tick, so the join can wait up to one period.
  ~ClockDriver() override {
    stop_.store(true, std::memory_order_release);
    if (clock_.joinable()) clock_.join();
  }
  void SubmitFrame(uint32_t) override { queued_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<int32_t> queued_{0};
  std::atomic<bool> stop_{false};
  std::thread clock_;
};

class ClockAudioSystem final : public AudioSystem {
 public:
  using AudioSystem::AudioSystem;
  // Shutdown runs here, while DestroyDriver still resolves to this class; by the base destructor
  // the derived part is gone.
  ~ClockAudioSystem() override { Shutdown(); }
  // 0 is kStatusSuccess.
  uint32_t CreateDriver(size_t, thread::Semaphore* semaphore, AudioDriver** out_driver) override {
    *out_driver = new ClockDriver(memory(), semaphore);
    return 0;
  }
  void DestroyDriver(AudioDriver* driver) override { delete driver; }
};

}  // namespace

std::unique_ptr<system::IAudioSystem> sdl::SDLAudioSystem::Create(runtime::FunctionDispatcher* dispatcher) {
  return std::make_unique<ClockAudioSystem>(dispatcher);
}

}  // namespace audio

namespace kernel {
namespace {

using audio::g_current;

// r3 descriptor {callback, context} (big-endian words), r4 where the handle goes.
void XAudioRegisterRenderDriverClient(PPCContext& ctx, uint8_t* base) {
  // The arguments are checked before the system, so a null descriptor or handle address gives
  // kInvalidArgument even when no system is set.
  const uint32_t descriptor = ctx.r3.u32, handle_at = ctx.r4.u32;
  audio::AudioSystem* system = g_current.load(std::memory_order_acquire);
  if (!descriptor || !handle_at) {
    ctx.r3.u64 = audio::kInvalidArgument;
    return;
  }
  const uint32_t callback = guest::LoadBE32(base + descriptor);
  const uint32_t context = guest::LoadBE32(base + descriptor + 4);
  if (!callback) {
    ctx.r3.u64 = audio::kInvalidArgument;
    return;
  }
  if (!system) {
    ctx.r3.u64 = audio::kStatusUnsuccessful;
    return;
  }
  ctx.r3.u64 = system->RegisterClient(callback, context, handle_at);
}

void XAudioUnregisterRenderDriverClient(PPCContext& ctx, uint8_t*) {
  audio::AudioSystem* system = g_current.load(std::memory_order_acquire);
  // r3 holds the handle; with no current system every handle is invalid.
  ctx.r3.u64 = system ? system->UnregisterClient(ctx.r3.u32) : audio::kStatusInvalidHandle;
}

void XAudioSubmitRenderDriverFrame(PPCContext& ctx, uint8_t*) {
  audio::AudioSystem* system = g_current.load(std::memory_order_acquire);
  // r3 holds the handle and r4 the guest frame's address.
  ctx.r3.u64 = system ? system->SubmitFrame(ctx.r3.u32, ctx.r4.u32) : audio::kStatusInvalidHandle;
}

// No category's volume ever changes here.
void XAudioGetVoiceCategoryVolumeChangeMask(PPCContext& ctx, uint8_t* base) {
  if (ctx.r4.u32) guest::StoreBE32(base + ctx.r4.u32, 0);
  ctx.r3.u64 = 0;
}

void XAudioGetVoiceCategoryVolume(PPCContext& ctx, uint8_t* base) {
  // Stores the raw bits of 1.0f big-endian, the full volume, and returns 0.
  if (ctx.r4.u32) guest::StoreBE32(base + ctx.r4.u32, std::bit_cast<uint32_t>(1.0f));
  ctx.r3.u64 = 0;
}

}  // namespace

// Pairs each import id with its handler; the static array outlives the returned span.
std::span<const ExportAnswer> AudioExportAnswers() {
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_XAudioRegisterRenderDriverClient, &XAudioRegisterRenderDriverClient},
      {zq6lists::kImp_XAudioUnregisterRenderDriverClient, &XAudioUnregisterRenderDriverClient},
      {zq6lists::kImp_XAudioSubmitRenderDriverFrame, &XAudioSubmitRenderDriverFrame},
      {zq6lists::kImp_XAudioGetVoiceCategoryVolumeChangeMask, &XAudioGetVoiceCategoryVolumeChangeMask},
      {zq6lists::kImp_XAudioGetVoiceCategoryVolume, &XAudioGetVoiceCategoryVolume},
  };
  return kAnswers;
}

}  // namespace kernel
}  // namespace rex
