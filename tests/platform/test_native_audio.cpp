// The native audio system behind the SDK's audio interface: drivers without a device, the current
// driver and its statistics line, and the live mute flag.
#include <gtest/gtest.h>

#include <rex/cvar.h>
#include <rex/memory.h>
#include <rex/runtime/function_dispatcher.h>
#include <rex/thread/semaphore.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/native_audio.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPageReadWrite = 0x04;

uint64_t StatOf(const std::string& line, const std::string& label) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("(\\d+) " + label)) ? std::stoull(m[1]) : UINT64_MAX;
}

class NativeAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ZQ6_TEST_AUDIO_LATE", std::nullopt);
    env_.Set("ZQ6_AUDIO_TRACE", std::nullopt);
    ASSERT_TRUE(memory_.virtual_heap_4k().Alloc(0x10000, 0x1000, false, &frames_));
    memory_.virtual_heap_4k().SetState(frames_, kPageReadWrite, true);
    // Two frames: a tone that is never exactly 0, big-endian planes.
    for (uint32_t i = 0; i < 2 * 1536; ++i) {
      const uint32_t bits = __builtin_bswap32(std::bit_cast<uint32_t>(0.1f + 0.0001f * float(i % 1536)));
      std::memcpy(memory_.TranslateVirtual(frames_ + i * 4), &bits, 4);
    }
  }

  NativeAudioDriver* Create() {
    rex::audio::AudioDriver* driver = nullptr;
    EXPECT_EQ(system_.CreateDriver(0, &semaphore_, &driver), 0u);
    return static_cast<NativeAudioDriver*>(driver);
  }

  zq6test::ScopedEnv env_;
  rex::memory::Memory memory_;
  rex::runtime::FunctionDispatcher dispatcher_{&memory_};
  NativeAudioSystem system_{&dispatcher_};
  rex::thread::Semaphore semaphore_{0, 100000};
  uint32_t frames_ = 0;
};

// No device: the software clock consumes, and every consumed frame gives the SDK's callback a permit.
TEST_F(NativeAudio, WithoutADeviceTheDriverReleasesTheSemaphoreAtTheClockRate) {
  env_.Set("SDL_AUDIODRIVER", "nonexistent");
  NativeAudioDriver* driver = Create();
  ASSERT_NE(driver, nullptr);
  EXPECT_FALSE(driver->sink().UsingDevice());
  driver->SubmitFrame(frames_);
  driver->SubmitFrame(frames_);
  const auto start = Clock::now();
  uint64_t fed = 0;
  while (Clock::now() - start < std::chrono::milliseconds(640)) {
    if (semaphore_.Wait(std::chrono::milliseconds(100))) {
      driver->SubmitFrame(frames_ + 6144 * (fed % 2));
      ++fed;
    }
  }
  const double rate = double(fed) / std::chrono::duration<double>(Clock::now() - start).count();
  // The clock keeps its schedule; a loaded machine can only make this side late, never early.
  EXPECT_LT(rate, 187.5 * 1.1);
  EXPECT_GT(rate, 187.5 * 0.5);
  const std::string line = Zq6AudioStatsLine();
  EXPECT_EQ(line.rfind("audio: 6 ch, ", 0), 0u) << line;
  EXPECT_EQ(line.find("callbacks"), std::string::npos) << line;
  EXPECT_EQ(StatOf(line, "dropped"), 0u) << line;
  system_.DestroyDriver(driver);
  EXPECT_EQ(Zq6AudioStatsLine(), "");
}

TEST_F(NativeAudio, DestroyingADriverThatIsNotCurrentLeavesTheCurrentOne) {
  env_.Set("SDL_AUDIODRIVER", "nonexistent");
  NativeAudioDriver* first = Create();
  NativeAudioDriver* second = Create();  // now the current one
  second->SubmitFrame(frames_);
  second->SubmitFrame(0xFFFFF000);  // would cross the top of the guest space: dropped, never read
  system_.DestroyDriver(first);
  const std::string line = Zq6AudioStatsLine();
  EXPECT_EQ(StatOf(line, "frames submitted"), 1u) << line;
  EXPECT_EQ(StatOf(line, "dropped"), 1u) << line;
  system_.DestroyDriver(nullptr);
  system_.DestroyDriver(second);
  EXPECT_EQ(Zq6AudioStatsLine(), "");
}

// The sink reads the mute flag on every consumer call: frames played while muted come out as zeros.
TEST_F(NativeAudio, TheSinkFollowsTheLiveMuteFlag) {
  zq6test::TempDir dir;
  const std::filesystem::path file = dir.path() / "played.raw";
  env_.Set("SDL_AUDIODRIVER", "disk");
  env_.Set("SDL_DISKAUDIOFILE", file.string());
  env_.Set("SDL_DISKAUDIODELAY", "1");
  rex::cvar::SetFlagByName("audio_mute", "true");
  ASSERT_TRUE(Zq6AudioMuteFlag()->load());
  NativeAudioDriver* driver = Create();
  ASSERT_TRUE(driver->sink().UsingDevice());
  auto play = [&](uint64_t total) {
    for (int i = 0; i < 4; ++i) driver->SubmitFrame(frames_);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (driver->sink().Stats().played < total && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(driver->sink().Stats().played, total);
  };
  play(4);
  rex::cvar::SetFlagByName("audio_mute", "false");
  play(8);
  system_.DestroyDriver(driver);
  const std::string bytes = zq6test::ReadWhole(file);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  size_t sounding = 0;
  for (float v : samples) sounding += v != 0.0f;
  EXPECT_EQ(sounding, 4u * 1536u) << "only the four frames played after the unmute";
}

}  // namespace
