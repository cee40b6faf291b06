// The game application's host services and start-up selectors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <rex/cvar.h>
#include <rex/ui/windowed_app_context.h>

#include "app/zq6_host_services.h"
#include "platform/native_audio.h"
#include "support/scoped_env.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets a flag for one test and puts its default back afterwards.
class FlagGuard {
 public:
  // The guard resets the flag to its default, not to the value it held before. Two guards on one
  // flag therefore do not nest: when the inner one ends, it also clears the outer one's value.
  FlagGuard(std::string name, const std::string& value) : name_(std::move(name)) {
    EXPECT_TRUE(rex::cvar::SetFlagByName(name_, value)) << name_ << "=" << value;
  }
  ~FlagGuard() { rex::cvar::ResetToDefault(name_); }

 private:
  std::string name_;
};

// Recognised texts map to their heights, and a WxH text counts by its height ('x900' gives 900
// even with no width). Anything else falls back to 720, as shown by 300p, 5000p, 4321p, 359p,
// '-1080', 'abc' and ''. 360 and 4320 are accepted, so both ends of the accepted range count.
TEST(RenderHeight, FlagTextsGiveTheirHeights) {
  struct Case {
    const char* text;
    uint32_t height;
  };
  const Case cases[] = {
      {"720p", 720},   {"900p", 900},   {"1080P", 1080}, {"1920x1080", 1080}, {"2160p", 2160},
      {"4K", 2160},    {"uhd", 2160},   {"2k", 1440},    {"qhd", 1440},       {"FHD", 1080},
      {"hd", 720},     {"300p", 720},   {"5000p", 720},  {"abc", 720},        {"", 720},
      {"4320p", 4320}, {"4321p", 720},  {"360", 360},    {"359p", 720},       {"1280xabc", 720},
      {"x900", 900},   {"-1080", 720},
  };
  for (const Case& c : cases) {
    // A new guard is made on each pass, so the flag goes back to its default before the next case
    // sets it.
    FlagGuard flag("render_resolution", c.text);
    EXPECT_EQ(Zq6RenderHeight(), c.height) << "'" << c.text << "'";
  }
}

TEST(RenderHeight, AutoFollowsTheWindowHeightFlagWhenNoWindowIsRecorded) {
  FlagGuard flag("render_resolution", "auto");
  struct Case {
    const char* window_height;
    uint32_t height;
  };
  // In auto mode the window height is held to 720..2160, so 500 rises to 720 and 3000 falls to
  // 2160. Fixed texts work differently: an out-of-range value there drops straight to 720.
  const Case cases[] = {{"1000", 1000}, {"0", 720}, {"500", 720}, {"3000", 2160}};
  for (const Case& c : cases) {
    FlagGuard height("window_height", c.window_height);
    EXPECT_EQ(Zq6RenderHeight(), c.height) << c.window_height;
  }
}

TEST(RenderHeight, AutoInFullscreenTakesTheDesktopHeightClamped) {
  // SDL's dummy video driver reports a 1024x768 desktop.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  // SDL_VIDEODRIVER is set before Initialize so that SDL picks the dummy driver when the context
  // starts.
  rex::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  FlagGuard flag("render_resolution", "auto");
  FlagGuard height("window_height", "1000");
  {
    FlagGuard fullscreen("fullscreen", "true");
    // In fullscreen the desktop's 768 wins over the window_height of 1000.
    EXPECT_EQ(Zq6RenderHeight(), 768u);
  }
  // The fullscreen guard ended with the block above, so the window height counts again.
  EXPECT_EQ(Zq6RenderHeight(), 1000u);  // windowed: the window height counts
}

