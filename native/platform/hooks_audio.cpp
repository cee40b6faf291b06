/*
 * Answers the game's XAudio render-driver registration, unregistration, frame submission and two
 * volume queries on the host when the native pump is on, and hands every other call to the
 * runtime's import. A registration stores the descriptor's context word in guest scratch memory
 * and opens an AudioSink whose on_consumed hook releases one Permit per consumed frame. It then
 * starts a guest thread that calls the game's callback once per taken permit, and the callback's
 * frames reach the sink through the submit hook. g_client publishes the current client to every
 * hook, and g_mu serialises registration and unregistration. Clients are never freed, so a
 * callback thread that outlives its unregistration can still reach its own client.
 */
#include "platform/hooks_audio.h"

#include <sched.h>
#include <xmmintrin.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/hooks_threads.h"
#include "os/guest_bytes.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "platform/audio_sink.h"
#include "rt/backend_rex/backend_rex.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"
#include "rt/host_services.h"
#include "kernel/nt_status.h"

namespace zq6rt::hooks {
namespace {

using zq6k::mem::BEField;
using zq6plat::audio::AudioSink;

// Returned when the descriptor address or its callback word is zero.
constexpr uint32_t kInvalidArgument = 0x80070057;
// Stack size given to the guest thread that runs the callback.
constexpr uint32_t kThreadStackBytes = 0x40000;
// The callback thread moves r1 down by this many bytes before each call, so the callee's frame
// lies below the thread's saved stack pointer.
constexpr uint32_t kCallbackFrameBytes = 176;
// Loaded into lr before each callback call as its return address.
constexpr uint64_t kCallbackReturnAddress = 0xBCBCBCBC;
// The configured depth is clamped into [2, 64]. With adaptive mode on, both the sink's limit and
// the adaptive thread's ceiling are 8 frames.
constexpr uint32_t kMinQueue = 2, kMaxQueue = 64, kAdaptiveMaxQueue = 8;
// Each Take in the callback loop waits at most 0.5 s, so the loop rechecks stop and quiescing at
// least that often.
constexpr int64_t kPermitWaitNs = 500'000'000;
// Unregistration waits up to 200 × 10 ms = 2 s for the callback thread to exit before it closes
// the sink.
constexpr int kUnregisterWaitSteps = 200;  // of 10 ms

// The game's registration record.
struct RenderDriverDescriptor {
  using Callback = BEField<uint32_t, 0>;
  using Context = BEField<uint32_t, 4>;
};
// The descriptor is two 32-bit words, 8 bytes in all.
static_assert(RenderDriverDescriptor::Context::kEnd == 8);

// The format attribute lets the compiler check each call's arguments against its printf format.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// A counting semaphore on a futex word. The releasing side (the sink's consumer) makes a system call
// only when a taker sleeps.
struct Permits {
  // Permits available. Release adds to it, and TryTake removes one by compare-exchange, so it
  // never goes below zero.
  std::atomic<uint32_t> count{0};
  // Takers past the spin phase; Release makes the wake system call only while this is nonzero.
  std::atomic<uint32_t> sleepers{0};

  void Release(uint32_t n) {
    // The count is raised before sleepers is read. A taker already counted in sleepers gets a wake
    // for up to n waiters, and the system call is skipped when nobody sleeps.
    count.fetch_add(n, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) zq6os::WakeWord(&count, int32_t(n));
  }

