/*
 * Implements the sink declared alongside: sizing and allocating the frame ring, a hidden Impl that
 * holds the device stream, the two helper threads and the statistics, and the public calls that
 * forward to it. Frames enter through SubmitGuestFrame and leave through Impl::Pull, which is
 * reached from SDL's device callback, from the clock thread, or from PullInto. Producer and
 * consumer share only the ring's counters and the room word with its waiter count, and the seq_cst
 * order of those accesses is what lets WaitForRoom sleep without missing a wake-up. Open must come
 * before Start and submissions; Close joins every thread before it destroys any stream.
 */
#include "platform/audio_sink.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"

namespace zq6plat::audio {

// Worked numbers: queue_frames 8 with limit 0 gives deepest 8 and 16 slots; queue_frames 3 with
// limit 20 gives deepest 20, so 40, rounded up to 64. The arithmetic is 64-bit, so 2 × deepest
// cannot overflow for any 32-bit input.
uint32_t FrameRing::SlotsFor(uint32_t queue_frames, uint32_t queue_limit) {
  const uint64_t deepest = std::max<uint64_t>({2, queue_frames, queue_limit});
  uint64_t slots = 1;
  while (slots < 2 * deepest) slots <<= 1;
  return slots > kMaxSlots ? 0 : uint32_t(slots);
}

// mask is slot_count − 1, which works as a mask only for the power of two that SlotsFor returns.
// The frames are allocated with 64-byte alignment, and the destructor must free them with the same
// alignment.
FrameRing::FrameRing(uint32_t slot_count)
    : slots(slot_count),
      mask(slot_count - 1),
      frames(static_cast<float*>(::operator new[](size_t(slot_count) * kFrameFloats * sizeof(float),
                                                  std::align_val_t{64}))) {
  std::memset(frames, 0, size_t(slot_count) * kFrameFloats * sizeof(float));
}

FrameRing::~FrameRing() { ::operator delete[](frames, std::align_val_t{64}); }

namespace {

using Clock = std::chrono::steady_clock;
// Measured from last_probe, which starts at open_ns: at 5,333,333 ns per tick, this is about 375
// clock ticks.
constexpr uint32_t kProbeEveryMs = 2000;
// Times the channel count, this is the byte size of one frame: 2,048 for stereo and 6,144 for six
// channels.
constexpr uint32_t kBytesPerChannelFrame = kFrameSamples * sizeof(float);  // 1,024

// This is the same monotonic clock that SleepUntil sleeps against, so the deadlines built from it
// are absolute on that clock.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The wait is absolute, so lateness in one tick is not added to the next. clock_nanosleep returns
// its error instead of setting errno; only EINTR restarts the wait.
void SleepUntil(int64_t due_ns) {
  timespec due{time_t(due_ns / 1'000'000'000), long(due_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

// On failure, compare_exchange_weak reloads seen, so the loop ends once value is no longer larger
// or has been stored.
void StoreMax(std::atomic<uint64_t>& max, uint64_t value) {
  uint64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

// The Impl stays put at one address for the sink's lifetime, because DeviceCallback and both
// threads hold a raw pointer to it.
struct AudioSink::Impl {
  explicit Impl(AudioSink* owner) : self(owner) {}

  AudioSink* self;
  Options opt;
  std::atomic<FrameRing*> ring{nullptr};
  std::vector<std::unique_ptr<FrameRing>> rings;  // current and retired, kept until the sink goes
  std::atomic<bool> open{false}, stopping{false}, paused{true};
  // This is the pacing depth that WaitForRoom compares with Depth. It is at least 2.
  std::atomic<uint32_t> queue_frames{2};
  // Written only by Open; SetQueueFrames clamps to it.
  uint32_t queue_limit = 2;

  std::mutex device_mutex;  // Start, Stop, Close and the hand-over change the device stream
  SDL_AudioStream* stream = nullptr;
  // StopSdlAudio exchanges this flag, so SDL_QuitSubSystem runs once for each successful init.
  std::atomic<bool> sdl_started{false};
  std::thread clock, probe;
  // The clock sets this before it starts a probe, and the probe clears it with release as its last
  // step.
  std::atomic<bool> probe_running{false};

  // The producer waits on the room word; the consumer bumps it per frame.
  std::atomic<uint32_t> room_word{0};
  // This counts producers between registering in WaitForRoom and leaving its wait; the consumer
  // calls WakeWord only when it is non-zero.
  std::atomic<uint32_t> waiters{0};
  // This buffer is sized for six channels; stereo output uses its first 2,048 bytes.
  alignas(64) float silence_buffer[kFrameFloats] = {};
  // Only the current consumer writes this buffer, and there is one at a time.
  alignas(64) float mix[kFrameFloats] = {};
  // The channel count submitted to the device, 2 or 6. It sets both the fold and the bytes per
  // frame.
  std::atomic<uint32_t> channels{6};
  int64_t open_ns = 0;
  // True only while the clock stands in after a failed open with silent_fallback; this is what
  // makes the clock probe.
  std::atomic<bool> silent_mode{false};

  // What the probe found, for the clock thread to take.
  SDL_AudioStream* found = nullptr;
  // The probe thread writes these fields and then publishes them through found_ready with release.
  // The clock reads them only after an acquire and a join.
  uint32_t found_channels = 0, found_period = 0;
  std::string found_name;
  std::atomic<bool> found_ready{false};

  std::atomic<bool> device_in_use{false};
  bool in_underrun = false;  // the consumer's

  std::atomic<uint64_t> submitted{0}, dropped{0}, played{0}, underrun_episodes{0}, underrun_frames{0},
      consumer_calls{0}, max_queued{0}, max_consumer_ns{0}, max_gap_ns{0}, gap_sum_ns{0}, gaps{0};
  // Zero means no frame has been submitted yet, so the first submission measures no gap.
  std::atomic<int64_t> last_submit_ns{0};

  // Messages longer than 511 bytes are cut by vsnprintf.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!opt.log) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    opt.log(text);
  }

  bool LatePassed() const {
    return opt.late_device_ms == 0 || NowNs() - open_ns >= int64_t(opt.late_device_ms) * 1'000'000;
  }

  // The unsigned difference is the number of frames written but not yet consumed. The seq_cst
  // loads take part in the handshake between WaitForRoom and Pull.
  uint64_t Depth(const FrameRing& r) const {
    return r.write.load(std::memory_order_seq_cst) - r.read.load(std::memory_order_seq_cst);
  }

  // The hints are set before the subsystem starts so that it sees them.
  bool StartSdlAudio() {
    if (sdl_started.load()) return true;
    if (!opt.sdl_driver.empty()) SDL_SetHint("SDL_AUDIO_DRIVER", opt.sdl_driver.c_str());
    if (opt.device_sample_frames != 0) {
      SDL_SetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", std::to_string(opt.device_sample_frames).c_str());
    }
    SDL_SetHint("SDL_AUDIO_CATEGORY", "playback");
    if (!opt.app_name.empty()) SDL_SetAppMetadataProperty(SDL_PROP_APP_METADATA_NAME_STRING, opt.app_name.c_str());
    if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) return false;
    sdl_started.store(true);
    return true;
  }

  void StopSdlAudio() {
    if (sdl_started.exchange(false)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  // The requested bytes are rounded up to whole frames, so the callback may supply more than
  // asked. For example, 4,096 bytes at six channels (6,144 per frame) gives 1 frame, and at stereo
  // (2,048 per frame) gives 2 frames.
  static void DeviceCallback(void* user, SDL_AudioStream* s, int additional, int) {
    auto* impl = static_cast<Impl*>(user);
    if (additional <= 0) return;
    const uint32_t bytes_per_frame = impl->channels.load(std::memory_order_relaxed) * kBytesPerChannelFrame;
    impl->Pull((uint32_t(additional) + bytes_per_frame - 1) / bytes_per_frame, s);
  }

  // Opens the default device; the channel count submitted, the period and the device name go to the
  // out parameters. Null when no device opens.
  SDL_AudioStream* OpenDeviceStream(bool quiet, uint32_t* submit_channels, uint32_t* period, std::string* name) {
    SDL_AudioSpec want{SDL_AUDIO_F32, int(opt.channels == 2 ? 2 : 6), int(kSampleRate)};
    SDL_AudioStream* s = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &want, DeviceCallback, this);
    if (!s) {
      if (!quiet) Log("SDL_OpenAudioDeviceStream failed");
      return nullptr;
    }
    // When the device format cannot be queried, the requested spec is assumed and the period
    // counts as 0.
    SDL_AudioSpec have = want;
    int frames = 0;
    if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(s), &have, &frames)) {
      have = want;
      frames = 0;
    }
    // In auto mode, on a device reporting at most two channels, the first stream is destroyed and
    // reopened as stereo, so the sink's own fold produces the two channels. If the reopen fails,
    // nothing stays open.
    if (opt.channels == 0 && have.channels <= 2) {
      SDL_DestroyAudioStream(s);
      want.channels = 2;
      s = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &want, DeviceCallback, this);
      if (!s) {
        if (!quiet) Log("SDL_OpenAudioDeviceStream (stereo) failed");
        return nullptr;
      }
    }
    const char* device_name = SDL_GetAudioDeviceName(SDL_GetAudioStreamDevice(s));
    *name = device_name ? device_name : "?";
    *submit_channels = uint32_t(want.channels);
    *period = uint32_t(std::max(0, frames));
    // This is logged even when quiet, so a device found by the probe is reported too.
    Log("SDL audio endpoint '%s': %d ch, %d Hz, period %d frames; submitting %d ch", name->c_str(), have.channels,
        have.freq, frames, want.channels);
    return s;
  }

  // Gain, channels and the silence switches are read once per call. Each frame then either plays
  // or becomes one underrun frame of silence.
  void Pull(uint32_t frames, SDL_AudioStream* s) {
    const int64_t start = NowNs();
    consumer_calls.fetch_add(1, std::memory_order_relaxed);
    FrameRing& r = *ring.load(std::memory_order_acquire);
    const float g = self->gain.load(std::memory_order_relaxed);
    const uint32_t ch = channels.load(std::memory_order_relaxed);
    const int bytes = int(ch * kBytesPerChannelFrame);
    const bool silent = self->silence.load(std::memory_order_relaxed) || opt.silence ||
                        (opt.mute && opt.mute->load(std::memory_order_relaxed));
    for (uint32_t i = 0; i < frames; ++i) {
      const uint64_t read = r.read.load(std::memory_order_relaxed);
      // The shared write counter is loaded only when the cached copy says the ring is empty.
      if (r.cached_write == read) r.cached_write = r.write.load(std::memory_order_acquire);
      if (r.cached_write == read) {
        if (s) SDL_PutAudioStreamData(s, silence_buffer, bytes);
        underrun_frames.fetch_add(1, std::memory_order_relaxed);
        // Only the first frame of a run of empty reads starts a new episode.
        if (!in_underrun) underrun_episodes.fetch_add(1, std::memory_order_relaxed);
        in_underrun = true;
        continue;
      }
      in_underrun = false;
      // While silent, no mix is computed, but the frame is still consumed and counted as played.
      if (!silent) {
        if (ch == 2) {
          FoldToStereo(r.Slot(read), mix, opt.fold, g);
        } else {
          ScaleClamp6(r.Slot(read), mix, g);
        }
      }
      // With a null stream (the clock thread), the frame is taken without any output.
      if (s) SDL_PutAudioStreamData(s, silent ? silence_buffer : mix, bytes);
      // Sequentially consistent with the producer's waiter count and its reads in WaitForRoom: either
      // the producer sees this room, or this side sees the waiter and wakes it.
      r.read.store(read + 1, std::memory_order_seq_cst);
      played.fetch_add(1, std::memory_order_relaxed);
      room_word.fetch_add(1, std::memory_order_seq_cst);
      if (waiters.load(std::memory_order_seq_cst) != 0) zq6os::WakeWord(&room_word, 1);
      // on_consumed runs once per frame consumed, never for an underrun frame.
      if (opt.on_consumed) opt.on_consumed(opt.on_consumed_user);
    }
    // The maximum counts the whole call, including every SDL_PutAudioStreamData.
    StoreMax(max_consumer_ns, uint64_t(NowNs() - start));
  }

  // Runs on the clock thread, which returns right after, so from then on only the device callback
  // consumes. The channel count is stored before the stream, because the callback reads it. Taking
  // device_mutex orders this with Start and Stop: the device resumes only if the sink is not
  // paused at that moment.
  void HandOver() {
    std::lock_guard lock(device_mutex);
    channels.store(found_channels);
    self->device_period_frames.store(found_period);
    stream = found;
    found = nullptr;
    // Said before the device is in use, so that whoever sees it in use also finds the line.
    Log("audio output device '%s' is here: sound starts", found_name.c_str());
    device_in_use.store(true);
    silent_mode.store(false);
    if (!paused.load()) SDL_ResumeAudioStreamDevice(stream);
  }

  void Probe() {
    zq6os::SetCurrentThreadName("zq6-audioprobe");
    // A device is tried only if the late-device delay has passed and the audio subsystem starts.
    if (!stopping.load() && LatePassed() && StartSdlAudio()) {
      int count = 0;
      SDL_AudioDeviceID* devices = SDL_GetAudioPlaybackDevices(&count);
      if (devices && count > 0) {
        found = OpenDeviceStream(true, &found_channels, &found_period, &found_name);
      }
      SDL_free(devices);
    }
    // found_ready is stored before probe_running is cleared, so a clock that sees the probe
    // finished without found_ready knows that nothing was found.
    if (found) found_ready.store(true, std::memory_order_release);
    probe_running.store(false, std::memory_order_release);
  }

  void ClockLoop() {
    zq6os::SetCurrentThreadName("zq6-audioclk");
    // The clock stands in for a device, whose clock no scheduler delays. Woken late, it takes the frames
    // it missed in one burst, faster than the game refills the queue, and they are lost as underruns (the
    // game then renders fewer frames than the time passed): time-critical like the mixer thread.
    if (!zq6os::SwitchOff("ZQ6_AUDIO_RT")) {
      (void)zq6os::RaiseCurrentThreadForAudio();
    }
    // Tick n is due at start + n × kFrameNs, so the schedule stays fixed whatever the delays.
    const int64_t start = NowNs();
    int64_t last_probe = open_ns;
    for (uint64_t tick = 1; !stopping.load(std::memory_order_acquire); ++tick) {
      SleepUntil(start + int64_t(tick) * kFrameNs);
      if (stopping.load(std::memory_order_acquire)) break;
      // While paused, ticks pass without consuming.
      if (!paused.load(std::memory_order_relaxed)) Pull(1, nullptr);
      // With no_device, or once a device is in use, the loop only paces; probing happens only in
      // silent mode.
      if (!silent_mode.load(std::memory_order_relaxed)) continue;
      if (found_ready.load(std::memory_order_acquire)) {
        // Joining the probe makes its writes to the found fields complete before HandOver reads
        // them.
        if (probe.joinable()) probe.join();
        found_ready.store(false);
        HandOver();
        return;
      }
      const int64_t now = NowNs();
      // At most one probe runs at a time, started at least kProbeEveryMs after the previous start.
      if (!probe_running.load(std::memory_order_acquire) && now - last_probe >= int64_t(kProbeEveryMs) * 1'000'000) {
        if (probe.joinable()) probe.join();
        last_probe = now;
        probe_running.store(true);
        probe = zq6os::TryStartThread(nullptr, [this] { Probe(); });
        if (!probe.joinable()) probe_running.store(false);  // tried again at the next probe time
      }
    }
  }
};

// Worked numbers: "1.5" gives 1,500 ms, "7200" is capped at 3,600,000 ms, and "2x" or "-1" gives
// 0.
uint32_t LateDeviceMsFromText(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds > 0)) return 0;  // NaN fails the comparison too
  return uint32_t(std::min(seconds, 3600.0) * 1000.0);
}

