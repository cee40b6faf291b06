// The audio sink: conversions, ring sizing, the producer and consumer counts, pacing without lost
// wake-ups, and real SDL devices (SDL2's disk and dummy drivers under the SDK's SDL3 streams).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/zq6os.h"
#include "platform/audio_format.h"
#include "platform/audio_sink.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace zq6plat::audio;
using Clock = std::chrono::steady_clock;

// A guest frame (big-endian planes) whose sample f of channel c is value(c, f).
template <typename F>
std::vector<uint8_t> GuestFrame(F value) {
  // Planes are stored channel after channel. Sample f of channel c begins at byte (c * 256 + f) *
  // 4, so c = 1, f = 2 is at byte 1032.
  std::vector<uint8_t> frame(kGuestFrameBytes);
  for (uint32_t c = 0; c < 6; ++c) {
    for (uint32_t f = 0; f < 256; ++f) {
      // The value is narrowed to float and its bit pattern byte-swapped. On a little-endian host
      // this stores it big-endian.
      const uint32_t bits = __builtin_bswap32(std::bit_cast<uint32_t>(float(value(c, f))));
      std::memcpy(frame.data() + (c * 256 + f) * 4, &bits, 4);
    }
  }
  return frame;
}

using zq6test::WaitFor;

// Collects the lines that a sink's log callback hands over. Appending and searching both hold the
// mutex because the lines may come from the sink's own threads.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    // The function keeps `this`, so the LogLines must outlive every sink given this function.
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(AudioFormat, InterleavesPlaneCSampleFIntoOutFTimesSixPlusC) {
  // Every value c * 1000 + f is an exact float. For example, c = 2, f = 5 must land in out[35] as
  // 2005, and the -7 fill shows any slot left unwritten.
  const std::vector<uint8_t> frame = GuestFrame([](uint32_t c, uint32_t f) { return c * 1000.0 + f; });
  std::vector<float> out(kFrameFloats, -7.0f);
  GuestFrameToInterleaved(frame.data(), out.data());
  for (uint32_t f = 0; f < 256; ++f) {
    for (uint32_t c = 0; c < 6; ++c) ASSERT_EQ(out[f * 6 + c], c * 1000.0f + f) << "c=" << c << " f=" << f;
  }
  // Any alignment of the guest frame.
  std::vector<uint8_t> shifted(kGuestFrameBytes + 1);
  // Copying one byte past the start checks that the conversion reads an unaligned source
  // correctly.
  std::memcpy(shifted.data() + 1, frame.data(), kGuestFrameBytes);
  std::vector<float> again(kFrameFloats);
  GuestFrameToInterleaved(shifted.data() + 1, again.data());
  EXPECT_EQ(again, out);
}

TEST(AudioFormat, FoldsSixChannelsToTwoWithTheDefaultCoefficientsAndClamps) {
  struct Case {
    float fl, fr, c, lfe, sl, sr, gain;
    float left, right;
  };
  // Left is (fl + 0.7071 c + 0.7071 sl) x 0.5858 x gain. In the third row the right side sums to
  // -2.414 x 0.5858 = -1.414 and clamps to -1. In the last row 0.5 x 0.5858 x 2 = 0.5858.
  const Case cases[] = {
      {1, 0, 1, 0, 0, 0, 1, 1.0f, 0.4142136f},  // (1 + 0.7071) x 0.5858 = 1.0; right gets the centre only
      {1, 0, 1, 0, 1, 0, 1, 1.0f, 0.4142136f},  // 1.414 before the clamp
      {0, -1, -1, 0, 0, -1, 1, -0.4142136f, -1.0f},
      {0, 0, 0, 1, 0, 0, 1, 0.0f, 0.0f},  // the low-frequency channel is left out by default
      {0.5f, 0.25f, 0, 0, 0, 0, 2, 0.5857864f, 0.2928932f},
  };
  for (const Case& k : cases) {
    // The output is 512 floats, 256 left/right pairs. It is filled with 9 so that any pair the
    // fold skips fails the check.
    std::vector<float> in(kFrameFloats), out(512, 9.0f);
    for (uint32_t f = 0; f < 256; ++f) {
      const float ch[6] = {k.fl, k.fr, k.c, k.lfe, k.sl, k.sr};
      std::copy(ch, ch + 6, in.begin() + f * 6);
    }
    FoldToStereo(in.data(), out.data(), StereoFold{}, k.gain);
    // Frames 0, 85, 170 and 255 are checked: the first, the last and two in between.
    for (uint32_t f = 0; f < 256; f += 85) {
      EXPECT_NEAR(out[f * 2], k.left, 1e-5) << k.fl << "," << k.c << "," << k.sl;
      EXPECT_NEAR(out[f * 2 + 1], k.right, 1e-5);
    }
  }
}