  bool TryTake() {
    // On failure, compare_exchange_weak (including a spurious failure) reloads seen, so the loop
    // retries only while permits remain and returns false once it reads zero.
    uint32_t seen = count.load(std::memory_order_relaxed);
    while (seen != 0) {
      if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }

  // A short spin first: the next permit usually comes within microseconds of the previous callback.
  bool Take(int64_t timeout_ns) {
    // Spin phase: 12 rounds with a CPU pause hint, then 4 rounds with sched_yield, before the
    // taker registers as a sleeper.
    for (int i = 0; i < 16; ++i) {
      if (TryTake()) return true;
      if (i < 12) {
        _mm_pause();
      } else {
        sched_yield();
      }
    }
    // The deadline is fixed once, so repeated wakes that find no permit still end after timeout_ns
    // in total.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
    // Counted before the sleep loop's first TryTake, so a Release after that point issues the
    // wake.
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    while (!(taken = TryTake())) {
      const int64_t left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      // Waits on count with expected value 0 for the time left. However the wait ends, the loop
      // retries TryTake and recomputes the time left.
      zq6os::WaitOnWord(&count, 0, left);
    }
    // Both loop exits pass here, so sleepers returns to its value before this take.
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return taken;
  }
};

// One native registration: the sink, its permits, the guest callback and its scratch argument, and
// two optional helper threads. stop asks the callback thread to end, and exited reports that it
// has.
struct Client {
  AudioSink sink;
  Permits permits;
  // StopClient sets this under wake_mutex, so StopWithin's predicate cannot miss it between its
  // check and its wait.
  std::atomic<bool> stop{false};
  // Set by the callback thread as its last step; registration and unregistration read it.
  std::atomic<bool> exited{false};
  uint32_t callback = 0;
  // Guest address holding the descriptor's context word; it is passed in r3 to each callback.
  uint32_t scratch = 0;
  // Host function resolved from the callback's guest address.
  PPCFunc* function = nullptr;
  std::atomic<uint64_t> callbacks{0};
  std::atomic<uint64_t> submits{0};
  std::thread stats_thread, adaptive_thread;
  std::mutex wake_mutex;  // wakes the two helper threads at unregister
  std::condition_variable wake;

