// The SDK's SDL3 audio streams over SDL2's dummy driver: the device's buffer from the sample-frames
// hint, the reported format, the callback's request and the stream's queue.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace {

class Sdl3Audio : public ::testing::Test {
 protected:
  // The dummy driver is chosen through the environment before the audio subsystem starts; if init
  // fails, the test stops.
  void SetUp() override {
    env_.Set("SDL_AUDIODRIVER", "dummy");
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
  }
  void TearDown() override {
    // Clears the hint so the next test starts from the default period.
    SDL_SetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", nullptr);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  zq6test::ScopedEnv env_;
};

// Only whole positive numbers within range set the period: 128, 256 and 4096 are used as given.
// Text, 70000, negative values, zero, trailing characters and an empty hint all give the default
// 512. The requested 6 channels at 48000 Hz are reported back unchanged.
TEST_F(Sdl3Audio, TheSampleFramesHintSetsTheDevicePeriodOrGivesTheDefault) {
  struct Case {
    const char* hint;
    int period;
  };
  for (const Case& k : {Case{"128", 128}, Case{"256", 256}, Case{"4096", 4096}, Case{"abc", 512},
                        Case{"70000", 512}, Case{"-1", 512}, Case{"0", 512}, Case{"12x", 512}, Case{"", 512}}) {
    SDL_SetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", k.hint);
    // Fields in order: sample format, channel count, frequency.
    const SDL_AudioSpec want{SDL_AUDIO_F32, 6, 48000};
    SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &want, nullptr, nullptr);
    ASSERT_NE(stream, nullptr) << k.hint << ": " << SDL_GetError();
    SDL_AudioSpec have{};
    int period = 0;
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(stream), &have, &period));
    EXPECT_EQ(period, k.period) << k.hint;
    EXPECT_EQ(have.channels, 6);
    EXPECT_EQ(have.freq, 48000);
    EXPECT_STREQ(SDL_GetAudioDeviceName(SDL_GetAudioStreamDevice(stream)), "System audio output device");
    SDL_DestroyAudioStream(stream);
  }
}

TEST_F(Sdl3Audio, PlaybackDevicesAreListedZeroTerminatedWithTheReportedChannels) {
  // Makes the device report 2 channels even though the stream below asks for 6.
  zq6test::ScopedEnv channels("REX_TEST_AUDIO_DEVICE_CHANNELS", "2");
  int count = -1;
  // The list holds one device and a terminating 0 and is freed with SDL_free.
  SDL_AudioDeviceID* devices = SDL_GetAudioPlaybackDevices(&count);
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_NE(devices[0], 0u);
  EXPECT_EQ(devices[1], 0u);
  EXPECT_STREQ(SDL_GetAudioDeviceName(devices[0]), "System audio output device");
  SDL_free(devices);

  const SDL_AudioSpec want{SDL_AUDIO_F32, 6, 48000};
  SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &want, nullptr, nullptr);
  ASSERT_NE(stream, nullptr);
  SDL_AudioSpec have{};
  ASSERT_TRUE(SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(stream), &have, nullptr));
  EXPECT_EQ(have.channels, 2);
  SDL_DestroyAudioStream(stream);
}

// The device asks the callback for what its queue lacks, then takes from the queue; a queue that
// cannot take more refuses the data.
TEST_F(Sdl3Audio, TheCallbackIsAskedForTheMissingBytesAndFillsTheQueue) {
  // Atomic because the callback runs on the device's thread while the test reads the counts.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> bad{0};
  } seen;
  // 128 frames of two 4-byte floats make each request 1,024 bytes.
  SDL_SetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", "128");
  const SDL_AudioSpec want{SDL_AUDIO_F32, 2, 48000};
  // Captures nothing, so it converts to the plain callback pointer SDL expects.
  auto callback = [](void* user, SDL_AudioStream* stream, int additional, int total) {
    auto* s = static_cast<Seen*>(user);
    s->calls.fetch_add(1);
    // 128 frames of 2 floats: 1,024 bytes per request; the queue starts empty each time.
    if (total != 1024 || additional != total - SDL_GetAudioStreamQueued(stream)) s->bad.fetch_add(1);
    // additional / 4 floats at 4 bytes each hand back exactly the missing bytes.
    std::vector<float> data(size_t(additional) / 4, 0.5f);
    SDL_PutAudioStreamData(stream, data.data(), additional);
  };
  SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &want, callback, &seen);
  ASSERT_NE(stream, nullptr);
  // Twenty idle milliseconds with no callback show that the device opens paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen.calls.load(), 0) << "a device starts paused";
  ASSERT_TRUE(SDL_ResumeAudioStreamDevice(stream));
  // Polls at most 500 times 2 ms for three callbacks, then pauses so the queue stops draining.
  for (int i = 0; i < 500 && seen.calls.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(SDL_PauseAudioStreamDevice(stream));
  EXPECT_GE(seen.calls.load(), 3);
  EXPECT_EQ(seen.bad.load(), 0);
  // Each request's bytes were taken by the device, so nothing stays queued after the pause.
  EXPECT_EQ(SDL_GetAudioStreamQueued(stream), 0);

  // Adds 64 KiB blocks until a put is refused, with 1000 as a bound on the loop. A refused put
  // adds nothing, so the queue holds exactly put blocks.
  std::vector<uint8_t> block(1 << 16);
  int put = 0;
  while (SDL_PutAudioStreamData(stream, block.data(), int(block.size())) && put < 1000) ++put;
  EXPECT_LT(put, 1000) << "the queue has a limit";
  EXPECT_EQ(SDL_GetAudioStreamQueued(stream), put * int(block.size()));
  EXPECT_TRUE(SDL_ClearAudioStream(stream));
  EXPECT_EQ(SDL_GetAudioStreamQueued(stream), 0);
  // A null stream answers -1 rather than a size.
  EXPECT_EQ(SDL_GetAudioStreamQueued(nullptr), -1);
  SDL_DestroyAudioStream(stream);
}

// Uses no fixture: an unknown driver must fail to start and leave SDL's own message.
TEST(Sdl3AudioStart, AnUnknownDriverFailsToStartWithSdlsReason) {
  zq6test::ScopedEnv env("SDL_AUDIODRIVER", "nonexistent");
  EXPECT_FALSE(SDL_InitSubSystem(SDL_INIT_AUDIO));
  EXPECT_STREQ(SDL_GetError(), "Audio target 'nonexistent' not available");
}

}  // namespace