TEST(AudioFormat, ScalesAndClampsEveryValue) {
  struct Case {
    float in, gain, out;
  };
  // A NaN input must come out as -1, and a gain of 0 silences even a full-scale value.
  const Case cases[] = {{0.5f, 1, 0.5f}, {2, 1, 1}, {-3, 1, -1}, {0.5f, 4, 1}, {-0.25f, 2, -0.5f},
                        {1, 0, 0},       {std::nanf(""), 1, -1}};
  for (const Case& k : cases) {
    std::vector<float> in(kFrameFloats, k.in), out(kFrameFloats, 9.0f);
    ScaleClamp6(in.data(), out.data(), k.gain);
    for (float v : out) ASSERT_EQ(v, k.out) << k.in << " x " << k.gain;
  }
}

TEST(FrameRing, SizesAsThePowerOfTwoOfTwiceTheDeepestQueue) {
  struct Case {
    uint32_t queue, limit, slots;
  };
  // Slots are the next power of two at or above twice the larger of queue and limit, and never
  // fewer than 4. Queue 5 gives 10 and then 16. Queue 32769 gives 65538, which is past 65536, so
  // the answer is 0 (refused), as it is for the largest limit.
  const Case cases[] = {{0, 0, 4}, {1, 0, 4}, {2, 0, 4}, {8, 0, 16}, {5, 0, 16}, {8, 8, 16}, {2, 8, 16},
                        {64, 0, 128}, {32768, 0, 65536}, {32769, 0, 0}, {2, 0xFFFFFFFFu, 0}};
  for (const Case& k : cases) EXPECT_EQ(FrameRing::SlotsFor(k.queue, k.limit), k.slots) << k.queue << "," << k.limit;
}

// Options for a sink with no device, so its software clock does the consuming. The queue depth and
// the limit are the only settings chosen.
AudioSink::Options Clocked(uint32_t queue = 8, uint32_t limit = 0) {
  AudioSink::Options options;
  options.queue_frames = queue;
  options.queue_limit = limit;
  options.no_device = true;
  return options;
}

TEST(AudioSink, QueueDepthIsAtLeastTwoAndNeverAboveTheLimit) {
  // Any queue below two is raised to two.
  for (uint32_t q : {0u, 1u, 2u}) {
    AudioSink sink;
    ASSERT_TRUE(sink.Open(Clocked(q)));
    EXPECT_EQ(sink.QueueFrames(), 2u) << q;
  }
  AudioSink sink;
  ASSERT_TRUE(sink.Open(Clocked(2, 8)));
  // After opening, 10 is capped at the limit of 8, 0 is raised to 2, and 5 lies in range and
  // stays.
  sink.SetQueueFrames(10);
  EXPECT_EQ(sink.QueueFrames(), 8u);
  sink.SetQueueFrames(0);
  EXPECT_EQ(sink.QueueFrames(), 2u);
  sink.SetQueueFrames(5);
  EXPECT_EQ(sink.QueueFrames(), 5u);
}

TEST(AudioSink, RefusesAQueueTooDeepForARing) {
  LogLines log;
  // A queue of 100000 would need 200000 slots, more than the 65536-slot ring, so Open fails and
  // logs the reason.
  AudioSink::Options options = Clocked(100000);
  options.log = log.Sink();
  AudioSink sink;
  EXPECT_FALSE(sink.Open(options));
  EXPECT_TRUE(log.Has("deeper than the ring"));
  // After a failed Open the sink stays closed and refuses frames.
  EXPECT_FALSE(sink.SubmitGuestFrame(GuestFrame([](uint32_t, uint32_t) { return 0; }).data()));
}

TEST(AudioSink, DropsAndCountsTheFrameThatFindsTheRingFull) {
  AudioSink sink;
  ASSERT_TRUE(sink.Open(Clocked()));  // 16 slots, paused: nothing consumes
  const std::vector<uint8_t> frame = GuestFrame([](uint32_t c, uint32_t f) { return 0.001 * (c + f); });
  // With the queue at 8 the ring has 16 slots. Every slot takes a frame even though the queue
  // depth is 8, so only the 17th submit is dropped.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(sink.SubmitGuestFrame(frame.data())) << i;
  EXPECT_FALSE(sink.SubmitGuestFrame(frame.data()));
  const AudioSink::SinkStats s = sink.Stats();
  EXPECT_EQ(s.submitted, 16u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.queued, 16u);
  EXPECT_EQ(s.max_queued, 16u);
  EXPECT_EQ(s.channels, 6u);
}