AudioSink::AudioSink() : impl_(std::make_unique<Impl>(this)) {}

// The destructor closes, so the threads and streams are gone before Impl is freed.
AudioSink::~AudioSink() { Close(); }

bool AudioSink::Open(const Options& options) {
  Impl& m = *impl_;
  // A second Open keeps the first options, ring and device.
  if (m.open.load()) return true;
  const uint32_t slots = FrameRing::SlotsFor(options.queue_frames, options.queue_limit);
  // The options are stored before the checks, so the failure messages go to the new log callback.
  m.opt = options;
  if (slots == 0) {
    m.Log("a queue of %u frames (limit %u) is deeper than the ring can be", options.queue_frames,
          options.queue_limit);
    return false;
  }
  if (options.channels != 0 && options.channels != 2 && options.channels != 6) {
    // The mix knows the guest's six channels and their fold to two; any other count has no mix.
    m.Log("%u output channels asked for: the sink submits 2 or 6 (0: 6, or 2 on a device of at most 2)",
          options.channels);
    return false;
  }
  // For example, queue_frames 1 with limit 0 gives a queue of 2 and a limit of 2; the ring from
  // SlotsFor then has 4 slots.
  const uint32_t queue = std::max(2u, options.queue_frames);
  m.queue_frames.store(queue);
  m.queue_limit = std::max(queue, options.queue_limit);
  // After a Close, reopening adds a new ring; the earlier rings stay in the list until the sink is
  // destroyed.
  m.rings.push_back(std::make_unique<FrameRing>(slots));
  m.ring.store(m.rings.back().get(), std::memory_order_release);
  gain.store(options.gain);
  silence.store(options.silence);
  m.stopping.store(false);
  m.paused.store(true);
  m.channels.store(options.channels == 2 ? 2 : 6);
  m.device_in_use.store(false);
  m.silent_mode.store(false);
  m.in_underrun = false;
  // This is the base time for late_device_ms and for the first probe time.
  m.open_ns = NowNs();

  if (!options.no_device) {
    // Before the late delay passes, no device is tried, and Open goes straight to the fallback.
    if (m.LatePassed()) {
      if (m.StartSdlAudio()) {
        uint32_t submit = 0, period = 0;
        std::string name;
        // The device path returns without a clock thread; the device stays paused until Start.
        if (SDL_AudioStream* s = m.OpenDeviceStream(false, &submit, &period, &name)) {
          m.channels.store(submit);
          device_period_frames.store(period);
          std::lock_guard lock(m.device_mutex);
          m.stream = s;
          m.device_in_use.store(true);
          m.open.store(true);
          return true;
        }
      } else {
        m.Log("SDL audio failed to start: %s", SDL_GetError());
      }
    }
    // This undoes the audio init after a failed open; it does nothing if SDL audio never started.
    m.StopSdlAudio();
    // Without the fallback, Open fails, leaving no thread, stream or subsystem behind.
    if (!options.silent_fallback) return false;
    m.Log("no audio output device could be opened: the game runs silent (a software clock takes the frames) "
          "and a device is looked for every 2 s");
    m.silent_mode.store(true);
  }
  std::string reason;
  // The thread captures m by reference; Close joins it before the Impl can go away.
  m.clock = zq6os::TryStartThread(&reason, [&m] { m.ClockLoop(); });
  // Open from here on, so that Close gives back the device and the audio subsystem.
  m.open.store(true);
  if (!m.clock.joinable()) {
    m.Log("the sink's clock thread could not start (%s)", reason.c_str());
    Close();
    return false;
  }
  return true;
}

