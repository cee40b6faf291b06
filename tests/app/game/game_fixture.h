// An application base over an SDL context on the dummy video driver, with a small guest image whose entry
// function the tests control, and a game data folder made for each test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rex/cvar.h>
#include <rex/input/input_system.h>
#include <rex/ppc_image.h>
#include <rex/runtime.h>
#include <rex/ui/windowed_app_context.h>

#include "app/rex_app.h"
#include "overlay/native_overlay.h"
#include "support/app_fixture.h"

namespace game_test {

// The guest address of the test image's entry and what its function saw when it ran.
inline constexpr uint32_t kEntry = 0x82000100;
struct EntryRun {
  std::atomic<bool> ran{false};
  bool on_guest_thread = false;
  uint32_t r1 = 0;
  uint32_t r13 = 0;
  uint8_t* base = nullptr;
  std::function<void()> body;  // runs inside the entry when set
};
EntryRun& LastEntryRun();
void TestEntry(PPCContext& ctx, uint8_t* base);

inline constexpr rex::PPCFuncMapping kFunctions[] = {{kEntry, &TestEntry}};

inline rex::PPCImageInfo TestImage(bool with_entry = true) {
  rex::PPCImageInfo image{};
  image.image_base = 0x82000000;
  image.image_size = 0x10000;
  image.entry_point = with_entry ? kEntry : kEntry + 4;
  image.functions = kFunctions;
  image.function_count = 1;
  return image;
}

class ProbeApp : public rex::ReXApp {
 public:
  ProbeApp(rex::ui::WindowedAppContext& context, const rex::PPCImageInfo& image)
      : ReXApp(context, "game_probe", image) {}

  using ReXApp::runtime_config;

  std::vector<std::string> hooks;
  std::string entry_path = "game:\\default.xex";
  bool with_overlay_drawer = false;  // an immediate drawer, so that the ImGui drawer and dialogs exist

  std::unique_ptr<rex::ui::ImmediateDrawer> OnCreateImmediateDrawer() override {
    return with_overlay_drawer ? Zq6CreateNativeOverlayDrawer() : nullptr;
  }

  void OnLoadXexImage(std::string& xex_image) override {
    hooks.push_back("OnLoadXexImage");
    xex_image = entry_path;
  }
  void OnPostLoadXexImage() override { hooks.push_back("OnPostLoadXexImage"); }
  void OnPostSetup() override { hooks.push_back("OnPostSetup"); }
  void OnPreLaunchModule() override { hooks.push_back("OnPreLaunchModule"); }
  void OnPostLaunchModule(rex::system::XThread*) override { hooks.push_back("OnPostLaunchModule"); }
  void OnShutdown() override {
    if (on_shutdown) on_shutdown();
  }

  std::function<void()> on_shutdown;  // runs as the teardown begins
};

// The demo game's executable image, written at build time.
inline std::filesystem::path DemoXex() { return DEMO_XEX_PATH; }

class GameTest : public zq6test::AppFixture<ProbeApp> {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    root_ = std::filesystem::temp_directory_path() /
            ("zq6-game-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    std::filesystem::copy_file(DemoXex(), root_ / "default.xex");
    LastEntryRun().ran = false;
    LastEntryRun().body = nullptr;
  }

  void TearDown() override {
    AppFixture::TearDown();
    std::filesystem::remove_all(root_);
  }

  ProbeApp& MakeApp(const rex::PPCImageInfo& image = TestImage()) { return NewApp(image); }

  // An application with its window and the overlay drawer, its runtime built over the test's game folder;
  // the runtime's input system, or null when a step failed.
  rex::input::InputSystem* MakeWindowedRuntime() {
    ProbeApp& app = MakeApp();
    app.with_overlay_drawer = true;
    const bool presented = app.SetupPresentation();
    EXPECT_TRUE(presented);
    const bool constructed = presented && app.ConstructRuntime(Paths(root_));
    EXPECT_TRUE(constructed);
    return constructed ? app.runtime()->input_system() : nullptr;
  }

  rex::PathConfig Paths(std::filesystem::path game_root) const {
    rex::PathConfig paths;
    paths.game_data_root = std::move(game_root);
    paths.user_data_root = root_ / "user";
    paths.cache_root = root_ / "cache";
    return paths;
  }

  // Everything the application's log captured.
  std::string LogText() const {
    std::string text;
    app_->log_sink()->VisitLines([&](int, std::string_view, std::string_view line) {
      text.append(line);
      text += '\n';
    });
    return text;
  }

  std::filesystem::path root_;
};

}  // namespace game_test