TEST(AudioSink, CountsUnderrunFramesAndEpisodes) {
  AudioSink sink;
  ASSERT_TRUE(sink.Open(Clocked()));
  // Pulling 3 frames from an empty ring, with no destination buffer, gives 3 underrun frames in
  // one episode.
  sink.PullInto(nullptr, 3);
  AudioSink::SinkStats s = sink.Stats();
  EXPECT_EQ(s.underrun_frames, 3u);
  EXPECT_EQ(s.underrun_episodes, 1u);
  EXPECT_EQ(s.played, 0u);
  const std::vector<uint8_t> frame = GuestFrame([](uint32_t, uint32_t) { return 0.5; });
  ASSERT_TRUE(sink.SubmitGuestFrame(frame.data()));
  sink.PullInto(nullptr, 2);  // one played, then a second episode
  s = sink.Stats();
  EXPECT_EQ(s.played, 1u);
  // The second pull has 3 + 1 = 4 underrun frames over two episodes, because the played frame
  // ended the first run of underruns.
  EXPECT_EQ(s.underrun_frames, 4u);
  EXPECT_EQ(s.underrun_episodes, 2u);
  EXPECT_EQ(s.consumer_calls, 2u);
}

TEST(AudioSink, CallsOnConsumedOncePerFrameTaken) {
  std::atomic<int> consumed{0};
  AudioSink::Options options = Clocked();
  // The callback receives on_consumed_user. Five pulls find only three frames, and underruns do
  // not call it, so the count is 3.
  options.on_consumed = [](void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); };
  options.on_consumed_user = &consumed;
  AudioSink sink;
  ASSERT_TRUE(sink.Open(options));
  const std::vector<uint8_t> frame = GuestFrame([](uint32_t, uint32_t) { return 0.5; });
  for (int i = 0; i < 3; ++i) sink.SubmitGuestFrame(frame.data());
  sink.PullInto(nullptr, 5);
  EXPECT_EQ(consumed.load(), 3);
}

TEST(AudioSink, SoftwareClockConsumesAtTheRealTimeRate) {
  AudioSink sink;
  ASSERT_TRUE(sink.Open(Clocked()));
  sink.Start();
  const auto start = Clock::now();
  const AudioSink::SinkStats before = sink.Stats();
  std::this_thread::sleep_for(std::chrono::milliseconds(640));  // a rate: 120 frames are due
  const AudioSink::SinkStats after = sink.Stats();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = double(after.underrun_frames - before.underrun_frames) / seconds;
  // 48000 Hz / 256 samples per frame = 187.5 frames per second. This rate is checked within 15%.
  EXPECT_NEAR(rate, 187.5, 187.5 * 0.15);
  sink.Stop();
  const uint64_t stopped_at = sink.Stats().underrun_frames;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_LE(sink.Stats().underrun_frames, stopped_at + 1);  // paused: at most the tick in flight
}

// The (scheduling policy, nice value) of a thread of this process.
std::pair<int, int> SchedulingOf(pid_t tid) {
  // With a thread id, sched_getscheduler and PRIO_PROCESS on Linux both act on that single thread.
  errno = 0;
  return {sched_getscheduler(tid), getpriority(PRIO_PROCESS, id_t(tid))};
}

// The software clock stands in for a device: it runs time-critical, as the mixer thread does, so that a
// loaded machine does not make it take its frames late and in bursts that the game cannot refill.
TEST(AudioSink, TheSoftwareClockRunsTimeCriticalAsTheMixerDoes) {
  std::pair<int, int> raised{-1, 0};
  std::string mode;
  // A throwaway thread is raised first to learn which policy and nice value the raise gives on
  // this machine. An empty mode means the process may not raise a thread's priority.
  std::thread([&] {
    mode = zq6os::RaiseCurrentThreadForAudio();
    raised = SchedulingOf(pid_t(syscall(SYS_gettid)));
  }).join();
  if (mode.empty()) GTEST_SKIP() << "this process may not raise a thread's priority";
  AudioSink sink;
  ASSERT_TRUE(sink.Open(Clocked()));
  pid_t clock = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      // The name read from comm ends in a newline. The directory name is the thread id.
      if (zq6test::ReadWhole(task.path() / "comm") == "zq6-audioclk\n") clock = pid_t(std::stoi(task.path().filename()));
    }
    // The wait ends only once the clock thread exists and its scheduling matches the pair from the
    // raised thread.
    return clock != 0 && SchedulingOf(clock) == raised;
  })) << "the clock thread runs with policy " << SchedulingOf(clock).first << ", nice " << SchedulingOf(clock).second
      << "; raised: " << mode;
}

