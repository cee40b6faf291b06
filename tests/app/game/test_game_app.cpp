// The game application's own hooks. The GPU choice is made once per process, so the cases that depend
// on it run in processes of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <rex/cvar.h>
#include <rex/ppc.h>
#include <rex/runtime.h>
#include <rex/runtime_config.h>
#include <rex/system/kernel_state.h>
#include <rex/ui/windowed_app_context.h>

#include "app/zq6_app.h"
#include "overlay/content_install.h"
#include "overlay/native_window.h"
#include "platform/native_input.h"
#include "support/app_teardown.h"
#include "support/child_run.h"
#include "support/make_packages.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

struct PreSetupCase {
  const char* name;
  bool pack;  // a current shaders.pak: the native GPU is chosen
  const char* resolution;
  const char* fullscreen;
  const char* width;
  const char* height;
  const char* expected_width;
  const char* expected_height;
};

class GameAppPreSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pack_dir_ = std::filesystem::temp_directory_path() /
                (std::string("zq6-app-pack-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(pack_dir_);
    std::ofstream(pack_dir_ / "shaders.pak", std::ios::binary) << std::string("ZQ6SHDR1\x02\x00\x00\x00", 12);
  }
  void TearDown() override { std::filesystem::remove_all(pack_dir_); }

  // In the child: the application's pre-setup over a configuration naming plugin; exits 0 when every
  // check holds, else prints what differed and exits 1.
  // `vsync`: the flag's value afterwards ("true" unless the command line names the flag).
  void RunPreSetup(const PreSetupCase& c, const char* plugin, const std::function<bool(Zq6App&, rex::RuntimeConfig&)>& check,
                   const char* vsync = "true") {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("ZQ6_SHADER_CACHE", c.pack ? pack_dir_.c_str() : "/nonexistent", 1);
    rex::cvar::SetFlagByName("render_resolution", c.resolution);
    rex::cvar::SetFlagByName("fullscreen", c.fullscreen);
    rex::cvar::SetFlagByName("window_width", c.width);
    rex::cvar::SetFlagByName("window_height", c.height);
    rex::cvar::SetFlagByName("vsync", "false");
    rex::ui::SDLWindowedAppContext context;
    if (!context.Initialize()) std::exit(2);
    Zq6App app(context, rex::PPCImageInfo{});
    rex::RuntimeConfig config;
    config.gpu_plugin_name = plugin;
    app.OnPreSetup(config);
    const std::string width = rex::cvar::GetFlagByName("window_width");
    const std::string height = rex::cvar::GetFlagByName("window_height");
    bool ok = check(app, config);
    if (width != c.expected_width || height != c.expected_height) {
      std::fprintf(stderr, "window %sx%s\n", width.c_str(), height.c_str());
      ok = false;
    }
    // No "--vsync" on this process's command line: vertical sync is forced on; one there is kept.
    if (rex::cvar::GetFlagByName("vsync") != vsync) {
      std::fprintf(stderr, "vsync %s\n", rex::cvar::GetFlagByName("vsync").c_str());
      ok = false;
    }
    std::exit(ok ? 0 : 1);
  }

  std::filesystem::path pack_dir_;
};