// The lookup order is the ZQ6_SHADER_CACHE variable, then the shader_cache flag, then
// XDG_DATA_HOME + "/zq6/shaders".
TEST(ShaderCacheDir, EnvironmentThenFlagThenTheDataFolder) {
  zq6test::ScopedEnv xdg("XDG_DATA_HOME", "/data");
  {
    zq6test::ScopedEnv env("ZQ6_SHADER_CACHE", "/env/packs");
    FlagGuard flag("shader_cache", "/flag/packs");
    EXPECT_EQ(Zq6ShaderCacheDir(), "/env/packs");
  }
  {
    // An empty variable counts as unset, so the flag is used.
    zq6test::ScopedEnv env("ZQ6_SHADER_CACHE", "");
    FlagGuard flag("shader_cache", "/flag/packs");
    EXPECT_EQ(Zq6ShaderCacheDir(), "/flag/packs");
  }
  // nullopt removes the variable, and with the flag at its default the data-folder path is built
  // from XDG_DATA_HOME.
  zq6test::ScopedEnv env("ZQ6_SHADER_CACHE", std::nullopt);
  EXPECT_EQ(Zq6ShaderCacheDir(), "/data/zq6/shaders");
}

// The GPU choice is made once per process: each case runs in a process of its own.
class GpuSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style re-runs the test binary for each EXPECT_EXIT instead of forking. The
    // child therefore starts with the once-per-process GPU choice not yet made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same folder in the death tests' own processes, which run SetUp again.
    pack_dir_ = std::filesystem::temp_directory_path() /
                (std::string("zq6-pack-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder is named after the test, so the parent and child agree on it and different tests
    // never share one.
    std::filesystem::create_directories(pack_dir_);
  }
  void TearDown() override { std::filesystem::remove_all(pack_dir_); }

  // operator<< on std::string writes all size() bytes, including embedded NULs, so the binary
  // header arrives whole.
  void WritePack(const std::string& head) { std::ofstream(pack_dir_ / "shaders.pak", std::ios::binary) << head; }

  // Exits with 1 when the native GPU was chosen; the same answer must come twice.
  static void ChooseAndExit() {
    const bool first = Zq6NativeGpuSelected();
    // Exit 1 means native and 0 means SDK. Exit 3 means the second call disagreed with the first,
    // and no test expects 3, so an unstable choice fails.
    std::exit(first == Zq6NativeGpuSelected() ? int(first) : 3);
  }

  std::filesystem::path pack_dir_;
};

// The explicit length of 12 keeps the zero bytes; building from a plain char pointer would stop at
// the first NUL. The trailing "rest" shows that bytes after the header are allowed.
const std::string kCurrentPack = std::string("ZQ6SHDR1\x02\x00\x00\x00", 12) + "rest";

TEST_F(GpuSelection, CurrentPackSelectsTheNativeGpuSilently) {
  WritePack(kCurrentPack);
  // The variable is set inside the child so the parent's environment is left as it was. The pack
  // is current, so native is chosen and nothing is printed.
  EXPECT_EXIT(
      {
        setenv("ZQ6_SHADER_CACHE", pack_dir_.c_str(), 1);
        ChooseAndExit();
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("GPU:")));
}

TEST_F(GpuSelection, MissingOrOldPackFallsBackWithOneLine) {
  // On the empty pass nothing is written, leaving SetUp's empty folder with no pack; the second
  // pass writes the older header. Both must fall back the same way.
  for (const std::string& head : {std::string(), std::string("ZQ6SHDR1\x01\x00\x00\x00", 12)}) {
    if (!head.empty()) WritePack(head);
    // StrEq demands that stderr holds exactly this one line, trailing newline included, and
    // nothing else.
    const std::string line = "GPU: native selected but there is no current shader cache (shaders.pak) in '" +
                             pack_dir_.string() +
                             "': using the SDK's renderer instead. It is made automatically at the start when the "
                             "game's tools are available, or with native/tools/shader_pipeline.py / "
                             "ZQ6_SHADER_CACHE.\n";
    // Exit code 0 means the SDK renderer was used despite the native default.
    EXPECT_EXIT(
        {
          setenv("ZQ6_SHADER_CACHE", pack_dir_.c_str(), 1);
          setenv("ZQ6_SHADER_AUTOBUILD", "0", 1);  // no first-start build, which has lines of its own
          ChooseAndExit();
        },
        ::testing::ExitedWithCode(0), ::testing::StrEq(line));
  }
}