// The producer waits for room only when the queue is full, and the consumer takes a frame only then:
// every wait must end by the consumer's one wake-up, never by its time-out.
TEST(AudioSink, WaitForRoomNeverLosesAWakeUp) {
  AudioSink sink;
  ASSERT_TRUE(sink.Open(Clocked(2)));
  const std::vector<uint8_t> frame = GuestFrame([](uint32_t, uint32_t) { return 0.1; });
  constexpr int kFrames = 3000;
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (!done.load()) {
      // The consumer pulls only when both queue slots are full. Each time the producer waits, only
      // that single pull can release it.
      if (sink.Stats().queued < 2) {
        std::this_thread::yield();
        continue;
      }
      sink.PullInto(nullptr, 1);
    }
  });
  double longest_ms = 0;
  int late = 0;
  for (int i = 0; i < kFrames; ++i) {
    const auto start = Clock::now();
    // A lost wake-up shows as a false return after 3 s, or as a wait longer than the 1500 ms bound
    // below.
    if (!sink.WaitForRoom(3000)) ++late;
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ASSERT_TRUE(sink.SubmitGuestFrame(frame.data()));
  }
  done = true;
  consumer.join();
  EXPECT_EQ(late, 0);
  EXPECT_LT(longest_ms, 1500.0);
  EXPECT_EQ(sink.Stats().dropped, 0u);
  EXPECT_LE(sink.Stats().max_queued, 2u);
}

TEST(AudioSink, WaitForRoomReturnsWhenTheSinkCloses) {
  AudioSink sink;
  ASSERT_TRUE(sink.Open(Clocked(2)));
  const std::vector<uint8_t> frame = GuestFrame([](uint32_t, uint32_t) { return 0.1; });
  // Two submits fill the queue of 2, so the WaitForRoom below blocks until Close wakes it.
  sink.SubmitGuestFrame(frame.data());
  sink.SubmitGuestFrame(frame.data());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink.Close();
  });
  const auto start = Clock::now();
  // WaitForRoom returns false when the sink closes. It must do so well before its 10 s time-out.
  EXPECT_FALSE(sink.WaitForRoom(10000));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  closer.join();
}

TEST(AudioSink, CloseTwiceAndOpenWhileOpen) {
  AudioSink sink;
  sink.Close();  // never opened
  ASSERT_TRUE(sink.Open(Clocked(4)));
  EXPECT_TRUE(sink.Open(Clocked(9)));  // keeps the first options
  EXPECT_EQ(sink.QueueFrames(), 4u);
  sink.Close();
  sink.Close();
  // A closed sink reports 0 channels.
  EXPECT_EQ(sink.Stats().channels, 0u);
  EXPECT_FALSE(sink.SubmitGuestFrame(GuestFrame([](uint32_t, uint32_t) { return 0; }).data()));
  ASSERT_TRUE(sink.Open(Clocked(3)));  // a fresh ring
  EXPECT_EQ(sink.QueueFrames(), 3u);
  EXPECT_EQ(sink.Stats().queued, 0u);
}

// A sink on SDL2's disk driver: what the device wrote is read back from its file.
class DiskSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL_AUDIODRIVER is unset so that the driver named in the options is used. The disk driver
    // writes what it plays to SDL_DISKAUDIOFILE.
    env_.Set("SDL_AUDIODRIVER", std::nullopt);
    env_.Set("SDL_DISKAUDIOFILE", file_.string());
    env_.Set("SDL_DISKAUDIODELAY", "1");
  }

  AudioSink::Options DiskOptions() {
    AudioSink::Options options;
    options.queue_frames = 8;
    options.sdl_driver = "disk";
    options.log = log_.Sink();
    return options;
  }

  // Plays the frames and returns the floats the device wrote, from the first that is not zero on.
  std::vector<float> Play(AudioSink& sink, const std::vector<std::vector<uint8_t>>& frames) {
    for (const auto& frame : frames) EXPECT_TRUE(sink.SubmitGuestFrame(frame.data()));
    sink.Start();
    // The file is read only after Close, once the device has played every frame.
    EXPECT_TRUE(WaitFor([&] { return sink.Stats().played >= frames.size(); }));
    sink.Close();
    const std::string bytes = zq6test::ReadWhole(file_);
    // The file holds host floats. Dividing by 4 drops any partial float at the end.
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    size_t first = 0;
    while (first < out.size() && out[first] == 0.0f) ++first;
    return std::vector<float>(out.begin() + long(first), out.end());
  }

  zq6test::ScopedEnv env_;
  zq6test::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "out.raw";
  LogLines log_;
};

