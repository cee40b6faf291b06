// The life cycle of the frame, seen from outside: the harness application runs as a child process with
// SDL's dummy video driver, and its exit status and standard-error lines are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "support/child_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct RunResult {
  int status = -1;
  std::string output;
  std::vector<std::string> hooks;  // the HOOK lines, in order
};

RunResult RunProgram(const char* program, std::vector<std::pair<std::string, std::string>> env,
                     std::vector<std::string> args) {
  zq6os::SpawnOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The dummy driver is the default so a run needs no display; a test that names its own driver,
  // such as the failure test, keeps it.
  bool driver_given = std::any_of(env.begin(), env.end(), [](const auto& e) { return e.first == "SDL_VIDEODRIVER"; });
  if (!driver_given) env.emplace_back("SDL_VIDEODRIVER", "dummy");
  options.env = std::move(env);
  zq6test::ChildRun child = zq6test::RunChild(options, std::chrono::seconds(60));
  RunResult result{child.status, std::move(child.output), {}};
  size_t at = 0;
  while ((at = result.output.find("HOOK ", at)) != std::string::npos) {
    size_t end = result.output.find('\n', at);
    // 5 is the length of "HOOK ", so each entry is the hook name alone. On a last line with no
    // newline, end is npos, substr takes the rest, and the next find from npos ends the loop.
    result.hooks.push_back(result.output.substr(at + 5, end - at - 5));
    at = end;
  }
  return result;
}

RunResult RunHarness(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args = {}) {
  return RunProgram(FRAME_HARNESS_PATH, std::move(env), std::move(args));
}