  // Sleeps up to `for_time`; true when the client stopped meanwhile.
  bool StopWithin(std::chrono::milliseconds for_time) {
    std::unique_lock lock(wake_mutex);
    // Returns the predicate's value, so a stop already set at entry returns true without waiting.
    return wake.wait_for(lock, for_time, [this] { return stop.load(); });
  }
};

std::mutex g_mu;  // registrations and unregistrations
// The most recently registered native client. It stays set after unregistration, which is why
// registration checks its stop and exited flags.
std::atomic<Client*> g_client{nullptr};

// Every client ever made lives to the end of the process: a "zq6-audio" thread that outlived its
// unregistration may still touch its own client.
void Keep(std::unique_ptr<Client> client) {
  // Allocated and never destroyed, so no client is freed, even during static destruction.
  static auto* const clients = new std::vector<std::unique_ptr<Client>>;
  clients->push_back(std::move(client));
}

bool PumpOn() {
  // Decided once, on the first call. The setting, overridden by a nonempty ZQ6_AUDIO_PUMP, must be
  // "native", and native threads must be active.
  static const bool on = [] {
    std::string pump = Host().GetSettings().audio_pump;
    if (const char* env = zq6os::SwitchNonEmpty("ZQ6_AUDIO_PUMP")) pump = env;
    if (pump != "native") return false;
    if (!detail::NativeThreadsActive()) {
      Print("AUDIO pump native needs --threads=native: staying with the runtime's\n");
      return false;
    }
    Print("AUDIO pump native: the game's render-driver callback runs on a native thread and feeds the SDL3 sink "
          "directly\n");
    return true;
  }();
  return on;
}

Client* NativeClientFor(uint32_t handle) {
  if (!PumpOn()) return nullptr;
  Client* client = g_client.load(std::memory_order_acquire);
  // Only the fixed native handle maps to the client. Any other handle goes to the runtime's
  // export.
  return client && handle == kAudioClientHandle ? client : nullptr;
}

std::string StatsLineOf(const Client& client) {
  const AudioSink::SinkStats s = client.sink.Stats();
  // A 320-byte buffer: snprintf truncates a longer line rather than overrun it.
  char line[320];
  std::snprintf(line, sizeof line,
                "audio: %u ch, %llu frames submitted, %llu played, %llu underruns, %llu dropped, queue %u (max %u), "
                "submit gap %.3f ms (max %.2f) | %llu callbacks",
                s.channels, (unsigned long long)s.submitted, (unsigned long long)s.played,
                (unsigned long long)s.underrun_episodes, (unsigned long long)s.dropped, s.queued, s.max_queued,
                s.mean_submit_gap_ms, s.max_submit_gap_ms, (unsigned long long)client.callbacks.load());
  return line;
}

// Loop of the zq6-audio thread: one guest callback per permit. stop is checked before and after
// each take, so a stop that comes with its extra permit ends the loop without another call.
void RunCallbacks(Client& client, PPCContext& ctx, uint8_t* base) {
  RaiseAudioThreadPriority();
  // r1 as the thread started. Each call gets a fresh frame below it and r1 is restored afterwards,
  // so the stack does not drift across calls.
  const uint64_t r1 = ctx.r1.u64;
  while (!client.stop.load(std::memory_order_acquire)) {
    detail::ParkIfQuiescing();
    // A timed-out wait restarts the loop, which rechecks stop.
    if (!client.permits.Take(kPermitWaitNs)) continue;
    if (client.stop.load(std::memory_order_acquire)) break;
    ctx.r1.u64 = r1 - kCallbackFrameBytes;
    ctx.lr = kCallbackReturnAddress;
    // The callback's single argument: the scratch address that holds the context.
    ctx.r3.u64 = client.scratch;
    client.function(ctx, base);
    ctx.r1.u64 = r1;
    client.callbacks.fetch_add(1, std::memory_order_relaxed);
  }
  // The release store pairs with the acquire loads in unregistration and with the check in
  // registration.
  client.exited.store(true, std::memory_order_release);
}

// Raises the depth by one frame after two starvation episodes within 5 s, up to 8 frames.
void AdaptQueue(Client& client) {
  // Episodes are counted from this baseline, which resets after each raise and on every tenth
  // poll, i.e. every 5 s at 500 ms per poll.
  uint64_t baseline = client.sink.Stats().underrun_episodes;
  for (uint32_t poll = 1; !client.StopWithin(std::chrono::milliseconds(500)); ++poll) {
    const uint64_t episodes = client.sink.Stats().underrun_episodes;
    const uint32_t depth = client.sink.QueueFrames();
    // Example: baseline 3, episodes 5, depth 4 → depth becomes 5, and one extra permit lets the
    // callback fill the new slot.
    if (episodes - baseline >= 2 && depth < kAdaptiveMaxQueue) {
      client.sink.SetQueueFrames(depth + 1);
      // Each added queued frame needs one more permit in flight; without it the callback would
      // keep producing at the old depth.
      client.permits.Release(1);
      Print("AUDIO adaptive: the output starved %llu times, queue raised to %u frames (%.1f ms)\n",
            (unsigned long long)(episodes - baseline), depth + 1, (depth + 1) * zq6plat::audio::kFrameMs);
      baseline = episodes;
    } else if (poll % 10 == 0) {
      baseline = episodes;
    }
  }
}

void ReportStats(Client& client) {
  const auto start = std::chrono::steady_clock::now();
  // Prints every 10 s until the client stops. StopWithin returns early on unregister, so the join
  // there does not wait out the interval.
  while (!client.StopWithin(std::chrono::seconds(10))) {
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Print("AUDIO T+%.0fs %s | latency estimate %.1f ms, longest device callback %.1f us\n", since,
          StatsLineOf(client).c_str(), client.sink.LatencyMs(), client.sink.Stats().max_consumer_us);
  }
}

// The sink's on_consumed hook: each consumed frame lets the callback produce one more.
void ReleaseOnePermit(void* client) { static_cast<Client*>(client)->permits.Release(1); }

void StopClient(Client& client) {
  {
    // Storing stop under wake_mutex closes the gap between StopWithin's predicate check and its
    // wait.
    std::lock_guard lock(client.wake_mutex);
    client.stop.store(true, std::memory_order_release);
  }
  client.wake.notify_all();
  // The extra permit wakes a callback thread blocked in Take, so it sees stop without waiting out
  // its 0.5 s timeout.
  client.permits.Release(1);
}

// Steps 3 to 12 of a native registration; false hands the call to the runtime.
bool RegisterNatively(PPCContext& ctx, uint8_t* base, uint32_t descriptor, uint32_t handle_at) {
  const uint32_t callback = RenderDriverDescriptor::Callback::Load(base + descriptor);
  const uint32_t scratch = detail::GuestScratchAlloc(base);
  // Without scratch memory the call is answered with the no-memory status instead of going to the
  // runtime.
  if (!scratch) {
    SetResult(ctx, zq6k::status::kNoMemory);
    return true;
  }
  zq6k::mem::StoreBE<uint32_t>(base + scratch, RenderDriverDescriptor::Context::Load(base + descriptor));

  const Settings settings = Host().GetSettings();
  // Example: audio_maxqframes 1 → 2, 100 → 64, 6 → 6.
  const uint32_t depth = std::max(kMinQueue, std::min(uint32_t(settings.audio_maxqframes), kMaxQueue));
  auto client = std::make_unique<Client>();
  client->callback = callback;
  client->scratch = scratch;
  AudioSink::Options options;
  options.queue_frames = depth;
  // With adaptive mode off, the sink's limit equals the starting depth.
  options.queue_limit = settings.audio_adaptive ? kAdaptiveMaxQueue : depth;
  options.device_sample_frames = 0;
  options.silent_fallback = true;
  options.late_device_ms = zq6plat::audio::LateDeviceMsFromText(zq6os::SwitchText("ZQ6_TEST_AUDIO_LATE"));
  options.mute = Host().AudioMuteFlag();
  options.app_name = "rexglue";
  options.on_consumed = ReleaseOnePermit;
  // The sink calls ReleaseOnePermit with this pointer, so the client must outlive the open sink.
  options.on_consumed_user = client.get();
  options.log = [](const std::string& text) { Print("AUDIO %s\n", text.c_str()); };
  if (!client->sink.Open(options)) {
    Print("AUDIO pump native: the sink did not open; leaving the audio to the runtime\n");
    return false;
  }
  client->sink.Start();
  // Prefills depth permits so the callback can queue depth frames ahead before the first one is
  // consumed.
  client->permits.Release(depth);
  client->function = zq6_resolve_indirect(callback);
  if (!client->function) {
    Print("AUDIO pump native: no function at %08X\n", callback);
    client->sink.Close();
    return false;
  }

  // Published before the thread starts: its first callback may submit at once.
  Client* const previous = g_client.exchange(client.get(), std::memory_order_acq_rel);
  // The game receives the fixed handle, which NativeClientFor later matches.
  zq6k::mem::StoreBE<uint32_t>(base + handle_at, kAudioClientHandle);
  Client* const c = client.get();
  // The thread runs with the caller's r13 on its own stack. The lambda captures the raw client
  // pointer, which stays valid because the client is kept for the whole process.
  const bool started = detail::StartGuestHostThread(
      base, ctx.r13.u32, kThreadStackBytes, "zq6-audio", callback,
      [c](PPCContext& thread_ctx, uint8_t* thread_base) { RunCallbacks(*c, thread_ctx, thread_base); }, {});
  if (!started) {
    // Restores the previous client. The new client is freed on return because Keep was not
    // reached.
    g_client.store(previous, std::memory_order_release);
    client->sink.Close();
    return false;
  }
  if (settings.audio_adaptive) {
    c->adaptive_thread = zq6os::StartOptionalThread("AUDIO adaptive queue thread", [c] { AdaptQueue(*c); });
  }
  if (zq6os::TextOn(zq6os::SwitchNonEmpty("ZQ6_AUDIO_TRACE"))) {
    c->stats_thread = zq6os::StartOptionalThread("AUDIO statistics thread", [c] { ReportStats(*c); });
  }
  // From here on, the client is never freed.
  Keep(std::move(client));
  SetResult(ctx, 0u);
  Print("AUDIO client registered natively: callback %08X, %u queued frames\n", callback, depth);
  return true;
}

}  // namespace

std::string AudioStatsLine() {
  // Reports the client even after unregistration, since g_client is not cleared then.
  const Client* client = g_client.load(std::memory_order_acquire);
  return client ? StatsLineOf(*client) : std::string();
}

void RaiseAudioThreadPriority() {
  // With ZQ6_AUDIO_RT switched off, the priority stays as it is and nothing is printed.
  if (zq6os::SwitchOff("ZQ6_AUDIO_RT")) return;
  const std::string mode = zq6os::RaiseCurrentThreadForAudio();
  // An empty mode string means the raise was not granted.
  if (mode.empty()) {
    Print("AUDIO mixer thread: normal priority (no permission to raise it)\n");
  } else {
    Print("AUDIO mixer thread: %s\n", mode.c_str());
  }
}

}  // namespace zq6rt::hooks

using zq6rt::GuestAddr;
using zq6rt::HookArgs;
using zq6rt::SetResult;
using namespace zq6rt::hooks;

extern "C" void __wrap___imp__XAudioRegisterRenderDriverClient(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XAudioRegisterRenderDriverClient");
  auto [descriptor, handle_at] = HookArgs<GuestAddr, GuestAddr>(ctx);
  // Held across the whole registration, so two registrations cannot both see no live client.
  std::lock_guard lock(g_mu);
  const Client* current = g_client.load(std::memory_order_acquire);
  // A client whose thread still runs (even one unregistered whose thread did not stop in time) keeps
  // the handle: its thread may still submit under it.
  if (!PumpOn() || (current && !(current->stop.load() && current->exited.load()))) {
    __imp__XAudioRegisterRenderDriverClient(ctx, base);
    return;
  }
  // Checked only for native registrations. A null descriptor or callback fails without reaching
  // the runtime.
  if (descriptor == 0 || RenderDriverDescriptor::Callback::Load(base + descriptor) == 0) {
    SetResult(ctx, kInvalidArgument);
    return;
  }
  // false means the sink, the function or the thread could not be set up, so the runtime handles
  // the registration.
  if (!RegisterNatively(ctx, base, descriptor, handle_at)) __imp__XAudioRegisterRenderDriverClient(ctx, base);
}

extern "C" void __wrap___imp__XAudioUnregisterRenderDriverClient(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XAudioUnregisterRenderDriverClient");
  auto [handle] = HookArgs<uint32_t>(ctx);
  std::lock_guard lock(g_mu);
  // Null when the pump is off or the handle is not the native one; those calls go to the runtime.
  Client* client = NativeClientFor(handle);
  if (!client) {
    __imp__XAudioUnregisterRenderDriverClient(ctx, base);
    return;
  }
  StopClient(*client);
  // Waits up to 2 s. The sink is closed afterwards whether or not the thread exited, and while
  // exited stays false, later registrations go to the runtime.
  for (int step = 0; step < kUnregisterWaitSteps && !client->exited.load(std::memory_order_acquire); ++step) {
    zq6os::SleepNs(10'000'000);
  }
  client->sink.Close();
  // StopClient already woke the helper threads, so these joins wait at most for the current pass
  // of their loops.
  if (client->stats_thread.joinable()) client->stats_thread.join();
  if (client->adaptive_thread.joinable()) client->adaptive_thread.join();
  SetResult(ctx, 0u);
}

extern "C" void __wrap___imp__XAudioSubmitRenderDriverFrame(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XAudioSubmitRenderDriverFrame");
  auto [handle, frame] = HookArgs<uint32_t, GuestAddr>(ctx);
  Client* client = NativeClientFor(handle);
  if (!client) {
    __imp__XAudioSubmitRenderDriverFrame(ctx, base);
    return;
  }
  // A frame that would run past the top of the guest space is never read.
  if (frame == 0 || uint64_t(frame) + zq6plat::audio::kGuestFrameBytes > (uint64_t{1} << 32)) {
    client->sink.DropFrame();
  } else {
    client->sink.SubmitGuestFrame(base + frame);
  }
  // Counted for dropped frames too.
  client->submits.fetch_add(1, std::memory_order_relaxed);
  SetResult(ctx, 0u);
}

extern "C" void __wrap___imp__XAudioGetVoiceCategoryVolumeChangeMask(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XAudioGetVoiceCategoryVolumeChangeMask");
  auto [handle, mask_at] = HookArgs<uint32_t, GuestAddr>(ctx);
  if (!NativeClientFor(handle)) {
    __imp__XAudioGetVoiceCategoryVolumeChangeMask(ctx, base);
    return;
  }
  // Sleeps 1 µs before answering. On this path the mask is always 0, reporting no volume change.
  zq6os::SleepNs(1000);
  if (mask_at) zq6k::mem::StoreBE<uint32_t>(base + mask_at, 0);
  SetResult(ctx, 0u);
}

extern "C" void __wrap___imp__XAudioGetVoiceCategoryVolume(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XAudioGetVoiceCategoryVolume");
  auto [category, volume_at] = HookArgs<uint32_t, GuestAddr>(ctx);
  (void)category;
  // Any native client, even a stopped one, answers for every category, regardless of handle.
  if (!PumpOn() || !g_client.load(std::memory_order_acquire)) {
    __imp__XAudioGetVoiceCategoryVolume(ctx, base);
    return;
  }
  // Full volume, 1.0, stored as the float's bit pattern.
  if (volume_at) zq6k::mem::StoreBE<uint32_t>(base + volume_at, std::bit_cast<uint32_t>(1.0f));
  SetResult(ctx, 0u);
}