TEST_F(GameAppPreSetup, NativeGpuSizesTheWindowFromTheRenderHeightUnlessTheUserDid) {
  const PreSetupCase cases[] = {
      {"1080p", true, "1080p", "false", "0", "0", "1920", "1080"},
      {"720p", true, "720p", "false", "0", "0", "1280", "720"},
      {"900p", true, "900p", "false", "0", "0", "1600", "900"},
      {"qhd", true, "qhd", "false", "0", "0", "2560", "1440"},
      {"2160p", true, "2160p", "false", "0", "0", "3840", "2160"},
      {"fullscreen", true, "1080p", "true", "0", "0", "0", "0"},
      {"both given", true, "1080p", "false", "1000", "700", "1000", "700"},
      {"SDK graphics", false, "1080p", "false", "0", "0", "0", "0"},
  };
  for (const PreSetupCase& c : cases) {
    EXPECT_EXIT(RunPreSetup(c, "", [](Zq6App&, rex::RuntimeConfig&) { return true; }),
                ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST_F(GameAppPreSetup, NativeGpuClearsThePluginNameAndLoadsNoPlugin) {
  const PreSetupCase c = {"native", true, "720p", "false", "0", "0", "1280", "720"};
  EXPECT_EXIT(RunPreSetup(c, "test-null-presenter",
                          [](Zq6App& app, rex::RuntimeConfig& config) {
                            return config.gpu_plugin_name.empty() && !config.gpu_plugin &&
                                   app.gpu_plugin_object() == nullptr;
                          }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(GameAppPreSetup, SdkGraphicsLoadTheNamedPlugin) {
  const PreSetupCase c = {"sdk", false, "720p", "false", "0", "0", "0", "0"};
  EXPECT_EXIT(RunPreSetup(c, "test-null-presenter",
                          [](Zq6App& app, rex::RuntimeConfig& config) {
                            return config.gpu_plugin_name == "test-null-presenter" && config.gpu_plugin &&
                                   app.gpu_plugin_object() == config.gpu_plugin.get();
                          }),
              ::testing::ExitedWithCode(0), "");
}

// "--vsync=false" on the command line stays false: the test runs itself again with that word on its command
// line (which the application reads from the process), and the run checks the flag after the pre-setup.
TEST_F(GameAppPreSetup, VsyncGivenOnTheCommandLineStaysAsGiven) {
  const PreSetupCase c = {"vsync given", true, "720p", "false", "0", "0", "1280", "720"};
  if (std::getenv("ZQ6_TEST_VSYNC_CHILD")) {
    RunPreSetup(c, "", [](Zq6App&, rex::RuntimeConfig&) { return true; }, "false");
  }
  zq6os::SpawnOptions options;
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=GameAppPreSetup.VsyncGivenOnTheCommandLineStaysAsGiven", "--vsync=false"};
  options.env = {{"ZQ6_TEST_VSYNC_CHILD", "1"}};
  const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.output;
}

// One side of the window size given alone (on the command line or in zq6.toml) is not dropped: the other
// side is its 16:9 side to the nearest pixel, whatever the render height, the display mode or the GPU.
TEST_F(GameAppPreSetup, OneSideOfTheWindowSizeGivesTheOtherAt16By9) {
  const PreSetupCase cases[] = {
      {"width given", true, "1080p", "false", "1600", "0", "1600", "900"},
      {"height given", true, "1080p", "false", "0", "900", "1600", "900"},
      {"width, rounded up", true, "720p", "false", "1000", "0", "1000", "563"},    // 562.5
      {"width, rounded down", true, "720p", "false", "1001", "0", "1001", "563"},  // 563.06
      {"height, rounded", true, "720p", "false", "0", "1000", "1778", "1000"},     // 1777.8
      {"a height not above 0", true, "720p", "false", "1280", "-1", "1280", "720"},
      {"fullscreen", true, "1080p", "true", "2560", "0", "2560", "1440"},
      {"SDK graphics, width given", false, "1080p", "false", "1920", "0", "1920", "1080"},
      {"SDK graphics, height given", false, "1080p", "false", "0", "360", "640", "360"},
      {"the largest height", false, "720p", "false", "0", "2147483647", "2147483647", "2147483647"},
  };
  for (const PreSetupCase& c : cases) {
    EXPECT_EXIT(RunPreSetup(c, "", [](Zq6App&, rex::RuntimeConfig&) { return true; }),
                ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// The presentation set-up with the native GPU: the dialogs' hook gives the window its cursor rules (hidden
// after half a second of stillness) and the window's first size reaches the native window record.
TEST_F(GameAppPreSetup, PresentationHidesTheCursorAndRecordsTheWindowsPixelSize) {
  EXPECT_EXIT(
      {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("ZQ6_SHADER_CACHE", pack_dir_.c_str(), 1);
        rex::cvar::SetFlagByName("window_width", "640");
        rex::cvar::SetFlagByName("window_height", "360");
        rex::ui::SDLWindowedAppContext context;
        if (!context.Initialize()) std::exit(2);
        auto app = std::make_unique<Zq6App>(context, rex::PPCImageInfo{});
        bool ok = app->SetupEnvironment() && app->SetupPresentation() && app->window() && app->imgui_drawer();
        if (ok) {
          const rex::ui::Window& window = *app->window();
          ok = window.cursor_auto_hide_delay_ms() == 500 &&
               window.cursor_visibility() == rex::ui::Window::CursorVisibility::kAutoHidden &&
               Zq6NativeWindowPixelWidth() == window.GetActualPhysicalWidth() &&
               Zq6NativeWindowPixelHeight() == window.GetActualPhysicalHeight() && Zq6NativeWindowPixelHeight() > 0;
          if (!ok) {
            std::fprintf(stderr, "cursor %u ms mode %d, recorded %ux%u, window %ux%u\n",
                         window.cursor_auto_hide_delay_ms(), int(window.cursor_visibility()),
                         Zq6NativeWindowPixelWidth(), Zq6NativeWindowPixelHeight(), window.GetActualPhysicalWidth(),
                         window.GetActualPhysicalHeight());
          }
        }
        zq6test::TearDownLikeMain(app);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The host's threads, by id.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// The options menu's test aids end with the session: none outlives the runtime whose controllers and
// renderer it reads (a report due while the session ends read a freed player assignment). Every aid is
// still waiting when the session ends.
TEST_F(GameAppPreSetup, TheMenusTestAidsEndWithTheSession) {
  EXPECT_EXIT(
      {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("ZQ6_SHADER_CACHE", pack_dir_.c_str(), 1);  // the native GPU: its overlay drawer brings the dialogs
        for (const char* aid : {"ZQ6_TEST_REPORT", "ZQ6_TEST_OPEN_SAVES"}) setenv(aid, "600", 1);
        setenv("ZQ6_TEST_SET", "show_fps=true@600", 1);
        setenv("ZQ6_TEST_SHOT", "600", 1);
        setenv("ZQ6_GFX_TEST_SWITCH", "1", 1);
        // The native heaps' statistics thread lives for the process by design: not in this session.
        rex::cvar::SetFlagByName("arena", "sdk");
        rex::ui::SDLWindowedAppContext context;
        if (!context.Initialize()) std::exit(2);
        auto app = std::make_unique<Zq6App>(context, rex::PPCImageInfo{});
        if (!app->SetupEnvironment()) std::exit(3);
        std::thread([] {}).join();  // a sanitizer's own lasting thread, started with the first thread, is older
        const std::set<std::string> before = Threads();
        if (!app->SetupPresentation() || !app->imgui_drawer()) std::exit(4);  // the dialogs' hook ran
        const size_t during = Threads().size();
        zq6test::TearDownLikeMain(app);
        const std::set<std::string> after = Threads();
        std::vector<std::string> left;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
        for (const std::string& id : left) {
          std::string name = zq6test::ReadWhole("/proc/self/task/" + id + "/comm");
          if (!name.empty() && name.back() == '\n') name.pop_back();
          std::fprintf(stderr, "thread %s (%s) outlived the session\n", id.c_str(), name.c_str());
        }
        // The aids did run: five threads more while the session lasted.
        if (during < before.size() + 5) std::fprintf(stderr, "%zu threads during the session\n", during);
        std::exit(left.empty() && during >= before.size() + 5 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A content installation the menu's file dialog started ends before the session's runtime goes: the
// session's end waits for the run under way (its pack installed whole) and later answers of a dialog
// start nothing.
// In the child: a session in which the file dialog's answer starts an installation of `pack` that is still
// extracting when the session ends; exits 0 when the session's end waited for it and turned a later
// answer away.
[[noreturn]] void InstallWhileTheSessionEnds(const std::filesystem::path& dir, const std::string& pack) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("REX_TEST_CONTENT_DELAY_MS", "300", 1);  // per file of the pack
  rex::ui::SDLWindowedAppContext context;
  if (!context.Initialize()) std::exit(2);
  auto app = std::make_unique<Zq6App>(context, rex::PPCImageInfo{});
  if (!app->SetupEnvironment()) std::exit(3);
  // The session's runtime, as the launch hands it to the installer.
  rex::Runtime runtime(dir / "game", dir / "user", "", dir / "cache", "");
  if (runtime.Setup(rex::PPCImageInfo{}, rex::RuntimeConfig()) != rex::kStatusSuccess) std::exit(4);
  runtime.kernel_state()->set_title_id(0x5A513600);
  g_runtime.store(&runtime);
  const char* const picked[] = {pack.c_str(), nullptr};
  OnPathsPicked(nullptr, picked, 0);
  zq6test::TearDownLikeMain(app);
  bool ok = true;
  if (g_install_busy.load() || g_runtime.load() != nullptr) {
    std::fprintf(stderr, "after the session: busy %d, runtime %p\n", int(g_install_busy.load()),
                 static_cast<void*>(g_runtime.load()));
    ok = false;
  }
  {
    std::lock_guard lock(g_install_mutex);
    if (g_install_status != "Installed 1, already installed 0. Restart the game to load new packs.") {
      std::fprintf(stderr, "status after the session: '%s'\n", g_install_status.c_str());
      ok = false;
    }
  }
  OnPathsPicked(nullptr, picked, 0);  // a dialog answering after the end
  if (g_install_busy.load()) {
    std::fprintf(stderr, "a dialog's answer after the session started a run\n");
    ok = false;
  }
  std::exit(ok ? 0 : 1);
}

// A content installation the menu's file dialog started ends before the session's runtime goes: the
// session's end waits for the run under way (its pack installed whole), and later answers of a dialog
// start nothing.
TEST_F(GameAppPreSetup, AContentInstallUnderWayEndsBeforeTheRuntimeGoes) {
  const zq6test::TempDir dir("zq6-app-install");
  const std::filesystem::path pack = dir.path() / "in" / "barpack";
  std::filesystem::create_directories(pack.parent_path());
  const std::filesystem::path list = dir.path() / "list.txt";
  std::ofstream(list) << "song one\n";
  ASSERT_TRUE(zq6test::MakePackages(ZQ6_MAKE_PACKAGE, {{pack.string(), "--title", "5A513600", "--type", "2", "--name",
                                                        "Bar Pack", "--file", "songs/list.txt=" + list.string()}}));
  EXPECT_EXIT(InstallWhileTheSessionEnds(dir.path(), pack.string()), ::testing::ExitedWithCode(0), "");
}

TEST(GameApp, ConfigurationFolderGoesToTheNativeInput) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  rex::ui::SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  Zq6App app(context, rex::PPCImageInfo{});
  rex::PathConfig paths;
  paths.config_path = "/opt/zq6/zq6.toml";
  paths.game_data_root = "/games/demo";
  app.OnConfigurePaths(paths);
  EXPECT_EQ(Zq6NativeInputConfigFolder(), "/opt/zq6");
  EXPECT_EQ(paths.config_path, "/opt/zq6/zq6.toml");
  EXPECT_EQ(paths.game_data_root, "/games/demo");
}

}  // namespace
