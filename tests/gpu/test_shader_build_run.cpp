// The first-start build over the stand-in pipeline (python3, glslangValidator): the pack it makes, how
// each kind of failure ends, the marker, and the child's view of its start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <imgui_internal.h>
#include <rex/cvar.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/presenter.h>

#include "gpu/shader_bootstrap.h"
#include "support/read_file.h"
#include "support/recording_drawer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sb = zq6gfx::shader_build;
using ::testing::HasSubstr;
using ::testing::Not;

// Skips when python3 is not on PATH. XDG_DATA_HOME puts the work folder and the marker inside the
// temporary folder. The work folder is created beforehand, as planning would leave it.
class BuildRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sb::FindPython().empty()) GTEST_SKIP() << "no python3 on PATH";
    env_.Set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.Set("ZQ6PIPELINE_MODE", std::nullopt);
    fs::create_directories(work());
  }

  fs::path work() const { return dir_.path() / "data" / "zq6" / "shader_build"; }
  fs::path pack() const { return dir_.path() / "pack"; }
  fs::path marker() const { return dir_.path() / "data" / "zq6" / "shader_build_failed"; }

  // The same argument shape as a plan's, but with the build's tools and demo game folders. The
  // stage list can be shortened to provoke a particular ending.
  std::vector<std::string> Args(const char* stages = "extract,xex,recompile,cache") const {
    return {"python3", "-u", std::string(ZQ6_TOOLS_DIR) + "/shader_pipeline.py", "--gen-dir",
            std::string(DEMO_GAME_DIR) + "/gen", "--out", work().string(), "--stages", stages, "--no-build"};
  }

  // Runs the build to its end in this thread, in the given test modes; the host's output.
  std::string Run(const char* modes, std::vector<std::string> args) {
    // A null modes value unsets ZQ6PIPELINE_MODE; the previous value comes back when Run returns.
    zq6test::ScopedEnv mode("ZQ6PIPELINE_MODE", modes ? std::optional<std::string>(modes) : std::nullopt);
    // Sets the state and start time as a planned build would have them. RunBuild returns only when
    // the pipeline has ended, so the captured stderr holds the whole run.
    build_.state = sb::kRunning;
    build_.start = sb::NowNs();
    ::testing::internal::CaptureStderr();
    sb::RunBuild(build_, std::move(args), work(), pack());
    return ::testing::internal::GetCapturedStderr();
  }

  // Locks the mutex because RunBuild writes message under it.
  std::string Message() {
    std::lock_guard lock(build_.mutex);
    return build_.message;
  }

  zq6test::TempDir dir_{"zq6-build"};
  zq6test::ScopedEnv env_;
  sb::Build build_;
};

TEST_F(BuildRun, TheDemosPackIsMadeAsTheBuildMakesItAndCopiedIntoThePackFolder) {
  const std::string output = Run(nullptr, Args());
  EXPECT_EQ(build_.state.load(), sb::kDone) << output;
  EXPECT_EQ(build_.stage.load(), 4) << output;
  EXPECT_GE(build_.end.load(), build_.start.load());
  // Byte for byte the pack the build made for the demo.
  EXPECT_EQ(zq6test::ReadWhole(pack() / "shaders.pak"),
            zq6test::ReadWhole(fs::path(ZQ6_DEMO_SHADER_PACK_DIR) / "shaders.pak"));
  EXPECT_TRUE(fs::exists(pack() / "index.tsv"));
  EXPECT_FALSE(fs::exists(pack() / "manifest.json"));  // not made, not needed
  for (const auto& entry : fs::directory_iterator(pack())) EXPECT_NE(entry.path().extension(), ".tmp");
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(Zq6ShaderCacheCurrent(pack().string()));
  // Each expected line must be found at or after the previous match, so the stages are proven to
  // print in order.
  size_t at = 0;
  for (const char* line : {"SHADERS: extract\n", "SHADERS:   extract: ", "SHADERS: xex\n", "SHADERS: recompile\n",
                           "SHADERS: cache\n", "SHADERS: shaders.pak made in "}) {
    const size_t found = output.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << output;
    at = found;
  }
  // The run ends with the time taken, printed with one decimal.
  EXPECT_TRUE(std::regex_search(output, std::regex("SHADERS: shaders.pak made in \\d+\\.\\d s\n$"))) << output;
}