// Clearing paused also lets the clock thread consume. The lock keeps this from interleaving with
// HandOver.
void AudioSink::Start() {
  Impl& m = *impl_;
  std::lock_guard lock(m.device_mutex);
  m.paused.store(false);
  if (m.stream) SDL_ResumeAudioStreamDevice(m.stream);
}

void AudioSink::Stop() {
  Impl& m = *impl_;
  std::lock_guard lock(m.device_mutex);
  m.paused.store(true);
  if (m.stream) SDL_PauseAudioStreamDevice(m.stream);
}

// The exchange makes repeated or concurrent Close calls return at once after the first.
void AudioSink::Close() {
  Impl& m = *impl_;
  if (!m.open.exchange(false)) return;
  m.stopping.store(true, std::memory_order_seq_cst);
  // Bumping the word makes any producer whose snapshot of it is now stale return from WaitOnWord.
  // INT32_MAX wakes every producer that is waiting.
  m.room_word.fetch_add(1, std::memory_order_seq_cst);
  if (m.waiters.load(std::memory_order_seq_cst) != 0) zq6os::WakeWord(&m.room_word, INT32_MAX);
  // The clock is joined first, because the clock may start a probe.
  if (m.clock.joinable()) m.clock.join();
  if (m.probe.joinable()) m.probe.join();
  // This stream came from a probe whose result the clock never took.
  if (m.found) {
    SDL_DestroyAudioStream(m.found);
    m.found = nullptr;
  }
  m.found_ready.store(false);
  std::lock_guard lock(m.device_mutex);
  if (m.stream) {
    SDL_DestroyAudioStream(m.stream);
    m.stream = nullptr;
  }
  m.device_in_use.store(false);
  m.StopSdlAudio();
}