// Every value differs and none is zero, so the first non-zero float is the first sample.
double Tone(uint32_t c, uint32_t f, uint32_t frame) { return 0.05 + 0.1 * c + 0.0001 * f + 0.01 * frame; }

TEST_F(DiskSink, SixChannelDeviceGetsTheScaledInterleavedFrames) {
  AudioSink sink;
  AudioSink::Options options = DiskOptions();
  // Tone values stay below about 0.6, so the product with a gain of 0.5 is under 0.3 and the clamp
  // never applies. For frame 2, c = 5, f = 255 the value is 0.5955 and the output 0.29775.
  options.gain = 0.5f;
  ASSERT_TRUE(sink.Open(options));
  EXPECT_TRUE(sink.UsingDevice());
  EXPECT_TRUE(log_.Has("SDL audio endpoint 'System audio output device': 6 ch, 48000 Hz, period 512 frames; submitting 6 ch"));
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i = 0; i < 3; ++i) frames.push_back(GuestFrame([i](uint32_t c, uint32_t f) { return Tone(c, f, i); }));
  const std::vector<float> out = Play(sink, frames);
  ASSERT_GE(out.size(), 3 * kFrameFloats);
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t f = 0; f < 256; ++f) {
      for (uint32_t c = 0; c < 6; ++c) {
        // The three frames follow each other on the device, each kFrameFloats long, interleaved as
        // f * 6 + c.
        ASSERT_FLOAT_EQ(out[i * kFrameFloats + f * 6 + c], std::min(1.0f, 0.5f * float(Tone(c, f, i))))
            << "frame " << i << " c " << c << " f " << f;
      }
    }
  }
}

TEST_F(DiskSink, StereoAndMonoDevicesGetTheFold) {
  for (const char* channels : {"2", "1"}) {
    // The environment sets the channel count the device reports. Both 2 and 1 channels get a
    // stereo fold.
    zq6test::ScopedEnv device("REX_TEST_AUDIO_DEVICE_CHANNELS", channels);
    // The file is removed so that the previous round's output is not read again.
    std::filesystem::remove(file_);
    AudioSink sink;
    ASSERT_TRUE(sink.Open(DiskOptions()));
    EXPECT_TRUE(log_.Has(std::string("': ") + channels + " ch, 48000 Hz, period 512 frames; submitting 2 ch"));
    const std::vector<float> out = Play(sink, {GuestFrame([](uint32_t c, uint32_t f) { return Tone(c, f, 0); })});
    ASSERT_GE(out.size(), 512u);
    std::vector<float> interleaved(kFrameFloats), folded(512);
    GuestFrameToInterleaved(GuestFrame([](uint32_t c, uint32_t f) { return Tone(c, f, 0); }).data(), interleaved.data());
    // The expected floats come from the same interleave and fold, with a gain of 1.
    FoldToStereo(interleaved.data(), folded.data(), StereoFold{}, 1.0f);
    for (uint32_t i = 0; i < 512; ++i) ASSERT_FLOAT_EQ(out[i], folded[i]) << channels << " ch, value " << i;
  }
}

TEST_F(DiskSink, TheChannelsAskedForAreTwoSixOrTheDevicesAndNothingElse) {
  zq6test::ScopedEnv device("REX_TEST_AUDIO_DEVICE_CHANNELS", "6");
  // Asking for 0 channels takes the device's 6. Asking for 2 or 6 gives exactly that.
  const std::pair<uint32_t, uint32_t> submitted[] = {{0, 6}, {2, 2}, {6, 6}};
  for (const auto& [asked, submit] : submitted) {
    AudioSink sink;
    AudioSink::Options options = DiskOptions();
    options.channels = asked;
    ASSERT_TRUE(sink.Open(options)) << asked;
    EXPECT_EQ(sink.Stats().channels, submit) << asked;
  }
  // Any other count makes Open fail, log the reason, and leave the sink unopened.
  for (const uint32_t asked : {1u, 4u, 8u, 0xFFFFFFFFu}) {
    AudioSink sink;
    AudioSink::Options options = DiskOptions();
    options.channels = asked;
    EXPECT_FALSE(sink.Open(options)) << asked;
    EXPECT_TRUE(log_.Has(std::to_string(asked) + " output channels asked for: the sink submits 2 or 6")) << asked;
    EXPECT_EQ(sink.Stats().channels, 0u) << "nothing opened";
  }
}