// A failure's message is "the shader pipeline failed (<exit status>)", followed by ": <last error
// line>" when one was seen. A signal is shown by number and name instead of a status. The same
// text, plus a newline, goes to stderr and to the marker.
TEST_F(BuildRun, EachFailureGivesItsMessageAndWritesTheMarker) {
  struct Case {
    const char* name;
    const char* modes;
    const char* stages;
    std::string message;
  };
  const std::string killed = "the shader pipeline failed (killed by signal 9 SIGKILL)";
  const Case cases[] = {
      {"an ERROR line and status 3", "fail", "extract",
       "the shader pipeline failed (3): ERROR: the test mode 'fail' of ZQ6PIPELINE_MODE"},
      {"status 0 without a pack", "nopak", "extract", "the shader pipeline failed (0)"},
      {"killed by a signal", "kill", "extract", killed},
      {"an unknown stage, then no pack", "unknown-stage", "xex", "the shader pipeline failed (0)"},
      {"a stage refused", nullptr, "cache",
       "the shader pipeline failed (1): ERROR: stage cache needs recompile before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // build_ is shared between cases, so the stage is reset for the xex check below.
    build_.stage = -1;
    fs::create_directories(work());
    const std::string output = Run(c.modes, Args(c.stages));
    EXPECT_EQ(build_.state.load(), sb::kFailed) << output;
    EXPECT_EQ(Message(), c.message);
    EXPECT_THAT(output, HasSubstr("SHADERS: " + c.message + "\n"));
    EXPECT_EQ(zq6test::ReadWhole(marker()), c.message + "\n");
    EXPECT_TRUE(fs::exists(work()));  // kept for a look at what went wrong
    EXPECT_FALSE(fs::exists(pack() / "shaders.pak"));
    // The unknown-stage mode prints "mystery" before xex, and the unknown name leaves the stage at
    // xex's index 1.
    if (std::strcmp(c.stages, "xex") == 0) {
      EXPECT_THAT(output, HasSubstr("SHADERS: mystery\nSHADERS: xex\n"));
      EXPECT_EQ(build_.stage.load(), 1);
    }
  }
}

// The failed run leaves the marker, and PlanBuild refuses on it before looking at the tools or the
// game.
TEST_F(BuildRun, AMarkerStopsTheNextPlan) {
  Run("fail", Args("extract"));
  ASSERT_EQ(build_.state.load(), sb::kFailed);
  zq6test::ScopedEnv env("ZQ6_NATIVE_TOOLS", ZQ6_TOOLS_DIR);
  env.Set("ZQ6_SHADER_AUTOBUILD", std::nullopt);
  const std::string saved = rex::cvar::GetFlagByName("game_data_root");
  rex::cvar::SetFlagByName("game_data_root", DEMO_GAME_DIR);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sb::PlanBuild(pack().string()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SHADERS: the last attempt to make shaders.pak failed (" + marker().string() +
                " exists): the compatibility renderer is used\n");
  // Once the user deletes it, the next start plans again.
  fs::remove(marker());
  ::testing::internal::CaptureStderr();
  // With the marker removed, the same machine plans again.
  EXPECT_TRUE(sb::PlanBuild(pack().string()));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("SHADERS: no shaders.pak: making it"));
  rex::cvar::SetFlagByName("game_data_root", saved);
}

// A pipeline that cannot be executed fails with strerror of ENOENT and writes the marker like any
// other failure.
TEST_F(BuildRun, APipelineThatCannotStartFails) {
  const std::string output = Run(nullptr, {(dir_.path() / "no-python").string(), "-u", "x.py"});
  EXPECT_EQ(build_.state.load(), sb::kFailed);
  EXPECT_EQ(Message(), std::string("cannot start the shader pipeline: ") + std::strerror(ENOENT));
  EXPECT_EQ(zq6test::ReadWhole(marker()), Message() + "\n");
}

// A line of a mebibyte without a break reaches the output in bounded pieces.
TEST_F(BuildRun, AVeryLongLineIsPrintedInPieces) {
  // The longline mode writes 1 MiB of x without a break. The loop counts the printed pieces and
  // their x's, and finds the longest printed line.
  const std::string output = Run("longline,nopak", Args("extract"));
  size_t pieces = 0, longest = 0, xs = 0;
  for (size_t at = 0; at < output.size();) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    if (line.starts_with("SHADERS:   x")) {
      ++pieces;
      xs += line.size() - std::strlen("SHADERS:   ");
    }
    longest = std::max(longest, line.size());
    // The last line may have no newline; at then jumps to the end to stop the loop.
    at = end == std::string::npos ? output.size() : end + 1;
  }
  // No byte is lost: the pieces add up to exactly 1 MiB of x's. Each stays within kMaxLine plus
  // room for the prefix.
  EXPECT_EQ(xs, size_t(1) << 20);
  EXPECT_EQ(pieces, 16u);
  EXPECT_LE(longest, sb::LineSplitter::kMaxLine + 16);
  EXPECT_EQ(Message(), "the shader pipeline failed (0)");
}