bool AudioSink::SubmitGuestFrame(const uint8_t* guest_frame) {
  Impl& m = *impl_;
  FrameRing* r = m.ring.load(std::memory_order_acquire);
  if (!r || m.stopping.load(std::memory_order_relaxed)) return false;
  const int64_t now = NowNs();
  // Gaps are measured between successive calls, including calls that end up dropping the frame.
  const int64_t last = m.last_submit_ns.exchange(now, std::memory_order_relaxed);
  if (last != 0) {
    const uint64_t gap = uint64_t(std::max<int64_t>(0, now - last));
    m.gaps.fetch_add(1, std::memory_order_relaxed);
    m.gap_sum_ns.fetch_add(gap, std::memory_order_relaxed);
    StoreMax(m.max_gap_ns, gap);
  }
  const uint64_t write = r->write.load(std::memory_order_relaxed);
  // The ring is full when slots frames are in flight. For example, with 16 slots, write 20 and
  // cached_read 4 give 16 > 15, so the frame is dropped. The shared read counter is loaded only
  // when the cached one says the ring is full.
  if (write - r->cached_read > r->mask) {
    r->cached_read = r->read.load(std::memory_order_acquire);
    if (write - r->cached_read > r->mask) {
      m.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  // The slot is filled before write is published, so the consumer never reads a half-written
  // frame.
  GuestFrameToInterleaved(guest_frame, r->Slot(write));
  r->write.store(write + 1, std::memory_order_seq_cst);
  m.submitted.fetch_add(1, std::memory_order_relaxed);
  // Depth is measured against a fresh read counter, not the cached one.
  StoreMax(m.max_queued, write + 1 - r->read.load(std::memory_order_acquire));
  return true;
}

void AudioSink::DropFrame() { impl_->dropped.fetch_add(1, std::memory_order_relaxed); }

// A producer registers as a waiter, takes the word, and checks the depth again before sleeping.
// Pull stores read and then bumps the word, so a frame consumed in between either shows up in that
// check or changes the word, which ends the wait.
bool AudioSink::WaitForRoom(uint32_t ms) {
  Impl& m = *impl_;
  FrameRing* r = m.ring.load(std::memory_order_acquire);
  if (!r) return false;
  // With ms 0, the deadline is now: it returns true at once if there is room, otherwise it never
  // sleeps.
  const int64_t deadline = NowNs() + int64_t(ms) * 1'000'000;
  while (!m.stopping.load(std::memory_order_seq_cst)) {
    if (m.Depth(*r) < m.queue_frames.load()) return true;
    m.waiters.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t word = m.room_word.load(std::memory_order_seq_cst);
    const int64_t left = deadline - NowNs();
    if (m.Depth(*r) >= m.queue_frames.load() && !m.stopping.load(std::memory_order_seq_cst) && left > 0) {
      zq6os::WaitOnWord(&m.room_word, word, left);
    }
    m.waiters.fetch_sub(1, std::memory_order_seq_cst);
    // Past the deadline, a last check decides, so room that appeared at the end still counts.
    if (NowNs() >= deadline) return !m.stopping.load() && m.Depth(*r) < m.queue_frames.load();
  }
  return false;
}

void AudioSink::SetQueueFrames(uint32_t frames) {
  // For example, frames 1 gives 2, and frames 100 with a limit of 8 gives 8.
  impl_->queue_frames.store(std::min(std::max(2u, frames), impl_->queue_limit));
}

uint32_t AudioSink::QueueFrames() const { return impl_->queue_frames.load(); }

// Each counter is loaded on its own, so the values may come from slightly different moments.
AudioSink::SinkStats AudioSink::Stats() const {
  const Impl& m = *impl_;
  SinkStats s;
  s.submitted = m.submitted.load();
  s.dropped = m.dropped.load();
  s.played = m.played.load();
  s.underrun_episodes = m.underrun_episodes.load();
  s.underrun_frames = m.underrun_frames.load();
  s.consumer_calls = m.consumer_calls.load();
  if (const FrameRing* r = m.ring.load(std::memory_order_acquire)) s.queued = uint32_t(m.Depth(*r));
  s.max_queued = uint32_t(m.max_queued.load());
  s.max_consumer_us = double(m.max_consumer_ns.load()) / 1e3;
  s.max_submit_gap_ms = double(m.max_gap_ns.load()) / 1e6;
  const uint64_t gaps = m.gaps.load();
  s.mean_submit_gap_ms = gaps ? double(m.gap_sum_ns.load()) / double(gaps) / 1e6 : 0.0;
  s.channels = m.open.load() ? m.channels.load() : 0;
  return s;
}

double AudioSink::LatencyMs() const {
  Impl& m = *impl_;
  const FrameRing* r = m.ring.load(std::memory_order_acquire);
  // Each queued frame counts 5.333 ms; a depth of 8 is about 42.7 ms.
  double ms = (r ? double(m.Depth(*r)) : 0.0) * kFrameMs;
  ms += double(device_period_frames.load()) * 1000.0 / kSampleRate;
  std::lock_guard lock(m.device_mutex);
  if (m.stream) {
    const int queued = SDL_GetAudioStreamQueued(m.stream);
    // The queued bytes are divided by 4 bytes × channels to get sample frames at 48 kHz: for
    // example, 12,288 bytes at six channels is 512 samples, about 10.7 ms.
    if (queued > 0) ms += double(queued) / (m.channels.load() * 4.0) * 1000.0 / kSampleRate;
  }
  return ms;
}

bool AudioSink::UsingDevice() const { return impl_->device_in_use.load(); }

void AudioSink::PullInto(SDL_AudioStream* stream, uint32_t frames) {
  // Before any Open there is no ring, and the call does nothing.
  if (impl_->ring.load(std::memory_order_acquire)) impl_->Pull(frames, stream);
}

}  // namespace zq6plat::audio