TEST_F(DiskSink, MutedOrSilentSinksPutOutZerosAndStillConsume) {
  std::atomic<bool> mute{true};
  AudioSink sink;
  AudioSink::Options options = DiskOptions();
  options.mute = &mute;
  ASSERT_TRUE(sink.Open(options));
  const std::vector<uint8_t> frame = GuestFrame([](uint32_t c, uint32_t f) { return Tone(c, f, 0); });
  // Muted output is all zeros, so nothing is left after the leading zeros are stripped. Both
  // frames still count as played.
  EXPECT_TRUE(Play(sink, {frame, frame}).empty());
  EXPECT_EQ(sink.Stats().played, 2u);
}

TEST(AudioSinkDevice, UnknownDriverFallsBackToTheSilentClockOrFails) {
  zq6test::ScopedEnv env("SDL_AUDIODRIVER", std::nullopt);
  // With the fallback on, Open succeeds on the software clock. With it off, Open fails. Both paths
  // log the failure.
  for (bool fallback : {true, false}) {
    LogLines log;
    AudioSink::Options options;
    options.sdl_driver = "nonexistent";
    options.silent_fallback = fallback;
    options.log = log.Sink();
    AudioSink sink;
    EXPECT_EQ(sink.Open(options), fallback);
    EXPECT_TRUE(log.Has("SDL audio failed to start: "));
    EXPECT_EQ(log.Has("no audio output device could be opened: the game runs silent (a software clock takes the "
                      "frames) and a device is looked for every 2 s"),
              fallback);
    EXPECT_FALSE(sink.UsingDevice());
    if (fallback) {
      sink.Start();
      // Underruns rising shows that the silent clock is consuming.
      EXPECT_TRUE(WaitFor([&] { return sink.Stats().underrun_frames >= 3; }));
    }
  }
}

// A device that appears after start: the probe at about 2 s finds it and the clock hands over.
TEST(AudioSinkDevice, LateDeviceIsFoundByTheProbeAndTakesOver) {
  zq6test::ScopedEnv env("SDL_AUDIODRIVER", std::nullopt);
  LogLines log;
  AudioSink::Options options;
  options.sdl_driver = "dummy";
  options.silent_fallback = true;
  // The dummy device is held back for 1.5 s, so the first open fails and a later probe finds the
  // device.
  options.late_device_ms = 1500;
  options.log = log.Sink();
  AudioSink sink;
  ASSERT_TRUE(sink.Open(options));
  sink.Start();
  EXPECT_FALSE(sink.UsingDevice());
  EXPECT_TRUE(log.Has("no audio output device could be opened"));
  const auto start = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return sink.UsingDevice(); }, std::chrono::seconds(8)));
  // The hand-over happens no sooner than 1 s after start.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(log.Has("audio output device 'System audio output device' is here: sound starts"));
  // The device consumes now.
  const uint64_t calls = sink.Stats().consumer_calls;
  // Consumer calls still grow after the hand-over, so the device is now taking frames.
  EXPECT_TRUE(WaitFor([&] { return sink.Stats().consumer_calls > calls + 2; }));
}

TEST(AudioSinkText, LateDeviceDelayTextIsReadSafely) {
  struct Case {
    const char* text;
    uint32_t ms;
  };
  // The text gives seconds, and the result is milliseconds: "0.25" gives 250. Null, empty,
  // negative, non-numeric, NaN or trailing-junk text gives 0. Huge or infinite values cap at
  // 3600000 ms, which is one hour.
  const Case cases[] = {{nullptr, 0}, {"", 0},   {"3", 3000},  {"0.25", 250}, {"-1", 0},
                        {"abc", 0},   {"nan", 0}, {"1e30", 3600000}, {"inf", 3600000}, {"2x", 0}};
  for (const Case& k : cases) EXPECT_EQ(LateDeviceMsFromText(k.text), k.ms) << (k.text ? k.text : "null");
}

}  // namespace