// The pipeline leads a process group of its own, knows the host's process and runs without the host's
// preloads and library path.
TEST_F(BuildRun, TheChildsView) {
  // A non-empty LD_LIBRARY_PATH in the host must not reach the child, which reports "-" for both
  // variables.
  zq6test::ScopedEnv env("LD_LIBRARY_PATH", "/nonexistent-zq6-libs");
  env.Set("LD_PRELOAD", "");
  const std::string output = Run("report,nopak", Args("extract"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m,
                                std::regex("SHADERS:   VIEW parent=(\\S+) pid=(\\d+) pgid=(\\d+) LD_PRELOAD=(\\S+) "
                                           "LD_LIBRARY_PATH=(\\S+)\n")))
      << output;
  // The reported parent is this process. A pid equal to its pgid means the child leads a group,
  // and that group differs from the test's own.
  EXPECT_EQ(m[1].str(), std::to_string(getpid()));
  EXPECT_EQ(m[2].str(), m[3].str());
  EXPECT_NE(m[3].str(), std::to_string(getpgrp()));
  EXPECT_EQ(m[4].str(), "-");
  EXPECT_EQ(m[5].str(), "-");
}

// As in the game: the build on a thread of its own, the window drawn on this one meanwhile.
TEST_F(BuildRun, TheWindowFollowsABuildOnItsOwnThread) {
  // Two threads share one Build: RunBuild writes it while this thread draws and reads it. state is
  // read through its atomic load.
  zq6test::RecordingDrawer immediate;
  rex::ui::ImGuiDrawer drawer(nullptr, 0);
  drawer.SetImmediateDrawer(&immediate);
  new sb::ShaderBuildDialog(&drawer, build_, sb::FailureMarker());
  zq6test::ScopedEnv mode("ZQ6PIPELINE_MODE", "slow=0.5");
  build_.state = sb::kRunning;
  build_.start = sb::NowNs();
  ::testing::internal::CaptureStderr();
  // std::ref makes the thread run on build_ itself rather than on a copy.
  std::thread worker(sb::RunBuild, std::ref(build_), Args("xex"), work(), pack());
  bool saw_stage = false;
  int frames = 0;
  while (build_.state.load() == sb::kRunning) {
    rex::ui::AppUIDrawContext context(1280, 720);
    drawer.Draw(context);
    ++frames;
    // slow=0.5 keeps the pipeline running long enough for a frame to show the xex label.
    saw_stage = saw_stage || std::string(sb::Progress(build_, sb::NowNs()).label) == sb::kStages[1].label;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(saw_stage) << output;
  // With a 5 ms sleep per frame, more than 10 frames means the window was drawn throughout the
  // run.
  EXPECT_GT(frames, 10);
  EXPECT_EQ(build_.state.load(), sb::kFailed);  // a single stage makes no pack
  EXPECT_EQ(Message(), "the shader pipeline failed (0)");
  // Frames after the join must keep the failed build's window registered.
  for (int i = 0; i < 3; ++i) {
    rex::ui::AppUIDrawContext context(1280, 720);
    drawer.Draw(context);
  }
  EXPECT_TRUE(drawer.HasDialogs());  // a failure's window stays
}

}  // namespace
