/*
 * Chooses and installs the native audio system, in which each SDK driver sends guest audio frames
 * to a host AudioSink whose consumer releases the SDK semaphore per consumed frame, pacing the
 * game's audio callback. Zq6ApplyAudioLatency turns flag audio_latency into an SDL device-buffer
 * hint and, unless the user set audio_maxqframes, the queue depth. CreateDriver opens a driver and
 * publishes it in g_driver under g_driver_mutex; the destructor unpublishes it under that lock
 * before stopping its statistics thread and closing the sink, so Zq6AudioStatsLine never reads a
 * driver being torn down. The mute flag is an atomic made on first use and kept in step with
 * audio_mute by a change callback.
 */
#include "platform/native_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL3/SDL.h>
#include <rex/cvar.h>
#include <rex/memory.h>
#include <rex/runtime_config.h>
#include <rex/thread/semaphore.h>

#include "os/switches.h"
#include "os/thread_start.h"
#include "platform/hooks_audio.h"
#include "rt/flags.h"
#include "kernel/nt_status.h"

namespace {

struct LatencyPreset {
  const char* device_sample_frames;
  const char* queue_frames;
  bool automatic;  // the low-latency preset lets the queue depth adapt
};

// Any other name, including an empty or misspelled one, gets the low-latency preset with an
// adapting queue.
LatencyPreset PresetFor(const std::string& name) {
  if (name == "balanced") return {"256", "4", false};
  if (name == "safe") return {"512", "8", false};
  return {"128", "2", true};
}

std::atomic<bool> g_audio_queue_auto{false};

// Only the exact text "true" mutes; the flag system stores its own text, so "1" also ends up as
// "true".
bool IsMuteText(const std::string& text) { return text == "true"; }

}  // namespace

void Zq6ApplyAudioLatency() {
  const LatencyPreset preset = PresetFor(FLAGS_audio_latency_storage_().get());
  // The SDL hint is set even when the user chose the queue depth, which only skips the lines
  // below.
  SDL_SetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", preset.device_sample_frames);
  // Returning here leaves g_audio_queue_auto false, so an adapting queue never overrides a depth
  // the user set.
  if (rex::cvar::GetFlagSource("audio_maxqframes") != rex::cvar::Source::kDefault) return;
  rex::cvar::SetFlagByName("audio_maxqframes", preset.queue_frames);
  // The release store pairs with the acquire load in Zq6AudioQueueIsAuto.
  g_audio_queue_auto.store(preset.automatic, std::memory_order_release);
}

bool Zq6AudioQueueIsAuto() { return g_audio_queue_auto.load(std::memory_order_acquire); }

bool Zq6NativeAudioSelected() { return FLAGS_audio_output_storage_().get() == "native"; }

void Zq6InstallNativeAudio(rex::RuntimeConfig& config) {
  config.audio_system_factory = [](rex::runtime::FunctionDispatcher* dispatcher) {
    return std::unique_ptr<rex::system::IAudioSystem>(std::make_unique<NativeAudioSystem>(dispatcher));
  };
}

namespace {

// Bounds of the queue depth handed to the sink, whatever the SDK flag holds.
constexpr int32_t kMinQueue = 2, kMaxQueue = 64;

// The current driver. The lock is held while its statistics are read (the problem report, on the UI
// thread) and while it is cleared and destroyed (an SDK thread), so a reader never sees a driver going.
std::mutex g_driver_mutex;
NativeAudioDriver* g_driver = nullptr;

void LogAudio(const std::string& text) { std::fprintf(stderr, "AUDIO %s\n", text.c_str()); }

// The sink's per-frame consumed callback: the user pointer is the driver's SDK semaphore, released
// by one count.
void ReleaseSemaphore(void* semaphore) { static_cast<rex::thread::Semaphore*>(semaphore)->Release(1, nullptr); }

}  // namespace

NativeAudioDriver::NativeAudioDriver(rex::memory::Memory* memory, rex::thread::Semaphore* semaphore)
    : rex::audio::AudioDriver(memory), semaphore_(semaphore) {}

NativeAudioDriver::~NativeAudioDriver() {
  {
    std::lock_guard lock(g_driver_mutex);
    if (g_driver == this) g_driver = nullptr;
  }
  {
    // Setting stop_ under stop_mutex_ keeps ReportStats' wait predicate from missing it between
    // its check and its sleep.
    std::lock_guard lock(stop_mutex_);
    stop_.store(true);
  }
  stop_cv_.notify_all();
  // The statistics thread is joined before the sink closes, since ReportStats reads the sink.
  if (stats_thread_.joinable()) stats_thread_.join();
  sink_.Close();
}