TEST_F(GpuSelection, SdkChoiceNeverLooksForThePack) {
  WritePack(kCurrentPack);
  // Setting the gpu flag to sdk alone is enough, even though a current pack is present: exit 0 and
  // no message.
  EXPECT_EXIT(
      {
        setenv("ZQ6_SHADER_CACHE", pack_dir_.c_str(), 1);
        rex::cvar::SetFlagByName("gpu", "sdk");
        ChooseAndExit();
      },
      ::testing::ExitedWithCode(0), Not(HasSubstr("GPU:")));
  // Here the flag stays at its default and the ZQ6_GPU variable alone selects the SDK.
  EXPECT_EXIT(
      {
        setenv("ZQ6_SHADER_CACHE", pack_dir_.c_str(), 1);
        setenv("ZQ6_GPU", "sdk", 1);
        ChooseAndExit();
      },
      ::testing::ExitedWithCode(0), Not(HasSubstr("GPU:")));
  // An empty ZQ6_GPU leaves the flag's choice.
  EXPECT_EXIT(
      {
        setenv("ZQ6_SHADER_CACHE", pack_dir_.c_str(), 1);
        setenv("ZQ6_GPU", "", 1);
        ChooseAndExit();
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("GPU:")));
}

TEST_F(GpuSelection, SettingsReportTheChoice) {
  WritePack(kCurrentPack);
  // GetSettings().gpu reports the same choice that Zq6NativeGpuSelected made, "native" here
  // because the pack is current.
  EXPECT_EXIT(
      {
        setenv("ZQ6_SHADER_CACHE", pack_dir_.c_str(), 1);
        Zq6HostServices services;
        std::exit(services.GetSettings().gpu == "native" ? 1 : 0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(GameSettings, AudioQueueDepthIsClampedToTwoToSixtyFour) {
  struct Case {
    const char* text;
    int32_t frames;
  };
  // Tracing the clamp: 100 drops to 64, while 1 and -5 rise to 2; 2, 16 and 64 pass through.
  const Case cases[] = {{"100", 64}, {"64", 64}, {"1", 2}, {"16", 16}, {"2", 2}, {"-5", 2}};
  // One services object serves every case, so GetSettings reads the flags on each call rather than
  // at construction.
  Zq6HostServices services;
  for (const Case& c : cases) {
    FlagGuard flag("audio_maxqframes", c.text);
    EXPECT_EQ(services.GetSettings().audio_maxqframes, c.frames) << c.text;
  }
}

TEST(GameSettings, FlagsAndSelectorsAreCopied) {
  FlagGuard skip("skip_intro", "true");
  FlagGuard mode("startup_mode", "menu");
  FlagGuard seconds("autostart_seconds", "12");
  FlagGuard root("game_data_root", "/games/demo");
  FlagGuard vfs("vfs", "shadow");
  FlagGuard threads("threads", "sdk");
  FlagGuard pump("audio_pump", "native");
  FlagGuard resolution("render_resolution", "1080p");
  Zq6HostServices services;
  zq6rt::Settings s = services.GetSettings();
  EXPECT_TRUE(s.skip_intro);
  EXPECT_EQ(s.startup_mode, "menu");
  EXPECT_EQ(s.autostart_seconds, 12);
  EXPECT_EQ(s.game_data_root, "/games/demo");
  EXPECT_EQ(s.vfs, "shadow");
  EXPECT_EQ(s.threads, "sdk");
  // render_height is derived from render_resolution by the same rules as Zq6RenderHeight: 1080p
  // gives 1080.
  EXPECT_EQ(s.render_height, 1080);
  EXPECT_EQ(s.audio_pump, "native");
  {
    // The native audio pump needs the native audio output.
    FlagGuard output("audio_output", "sdk");
    // The pump flag still says native, but the sdk output forces the pump to sdk.
    EXPECT_EQ(services.GetSettings().audio_pump, "sdk");
  }
}

// The adaptive queue follows the latency preset; the environment can only turn it off.
TEST(GameSettings, AudioAdaptiveNeedsTheAutomaticPresetAndNoZeroInTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* preset;
    const char* env;  // null: unset
    int adaptive;
  };
  // "other" behaves like "low", as an unknown preset does in the latency test. '0x' turns adaptive
  // off just like '0', and an empty value leaves it on. balanced and safe are never adaptive, even
  // with "1" set.
  const Case cases[] = {
      {"low", nullptr, 1}, {"low", "1", 1}, {"low", "0", 0}, {"low", "0x", 0},
      {"balanced", nullptr, 0}, {"safe", "1", 0}, {"other", "", 1},
  };
  for (const Case& c : cases) {
    // The preset is applied first in each child, because adaptive follows the preset only once
    // Zq6ApplyAudioLatency has run.
    EXPECT_EXIT(
        {
          c.env ? setenv("ZQ6_AUDIO_ADAPTIVE", c.env, 1) : unsetenv("ZQ6_AUDIO_ADAPTIVE");
          rex::cvar::SetFlagByName("audio_latency", c.preset);
          Zq6ApplyAudioLatency();
          std::exit(Zq6HostServices().GetSettings().audio_adaptive ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.adaptive), "")
        << c.preset << " " << (c.env ? c.env : "(unset)");
  }
}

TEST(GameServices, ForwardToTheModulesThatOwnTheState) {
  Zq6HostServices services;
  // The mute flag is the same object the audio module hands out, not a copy kept by the services.
  EXPECT_EQ(services.AudioMuteFlag(), Zq6AudioMuteFlag());
  EXPECT_EQ(services.KeyboardSlot(), -1);
  EXPECT_FALSE(services.PadSourceAvailable());
  zq6rt::PadState state;
  state.packet = 77;
  // With no pad source, the call reports kPadNotConnected and leaves the caller's state untouched
  // (packet stays 77).
  EXPECT_EQ(services.PadGetState(0, &state), zq6rt::kPadNotConnected);
  EXPECT_EQ(state.packet, 77u);
  EXPECT_EQ(services.PadGetCapabilities(1, 0, nullptr), zq6rt::kPadNotConnected);
  zq6rt::NativeWindow window;
  // Without a window, GetNativeWindow fails and kind stays at 0.
  EXPECT_FALSE(services.GetNativeWindow(&window));
  EXPECT_EQ(window.kind, 0);
}

TEST(GameServices, AreTheInstalledServices) {
  // zq6rt::Host() already refers to a Zq6HostServices in this binary, even though no test here
  // installs one.
  EXPECT_NE(dynamic_cast<Zq6HostServices*>(&zq6rt::Host()), nullptr);
}

TEST(GameServices, DumpCvarsListsTheWholeRegistryWithCurrentValues) {
  // msaa is changed so the dump shows a current value different from its default.
  FlagGuard changed("msaa", "off");
  ::testing::internal::CaptureStderr();
  Zq6HostServices().DumpCvars();
  const std::string dump = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Each registry entry takes exactly one stderr line, with no header and no wrapped descriptions.
  EXPECT_EQ(lines.size(), rex::cvar::GetRegistry().size());
  // The format is "CVAR [group] name = value (default X) -- description". An empty value leaves
  // two spaces after '='.
  EXPECT_THAT(dump, HasSubstr("CVAR [SDK] game_data_root =  (default ) -- "));
  EXPECT_THAT(dump, HasSubstr("CVAR [ZQ6] msaa = off (default auto) -- "));

  // The program's own flags appear as the flag table's listing has them, in order (msaa reset first).
  rex::cvar::ResetToDefault("msaa");
  ::testing::internal::CaptureStderr();
  Zq6HostServices().DumpCvars();
  const std::string fresh = ::testing::internal::GetCapturedStderr();
  std::ifstream golden(FLAGS_GOLDEN_PATH);
  size_t at = 0;
  int count = 0;
  for (std::string line; std::getline(golden, line); ++count) {
    // The search starts at the end of the previous match, so the golden lines must appear in this
    // order. The "\n" makes each match reach the end of a dump line.
    const size_t found = fresh.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    at = found + line.size();
  }
  // The golden listing has 43 lines, and count counts each line that was read.
  EXPECT_EQ(count, 43);
}

}  // namespace
