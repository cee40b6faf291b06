// Runtime construction and module launch of the application base, on the SDK runtime with the demo
// game's executable image.
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <rex/graphics/graphics_system.h>
#include <rex/input/input_system.h>
#include <rex/runtime.h>
#include <rex/system/gpu_plugin.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include <rex/testing/runtime.h>
#include <rex/ui/window.h>

#include "game_fixture.h"

namespace game_test {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// This is the title id the demo image carries; it is checked after construction and found in the
// image bytes below.
constexpr uint32_t kDemoTitleId = 0x5A513600;

// Only the exact lower-case "game:\" or "d:\" prefix is removed, and only once. Every remaining
// backslash becomes '/' and the result is joined under the host root. "game:/a.xex" keeps its text
// because the prefix needs a backslash.
TEST(EntryHostPath, PrefixesAreStrippedExactlyAndBackslashesBecomeSlashes) {
  struct Case {
    const char* guest;
    const char* host;
  };
  const Case cases[] = {
      {"game:\\default.xex", "/g/default.xex"},
      {"d:\\sub\\a.xex", "/g/sub/a.xex"},
      {"GAME:\\a.xex", "/g/GAME:/a.xex"},      // the prefix is compared exactly
      {"D:\\a.xex", "/g/D:/a.xex"},
      {"game:\\d:\\a.xex", "/g/d:/a.xex"},    // only one prefix goes
      {"game:/a.xex", "/g/game:/a.xex"},
      {"plain.xex", "/g/plain.xex"},
  };
  for (const Case& c : cases) EXPECT_EQ(rex::ReXApp::EntryHostPath("/g", c.guest), c.host) << c.guest;
}

// One failure of the construction, what it logs and whether a message box shows the same text.
struct Failure {
  const char* name;
  // It runs before construction and can change the fixture, the app or the path config.
  std::function<void(GameTest&, ProbeApp&, rex::PathConfig&)> arrange;
  std::string message;  // with "{root}" for the game data root
  // When this is true, Check expects a stderr line "MESSAGEBOX: <message>"; when false, it expects
  // no such line at all.
  bool message_box;
};

class ConstructionFailure : public GameTest {
 protected:
  void Check(const Failure& f) {
    SCOPED_TRACE(f.name);
    ProbeApp& app = MakeApp();
    rex::PathConfig paths = Paths(root_);
    f.arrange(*this, app, paths);
    ::testing::internal::CaptureStderr();
    // Stderr is captured only around construction, so message boxes from other steps are not
    // counted.
    const bool built = app.ConstructRuntime(paths);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // These clear any injected status and the heap flag this construction did not reach, so they
    // cannot carry into the next case. They run before the expectations so a failed check does not
    // skip them.
    rex::testing::SetNextSetupStatus(std::nullopt);
    rex::testing::SetNextXexLoadStatus(std::nullopt);
    rex::cvar::ResetToDefault("rexcrt_heap_size_mb");

    std::string message = f.message;
    // Only the first "{root}" is replaced (6 is its length), using the root after arrange ran. For
    // example, "missing root" gives <root>/missing.
    if (size_t at = message.find("{root}"); at != std::string::npos) {
      message.replace(at, 6, paths.game_data_root.string());
    }
    EXPECT_FALSE(built);
    EXPECT_THAT(LogText(), HasSubstr(message));
    if (f.message_box) {
      EXPECT_THAT(err, HasSubstr("MESSAGEBOX: " + message + "\n"));
    } else {
      EXPECT_THAT(err, Not(HasSubstr("MESSAGEBOX:")));
    }
    // No failure gets as far as the post-setup hook.
    EXPECT_THAT(app.hooks, Not(::testing::Contains("OnPostSetup")));
  }
};

TEST_F(ConstructionFailure, EveryFailureIsLoggedAndShownAsTheTableSays) {
  // Setup statuses at or above 0x40000000 fail without a box, while root, entry-image and load
  // failures show one. A folder named default.xex counts as missing, and a root that is a file
  // counts as not existing.
  const Failure failures[] = {
      {"empty root", [](GameTest&, ProbeApp&, rex::PathConfig& p) { p.game_data_root.clear(); },
       "--game_data_root was not provided.", true},
      {"missing root", [](GameTest&, ProbeApp&, rex::PathConfig& p) { p.game_data_root /= "missing"; },
       "--game_data_root does not exist: {root}", true},
      {"root is a file", [](GameTest&, ProbeApp&, rex::PathConfig& p) { p.game_data_root /= "default.xex"; },
       "--game_data_root does not exist: {root}", true},
      {"setup at the bound", [](GameTest&, ProbeApp&, rex::PathConfig&) { rex::testing::SetNextSetupStatus(0x40000000); },
       "Runtime setup failed: 40000000", false},
      {"setup far above", [](GameTest&, ProbeApp&, rex::PathConfig&) { rex::testing::SetNextSetupStatus(0xC0000001); },
       "Runtime setup failed: C0000001", false},
      {"no entry image", [](GameTest&, ProbeApp&, rex::PathConfig& p) { std::filesystem::remove(p.game_data_root / "default.xex"); },
       "Entrypoint XEX not found: {root}/default.xex", true},
      {"entry image is a folder",
       [](GameTest&, ProbeApp&, rex::PathConfig& p) {
         std::filesystem::remove(p.game_data_root / "default.xex");
         std::filesystem::create_directory(p.game_data_root / "default.xex");
       },
       "Entrypoint XEX not found: {root}/default.xex", true},
      {"entry image moved by the hook", [](GameTest&, ProbeApp& app, rex::PathConfig&) { app.entry_path = "d:\\sub\\a.xex"; },
       "Entrypoint XEX not found: {root}/sub/a.xex", true},
      {"load at the bound", [](GameTest&, ProbeApp&, rex::PathConfig&) { rex::testing::SetNextXexLoadStatus(0x40000000); },
       "Failed to load XEX (game:\\default.xex): 40000000", true},
      {"not an executable image",
       [](GameTest&, ProbeApp&, rex::PathConfig& p) { std::ofstream(p.game_data_root / "default.xex") << "MZ not a XEX2 image"; },
       "Failed to load XEX (game:\\default.xex): C000007B", true},
  };
  for (const Failure& f : failures) {
    // remove_all is used because an earlier case may have left default.xex as a folder. copy_file
    // needs the target gone, and each case starts from the demo image.
    std::filesystem::remove_all(root_ / "default.xex");
    std::filesystem::copy_file(DemoXex(), root_ / "default.xex");
    Check(f);
  }
}

TEST_F(ConstructionFailure, CRuntimeHeapThatDoesNotFitFailsWithoutABox) {
  rex::PPCImageInfo image = TestImage();
  image.rexcrt_heap = true;
  ProbeApp& app = MakeApp(image);
  rex::cvar::SetFlagByName("rexcrt_heap_size_mb", "3000");  // more than the guest's 1 GiB of 64 KiB pages
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(app.ConstructRuntime(Paths(root_)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  rex::cvar::ResetToDefault("rexcrt_heap_size_mb");
  EXPECT_THAT(LogText(), HasSubstr("Failed to initialize rexcrt heap"));
  EXPECT_THAT(err, Not(HasSubstr("MESSAGEBOX:")));
  // The heap fails after both load hooks and before OnPostSetup, so the heap is set up after the
  // image is loaded.
  EXPECT_EQ(app.hooks, (std::vector<std::string>{"OnLoadXexImage", "OnPostLoadXexImage"}));
}

class Construction : public GameTest {};

TEST_F(Construction, StatusesJustBelowTheBoundAreSuccess) {
  // 0x3FFFFFFF is just below the failing bound of 0x40000000, so both statuses count as success
  // and construction runs all three hooks.
  rex::testing::SetNextSetupStatus(0x3FFFFFFF);
  rex::testing::SetNextXexLoadStatus(0x3FFFFFFF);
  ProbeApp& app = MakeApp();
  EXPECT_TRUE(app.ConstructRuntime(Paths(root_)));
  EXPECT_EQ(app.hooks, (std::vector<std::string>{"OnLoadXexImage", "OnPostLoadXexImage", "OnPostSetup"}));
}

TEST_F(Construction, RuntimeGetsTheRootsTheImageAndItsTitle) {
  rex::PPCImageInfo image = TestImage();
  image.rexcrt_heap = true;
  // It is static so the captureless lambda can reach it.
  static rex::system::KernelState* seen_by_post_setup = nullptr;
  image.post_setup = [](rex::system::KernelState* state) { seen_by_post_setup = state; };
  ProbeApp& app = MakeApp(image);
  rex::PathConfig paths = Paths(root_);
  // The update and metadata roots are set explicitly here; the user and cache roots come from
  // Paths as root/user and root/cache.
  paths.update_data_root = root_ / "update";
  paths.metadata_root = root_ / "meta";
  ASSERT_TRUE(app.ConstructRuntime(paths));

  rex::Runtime* runtime = app.runtime();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->game_data_root(), root_);
  EXPECT_EQ(runtime->user_data_root(), root_ / "user");
  EXPECT_EQ(runtime->update_data_root(), root_ / "update");
  EXPECT_EQ(runtime->cache_root(), root_ / "cache");
  EXPECT_EQ(runtime->metadata_root(), root_ / "meta");
  EXPECT_EQ(runtime->app_context(), context_.get());
  EXPECT_EQ(seen_by_post_setup, runtime->kernel_state());
  EXPECT_EQ(runtime->kernel_state()->title_id(), kDemoTitleId);
  // The image bytes are in guest memory at the image base.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(runtime->virtual_membase() + 0x82000000)), "ZQ6 demo image");
  // The configuration went into the runtime whole.
  EXPECT_FALSE(app.runtime_config().input_system_factory);
}

// A second ConstructRuntime on the same app builds a new runtime at the new root rather than
// keeping the first.
TEST_F(Construction, SecondConstructionReplacesTheRuntime) {
  ProbeApp& app = MakeApp();
  ASSERT_TRUE(app.ConstructRuntime(Paths(root_)));
  rex::Runtime* first = app.runtime();
  const std::filesystem::path other = root_ / "other";
  std::filesystem::create_directories(other);
  std::filesystem::copy_file(DemoXex(), other / "default.xex");
  ASSERT_TRUE(app.ConstructRuntime(Paths(other)));
  EXPECT_NE(app.runtime(), first);
  EXPECT_EQ(app.runtime()->game_data_root(), other);
}

TEST_F(Construction, InputSystemWithoutAWindowCountsInputAsActive) {
  ProbeApp& app = MakeApp();
  // With a factory but no window, input stays unattached and counts as active.
  app.runtime_config().input_system_factory = [](bool tool_mode) {
    return rex::input::CreateDefaultInputSystem(tool_mode);
  };
  ASSERT_TRUE(app.ConstructRuntime(Paths(root_)));
  rex::input::InputSystem* input = app.runtime()->input_system();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->attached_window(), nullptr);
  EXPECT_TRUE(input->IsActive());
}

TEST_F(Construction, InputIsAttachedToTheWindowAndPausesWhileItHasNoFocus) {
  // MakeWindowedRuntime builds a runtime with a window and input, and returns null if it fails.
  rex::input::InputSystem* input = MakeWindowedRuntime();
  ASSERT_NE(input, nullptr);
  ProbeApp& app = *app_;
  EXPECT_EQ(input->attached_window(), app.window());
  EXPECT_EQ(app.runtime()->display_window(), app.window());
  EXPECT_EQ(app.runtime()->imgui_drawer(), app.imgui_drawer());
  // SDL's dummy video driver opens the window without giving it the keyboard focus.
  ASSERT_EQ(app.window()->phase(), rex::ui::Window::Phase::kOpen);
  ASSERT_FALSE(app.window()->HasFocus());
  EXPECT_FALSE(input->IsActive());
}

TEST_F(Construction, InputNoLongerAsksTheApplicationOnceItsTeardownBegan) {
  rex::input::InputSystem* input = MakeWindowedRuntime();
  ASSERT_NE(input, nullptr);
  ProbeApp& app = *app_;
  ASSERT_FALSE(input->IsActive());  // the window has no focus: the application says no
  std::optional<bool> active_in_teardown;
  // The lambda holds references to input and active_in_teardown, so it is cleared afterwards
  // before anything else can call it.
  app.on_shutdown = [&] { active_in_teardown = input->IsActive(); };
  app.OnDestroy();
  app.on_shutdown = nullptr;  // the input system went with the runtime
  // The drawers and the window are about to go: the answer no longer comes from them.
  EXPECT_EQ(active_in_teardown, true);
}

// ---------------------------------------------------------------------------------------------------
// The launch job

class Launch : public GameTest {
 protected:
  // Runs the posted jobs until the guest main thread has run and the watcher asked the loop to quit.
  void RunUntilQuit() {
    // The 20-second deadline turns a hung guest into a failure instead of a hang. The 5 ms sleep
    // paces the pumping of posted jobs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!context_->HasQuitFromUIThread() && std::chrono::steady_clock::now() < deadline) {
      context_->ExecutePendingFunctionsFromUIThread();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // ASSERT stops the test here after a timeout, before the entry run is read.
    ASSERT_TRUE(context_->HasQuitFromUIThread());
  }
};

TEST_F(Launch, JobRunsOnlyFromTheLoopAndStartsTheEntryOnAGuestThread) {
  ProbeApp& app = MakeApp();
  ASSERT_TRUE(app.ConstructRuntime(Paths(root_)));
  // Construction's hooks are cleared so only the launch hooks remain to compare.
  app.hooks.clear();
  app.LaunchModule();
  // LaunchModule only posts the job; it runs when the loop executes pending functions.
  EXPECT_TRUE(app.hooks.empty()) << "the launch job ran before the message loop";
  RunUntilQuit();

  EXPECT_EQ(app.hooks, (std::vector<std::string>{"OnPreLaunchModule", "OnPostLaunchModule"}));
  const EntryRun& run = LastEntryRun();
  ASSERT_TRUE(run.ran);
  EXPECT_TRUE(run.on_guest_thread);
  // The entry ran against this runtime's guest memory, with r1 and r13 both set to non-zero
  // values.
  EXPECT_EQ(run.base, app.runtime()->virtual_membase());
  EXPECT_NE(run.r1, 0u);
  EXPECT_NE(run.r13, 0u);
  EXPECT_THAT(LogText(), HasSubstr("Execution complete"));
  // There is no graphics system here, so shader storage is never prepared.
  EXPECT_THAT(LogText(), Not(HasSubstr("Initializing shader storage")));  // no graphics system
}

TEST_F(Launch, EntryWithoutATranslatedFunctionQuitsTheLoop) {
  // TestImage(false) has no translated entry function. One pump is enough, because the job fails
  // and asks the loop to quit at once.
  ProbeApp& app = MakeApp(TestImage(false));
  ASSERT_TRUE(app.ConstructRuntime(Paths(root_)));
  app.LaunchModule();
  context_->ExecutePendingFunctionsFromUIThread();
  EXPECT_TRUE(context_->HasQuitFromUIThread());
  EXPECT_THAT(LogText(), HasSubstr("Failed to launch module"));
  // The launch stops after OnPreLaunchModule, so OnPostLaunchModule never runs.
  EXPECT_EQ(app.hooks.back(), "OnPreLaunchModule");
  EXPECT_FALSE(LastEntryRun().ran);
}

TEST_F(Launch, ShaderStorageIsPreparedOnlyWithAGraphicsSystemACacheRootAndATitle) {
  struct Case {
    const char* name;
    bool cache_root;
    bool plugin;
    bool expected;
  };
  // The "no graphics system" case loads no GPU plugin, so the runtime has no graphics system.
  const Case cases[] = {
      {"all there", true, true, true},
      {"empty cache root", false, true, false},
      {"no graphics system", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeApp& app = MakeApp();
    if (c.plugin) app.runtime_config().gpu_plugin = rex::system::LoadGpuPlugin("test-null-presenter", "any");
    rex::PathConfig paths = Paths(root_);
    if (!c.cache_root) paths.cache_root.clear();
    ASSERT_TRUE(app.ConstructRuntime(paths));
    app.LaunchModule();
    RunUntilQuit();
    // The title id appears in upper-case hex as kDemoTitleId.
    const std::string line = "Initializing shader storage for title 5A513600...";
    EXPECT_EQ(LogText().find(line) != std::string::npos, c.expected);
    rex::graphics::GraphicsSystem* graphics = app.runtime()->graphics_system();
    if (c.expected) {
      ASSERT_NE(graphics, nullptr);
      EXPECT_EQ(graphics->shader_storage_title_id(), kDemoTitleId);
      EXPECT_EQ(graphics->shader_storage_root(), root_ / "cache");
    }
    // The old loop has already quit, so RunUntilQuit would return at once on it. A new app and a
    // new context give each case a live loop.
    DestroyApp();
    context_ = std::make_unique<rex::ui::SDLWindowedAppContext>();  // a fresh loop for the next case
    ASSERT_TRUE(context_->Initialize());
  }
}

// Reads four bytes big-endian; there is no bounds check, so callers keep at + 4 within the vector.
uint32_t Be32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

TEST_F(Launch, ZeroTitleIdSkipsTheShaderStorage) {
  // The demo image with a title id of 0 in its execution info (bytes 12 to 15 of that record).
  std::vector<uint8_t> bytes(std::filesystem::file_size(DemoXex()));
  std::ifstream(DemoXex(), std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  std::optional<uint32_t> info;
  // The count is at 0x14, followed by 8-byte entries from 0x18, each a key and then an offset; the
  // last entry with key 0x00040006 wins.
  for (uint32_t i = 0; i < Be32(bytes, 0x14); ++i) {
    if (Be32(bytes, 0x18 + 8 * i) == 0x00040006) info = Be32(bytes, 0x18 + 8 * i + 4);
  }
  // The record must lie fully inside the file before its bytes are read or changed.
  ASSERT_TRUE(info && *info + 16 <= bytes.size());
  // Checking the demo title first confirms the right field before it is zeroed.
  ASSERT_EQ(Be32(bytes, *info + 12), kDemoTitleId);
  std::fill_n(bytes.begin() + *info + 12, 4, 0);
  std::ofstream(root_ / "default.xex", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  ProbeApp& app = MakeApp();
  app.runtime_config().gpu_plugin = rex::system::LoadGpuPlugin("test-null-presenter", "any");
  ASSERT_TRUE(app.ConstructRuntime(Paths(root_)));
  // The runtime reads the zeroed id back as 0, so the launch has a graphics system and a cache
  // root but no title.
  EXPECT_EQ(app.runtime()->kernel_state()->title_id(), 0u);
  app.LaunchModule();
  RunUntilQuit();
  EXPECT_THAT(LogText(), Not(HasSubstr("Initializing shader storage")));
}

}  // namespace
}  // namespace game_test