TEST(FrameLifecycle, SdlContextFailureEndsWithOneBeforeAnyApplication) {
  // An unknown video driver makes the SDL context fail before the creator prints its "Create"
  // hook.
  RunResult run = RunHarness({{"SDL_VIDEODRIVER", "bogus"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.hooks.empty()) << run.output;
}

TEST(FrameLifecycle, FailedInitializeEndsWithOneAfterAnOrderlyTeardown) {
  // No game data root: runtime construction fails, the loop never runs, OnDestroy still does.
  RunResult run = RunHarness({});
  EXPECT_EQ(run.status, 1);
  // The message is checked twice: once as logged and once as shown in a message box.
  EXPECT_THAT(run.output, HasSubstr("--game_data_root was not provided."));
  EXPECT_THAT(run.output, HasSubstr("MESSAGEBOX: --game_data_root was not provided."));
  // There is no LaunchModule: the sequence stops at ConstructRuntime and goes straight to
  // teardown.
  std::vector<std::string> expected = {"Create",          "OnInitialize",    "OnConfigurePaths",
                                       "OnConfigureLogging", "OnPostInitLogging", "OnPreSetup",
                                       "OnCreateImmediateDrawer", "OnFinalizePaths", "ConstructRuntime",
                                       "OnDestroy",       "OnShutdown"};
  EXPECT_EQ(run.hooks, expected) << run.output;
}

TEST(FrameLifecycle, GameDataRootThatIsNotAFolderFails) {
  // A path that exists but is a regular file, not a folder.
  RunResult run = RunHarness({}, {"--game_data_root=/proc/self/status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("--game_data_root does not exist: /proc/self/status"));
}

TEST(FrameLifecycle, GuestMainThreadEndRunsTheOrderlyPathInHookOrder) {
  // FRAME_HARNESS_RUNTIME=ok skips building a real runtime, and the guest thread ends by itself
  // after 300 ms, which starts the orderly exit.
  RunResult run = RunHarness({{"FRAME_HARNESS_RUNTIME", "ok"}, {"FRAME_HARNESS_GUEST_MS", "300"}});
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> expected = {
      "Create",           "OnInitialize",      "OnConfigurePaths",  "OnConfigureLogging", "OnPostInitLogging",
      "OnPreSetup",       "OnCreateImmediateDrawer", "OnFinalizePaths", "ConstructRuntime", "LaunchModule",
      "OnPreLaunchModule", "OnPostLaunchModule", "OnGuestThreadExit", "OnDestroy",         "OnShutdown"};
  EXPECT_EQ(run.hooks, expected) << run.output;
  size_t exit_hook = run.output.find("HOOK OnGuestThreadExit");
  size_t complete = run.output.find("Execution complete");
  ASSERT_NE(complete, std::string::npos) << run.output;
  // If the hook line is missing, find gives npos, the largest value, so this check fails too.
  EXPECT_LT(exit_hook, complete);
}

TEST(FrameLifecycle, SecondWatcherIsRefusedWhileTheFirstRuns) {
  RunResult run = RunHarness({{"FRAME_HARNESS_RUNTIME", "ok"},
                              {"FRAME_HARNESS_GUEST_MS", "300"},
                              {"FRAME_HARNESS_LAUNCH_TWICE", "1"}});
  EXPECT_EQ(run.status, 0) << run.output;
  // The harness starts a watcher twice for the same thread; the second is refused with this
  // message, and the guest's exit is reported only once.
  EXPECT_THAT(run.output, HasSubstr("guest-exit watcher is already running"));
  EXPECT_EQ(std::count(run.hooks.begin(), run.hooks.end(), "OnGuestThreadExit"), 1) << run.output;
}

TEST(FrameLifecycle, ClosingTheWindowWhileTheGuestRunsExitsWithZeroAtOnce) {
  // The guest never ends, so only the quit request pushed after 300 ms closes the program.
  RunResult run = RunHarness({{"FRAME_HARNESS_RUNTIME", "ok"},
                              {"FRAME_HARNESS_GUEST_MS", "-1"},
                              {"FRAME_HARNESS_CLOSE_MS", "300"}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Window closing, shutting down..."));
  EXPECT_THAT(run.output, HasSubstr("Title terminated; hard-exiting process."));
  // The hard exit ends the process before the teardown hooks can run.
  EXPECT_THAT(run.hooks, Not(::testing::Contains("OnShutdown")));
  EXPECT_THAT(run.hooks, Not(::testing::Contains("OnDestroy")));
}

TEST(FrameLifecycle, DeferredPathsKeepTheWindowOpenUntilItIsClosed) {
  // With no resume time the deferred start-up never resumes, so the runtime is never built; the
  // quit after 500 ms ends the run with 0.
  RunResult run = RunHarness({{"FRAME_HARNESS_FINALIZE", "defer"}, {"FRAME_HARNESS_CLOSE_MS", "500"}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.hooks, Not(::testing::Contains("ConstructRuntime")));
  EXPECT_THAT(run.output, HasSubstr("Window closing, shutting down..."));
}

TEST(FrameLifecycle, ResumeWhoseConstructionFailsQuitsTheLoopWithOne) {
  // The failure comes from the resume function inside the loop; it is still a failed start.
  RunResult run = RunHarness({{"FRAME_HARNESS_FINALIZE", "defer"}, {"FRAME_HARNESS_RESUME_MS", "200"}});
  // FRAME_HARNESS_RUNTIME is unset, so the resumed ConstructRuntime goes to the base class and
  // fails for lack of a game data root.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("--game_data_root was not provided."));
  EXPECT_THAT(run.hooks, ::testing::Contains("OnDestroy"));
}

TEST(FrameLifecycle, ALaunchWithoutAGuestMainThreadEndsWithOne) {
  // With FRAME_HARNESS_GUEST_MS unset, the harness calls the frame's own LaunchModule, and
  // ConstructRuntime returned true without building a runtime for it to launch.
  RunResult run = RunHarness({{"FRAME_HARNESS_RUNTIME", "ok"}});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Failed to launch module"));
  EXPECT_THAT(run.hooks, ::testing::Contains("OnDestroy"));
}

// A size no window can have (SDL makes none past 16384 pixels) is fitted to the display (the dummy
// driver's 1024 x 768) like any size larger than it: the window opens and the start goes on, where it
// once ended with "The window could not be opened".
TEST(FrameLifecycle, AWindowSizeNoWindowCanHaveIsFittedAndTheStartGoesOn) {
  // The 100 ms guest lets the run end on its own once the window is open.
  RunResult run = RunHarness({{"FRAME_HARNESS_RUNTIME", "ok"}, {"FRAME_HARNESS_GUEST_MS", "100"}},
                             {"--window_width=100000", "--window_height=100000"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("The window could not be opened")));
  EXPECT_THAT(run.output, HasSubstr("NATIVE WINDOW: 100000x100000 is larger than the display (room for 1024x768): "
                                    "the window is 768x768"));
  EXPECT_THAT(run.hooks, ::testing::Contains("ConstructRuntime"));
  EXPECT_THAT(run.hooks, ::testing::Contains("OnDestroy"));
}

TEST(FrameLifecycle, ResumedStartUpLaunchesTheModule) {
  // The start-up resumes after 200 ms; then the stub runtime and a 100 ms guest carry it through
  // to an orderly end.
  RunResult run = RunHarness({{"FRAME_HARNESS_FINALIZE", "defer"},
                              {"FRAME_HARNESS_RESUME_MS", "200"},
                              {"FRAME_HARNESS_RUNTIME", "ok"},
                              {"FRAME_HARNESS_GUEST_MS", "100"}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.hooks, ::testing::Contains("OnGuestThreadExit"));
  EXPECT_THAT(run.output, HasSubstr("Execution complete"));
}

TEST(FrameLifecycle, WindowTitleCarriesTheBuildBanner) {
  // OnFinalizePaths prints the window title, so the banner is checked with no runtime needed.
  RunResult run = RunHarness({});
  EXPECT_THAT(run.output, HasSubstr("TITLE frame_harness [rexglue-v0.10.0.24-dev.gbd833a2-Release]\n"));
}

TEST(FrameLifecycle, ApplicationWithoutDeclaredNamesGetsNoPositionalOptions) {
  // Two bare arguments are passed, but the harness declares no positional names, so none are kept;
  // the flag between them is not counted either.
  RunResult run = RunHarness({}, {"first", "--log_level=info", "second"});
  EXPECT_THAT(run.output, HasSubstr("POSITIONAL 0\n"));
}

TEST(FrameLifecycle, ProgramWithoutUsableGameDataEndsWithOne) {
  // The real program rather than the harness, given a game data folder that does not exist.
  RunResult run = RunProgram(ZQ6_PATH, {}, {"--game_data_root=/nonexistent/zq6-game-data"});
  EXPECT_EQ(run.status, 1) << run.output;
}

}  // namespace
