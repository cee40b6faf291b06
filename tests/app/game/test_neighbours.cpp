// What the game application uses of the later subsystems and is built for real already: the shader
// pack's currency check, the launcher request, the audio-latency preset and the mute flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <SDL3/SDL.h>
#include <rex/cvar.h>

#include "gpu/shader_bootstrap.h"
#include "launcher/launcher.h"
#include "platform/native_audio.h"
#include "support/temp_dir.h"

namespace {

TEST(ShaderPack, OnlyTheCurrentMagicAndVersionCount) {
  // The TempDir gives a fresh folder for this test, and one pack path is reused across all cases.
  const zq6test::TempDir folder("zq6-pak");
  const std::filesystem::path& dir = folder.path();
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    bool current;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, false},
      {"empty file", std::string(), false},
      {"short file", std::string("ZQ6SHDR1\x02\x00\x00", 11), false},
      {"wrong magic", std::string("ZQ6SHDR2\x02\x00\x00\x00", 12), false},
      {"version 1", std::string("ZQ6SHDR1\x01\x00\x00\x00", 12), false},
      {"version 3", std::string("ZQ6SHDR1\x03\x00\x00\x00", 12), false},
      {"big-endian 2", std::string("ZQ6SHDR1\x00\x00\x00\x02", 12), false},
      {"exactly current", std::string("ZQ6SHDR1\x02\x00\x00\x00", 12), true},
      {"current with contents", std::string("ZQ6SHDR1\x02\x00\x00\x00more", 16), true},
  };
  for (const Case& c : cases) {
    // The previous case's file is removed first, so a case with no bytes really has no file.
    std::filesystem::remove(dir / "shaders.pak");
    // The pack is written in binary so the embedded NULs and exact lengths survive.
    if (c.bytes) std::ofstream(dir / "shaders.pak", std::ios::binary) << *c.bytes;
    // Tracing the cases: only the 12-byte header of the "exactly current" case counts, and extra
    // bytes after it are allowed. A changed magic, a short header, other version bytes or the same
    // value in the other byte order all fail.
    EXPECT_EQ(Zq6ShaderCacheCurrent(dir.string()), c.current) << c.name;
  }
  // An empty folder path is never current.
  EXPECT_FALSE(Zq6ShaderCacheCurrent(""));
}

TEST(LauncherRequest, FlagsAndEnvironment) {
  struct Case {
    const char* env;  // ZQ6_LAUNCHER, null: unset
    const char* launcher;
    const char* mapper;
    bool requested;
  };
  // Mapper-only mode (flag guitar_mapper) is decided once per process: tests/launcher covers it, one
  // process per case.
  const Case cases[] = {
      {nullptr, "false", "false", false}, {nullptr, "true", "false", true}, {"1", "false", "false", true},
      {"yes", "false", "false", true},    {"0", "false", "false", false},   {"", "false", "false", false},
      {"0", "true", "false", true},       {"", "true", "false", true},
  };
  for (const Case& c : cases) {
    // The variable, the launcher flag and guitar_mapper are all set on every pass, so no case
    // inherits the previous one's state.
    c.env ? setenv("ZQ6_LAUNCHER", c.env, 1) : unsetenv("ZQ6_LAUNCHER");
    rex::cvar::SetFlagByName("launcher", c.launcher);
    rex::cvar::SetFlagByName("guitar_mapper", c.mapper);
    EXPECT_EQ(Zq6LauncherRequested(), c.requested)
        << (c.env ? c.env : "(unset)") << " launcher=" << c.launcher << " mapper=" << c.mapper;
  }
  // The environment and flags are restored so later tests in this process see the defaults.
  unsetenv("ZQ6_LAUNCHER");
  rex::cvar::ResetToDefault("launcher");
  rex::cvar::ResetToDefault("guitar_mapper");
}

// The preset is applied once per process, before any audio opens: each case runs in its own process.
TEST(AudioLatency, PresetsSetTheDeviceHintAndADefaultQueueDepth) {
  // The threadsafe style re-runs the binary for each child, so each preset is applied in a fresh
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* preset;
    const char* user_queue;  // null: audio_maxqframes left at its default
    const char* hint;
    const char* queue;
    bool automatic;
  };
  // Tracing the table: low gives 128/2, balanced 256/4 and safe 512/8, and an unknown preset acts
  // like low. A queue depth the user set is kept, and then the queue no longer counts as
  // automatic.
  const Case cases[] = {
      {"low", nullptr, "128", "2", true},      {"balanced", nullptr, "256", "4", false},
      {"safe", nullptr, "512", "8", false},    {"anything", nullptr, "128", "2", true},
      {"low", "16", "128", "16", false},       {"safe", "3", "512", "3", false},
  };
  for (const Case& c : cases) {
    // before must be false: the queue is not automatic until the preset has been applied.
    EXPECT_EXIT(
        {
          rex::cvar::SetFlagByName("audio_latency", c.preset);
          if (c.user_queue) rex::cvar::SetFlagByName("audio_maxqframes", c.user_queue);
          const bool before = Zq6AudioQueueIsAuto();
          Zq6ApplyAudioLatency();
          const char* hint = SDL_GetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES");
          const bool ok = !before && hint && std::string(hint) == c.hint &&
                          rex::cvar::GetFlagByName("audio_maxqframes") == c.queue &&
                          Zq6AudioQueueIsAuto() == c.automatic;
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.preset << " " << (c.user_queue ? c.user_queue : "(default)");
  }
}

// The test relies on audio_mute being at its default when it starts.
TEST(AudioMute, FlagFollowsTheSdkFlag) {
  // The pointer stays the same across calls, and its value tracks the flag at once, with no
  // refresh call needed.
  const std::atomic<bool>* mute = Zq6AudioMuteFlag();
  ASSERT_NE(mute, nullptr);
  EXPECT_EQ(Zq6AudioMuteFlag(), mute);
  EXPECT_FALSE(mute->load());
  rex::cvar::SetFlagByName("audio_mute", "true");
  EXPECT_TRUE(mute->load());
  rex::cvar::SetFlagByName("audio_mute", "false");
  EXPECT_FALSE(mute->load());
  rex::cvar::SetFlagByName("audio_mute", "1");  // stored as "true"
  EXPECT_TRUE(mute->load());
  rex::cvar::ResetToDefault("audio_mute");
  EXPECT_FALSE(mute->load());
}

}  // namespace