bool NativeAudioDriver::Open(uint32_t queue_frames) {
  zq6plat::audio::AudioSink::Options options;
  options.queue_frames = queue_frames;
  options.queue_limit = 0;
  options.device_sample_frames = 0;
  options.silent_fallback = true;
  options.late_device_ms = zq6plat::audio::LateDeviceMsFromText(zq6os::SwitchText("ZQ6_TEST_AUDIO_LATE"));
  options.mute = Zq6AudioMuteFlag();
  options.app_name = "rexglue";
  options.on_consumed = ReleaseSemaphore;
  options.on_consumed_user = semaphore_;
  options.log = LogAudio;
  // A sink that cannot open leaves the driver unstarted and without a statistics thread;
  // CreateDriver then fails.
  if (!sink_.Open(options)) return false;
  sink_.Start();
  // The ten-second statistics report runs only when the ZQ6_AUDIO_TRACE switch is on.
  if (zq6os::TextOn(zq6os::SwitchNonEmpty("ZQ6_AUDIO_TRACE"))) {
    stats_thread_ = zq6os::StartOptionalThread("AUDIO statistics thread", [this] { ReportStats(); });
  }
  return true;
}

void NativeAudioDriver::SubmitFrame(uint32_t guest_frame) {
  rex::memory::Heap* heap = memory_->LookupHeap(guest_frame);
  const uint64_t offset = heap ? heap->host_address_offset() : 0;
  // A missing heap counts as offset 0; a zero address, or a frame whose end with the heap offset
  // passes 1 << 32, is dropped, for example 0xFFFFF000 with offset 0x1000 already reaches 1 << 32
  // before its size is added.
  if (guest_frame == 0 || uint64_t(guest_frame) + offset + zq6plat::audio::kGuestFrameBytes > (uint64_t{1} << 32)) {
    sink_.DropFrame();
    return;
  }
  sink_.SubmitGuestFrame(memory_->virtual_membase() + guest_frame + offset);
}

std::string NativeAudioDriver::StatsLine() const {
  const zq6plat::audio::AudioSink::SinkStats s = sink_.Stats();
  char line[288];
  // snprintf truncates anything longer than the 288-byte buffer instead of overflowing it.
  std::snprintf(line, sizeof line,
                "audio: %u ch, %llu frames submitted, %llu played, %llu underruns, %llu dropped, queue %u (max %u), "
                "submit gap %.3f ms (max %.2f)",
                s.channels, (unsigned long long)s.submitted, (unsigned long long)s.played,
                (unsigned long long)s.underrun_episodes, (unsigned long long)s.dropped, s.queued, s.max_queued,
                s.mean_submit_gap_ms, s.max_submit_gap_ms);
  return line;
}

void NativeAudioDriver::ReportStats() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(stop_mutex_);
  // The predicate returns true once stop_ is set, ending the loop; otherwise a line prints every
  // 10 s, at T+10s, T+20s and so on.
  while (!stop_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stop_.load(); })) {
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "AUDIO T+%.0fs %s | latency estimate %.1f ms, longest device callback %.1f us\n", since,
                 StatsLine().c_str(), sink_.LatencyMs(), sink_.Stats().max_consumer_us);
  }
}

NativeAudioSystem::~NativeAudioSystem() { Shutdown(); }

uint32_t NativeAudioSystem::CreateDriver(size_t, rex::thread::Semaphore* semaphore,
                                         rex::audio::AudioDriver** out_driver) {
  // Called for its side effect: the first call makes the flag and registers its change callback
  // before Open hands the flag to the sink.
  Zq6AudioMuteFlag();  // the mute flag follows audio_mute before the sink reads it
  auto driver = std::make_unique<NativeAudioDriver>(memory(), semaphore);
  // The SDK's depth comes from a flag as the user typed it: the sink gets a sane one.
  const uint32_t depth = uint32_t(std::clamp(queued_frames(), kMinQueue, kMaxQueue));
  // On failure the unique_ptr destroys the driver and out_driver is left untouched.
  if (!driver->Open(depth)) return zq6k::status::kUnsuccessful;
  {
    std::lock_guard lock(g_driver_mutex);
    g_driver = driver.get();
  }
  *out_driver = driver.release();
  return 0;
}

void NativeAudioSystem::DestroyDriver(rex::audio::AudioDriver* driver) {
  // The driver's destructor clears g_driver under the lock before anything of it goes.
  delete driver;
}

std::string Zq6AudioStatsLine() {
  {
    std::lock_guard lock(g_driver_mutex);
    if (g_driver) return g_driver->StatsLine();
  }
  // Without a native driver the statistics come from the native audio pump's hooks.
  return zq6rt::hooks::AudioStatsLine();
}

const std::atomic<bool>* Zq6AudioMuteFlag() {
  // The static local is made once even when threads race; the atomic is never deleted, so its
  // address stays valid for the process.
  static std::atomic<bool>* const mute = [] {
    auto* flag = new std::atomic<bool>(IsMuteText(rex::cvar::GetFlagByName("audio_mute")));
    // The flag's own text, not the text it was set from: "1" sets the flag to "true" too.
    rex::cvar::RegisterChangeCallback("audio_mute", [flag](const std::string&, const std::string&) {
      flag->store(IsMuteText(rex::cvar::GetFlagByName("audio_mute")), std::memory_order_relaxed);
    });
    return flag;
  }();
  return mute;
}
