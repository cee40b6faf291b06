// Whole runs of zq6 for the window tests: each test has a home folder of its own, so that no shaders.pak
// or settings of the machine count, and an X display of its own (Xvfb), so that the game's window
// neither takes the keyboard focus from other tests nor loses it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "os/process.h"
#include "support/child_run.h"
#include "support/own_display.h"
#include "support/pixels.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace game_test {

using Env = std::vector<std::pair<std::string, std::string>>;

// The argument that points zq6 at the demo game's data folder.
inline std::string DemoRoot() { return std::string("--game_data_root=") + DEMO_GAME_DIR; }

// The argument that gives zq6 the demo's shader pack, which the native GPU needs.
inline std::string PackArg() { return std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"; }

// The draws scene's clear colour (ZQ6_DEMO_SCENE=draws): what its empty cells show.
inline constexpr zq6test::Pixels::Rgb kDrawsClear{64, 64, 64};

// The line zq6 prints once the input system's native reader thread runs: the runs attach their virtual
// pads after it.
inline constexpr const char* kNativeReaderRunning = "INPUT native reader: dedicated SDL3 thread running";

using zq6test::ExpectInOrder;

// The demo program ran to its end and every check it makes of the host held.
inline void ExpectDemoPassed(const std::string& output) {
  EXPECT_THAT(output, ::testing::HasSubstr("demo: done"));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("demo check failed")));
}

// The first GPU report with the renderer's statistics ("GPU T+<n>s render: ...", up to the next report)
// after the demo's end; "" when none came. Runs that read it hold the game past the scene's end for longer
// than a report period (ZQ6_DEMO_RUN_SECONDS), since on a loaded machine the scene may still be running
// at any given report.
inline std::string RenderReportAfterDone(const std::string& output) {
  size_t at = output.find("demo: done");
  if (at == std::string::npos) return {};
  for (at = output.find("GPU T+", at); at != std::string::npos; at = output.find("GPU T+", at + 1)) {
    const size_t render = output.find("s render: ", at);
    if (render != std::string::npos && output.find_first_not_of("0123456789", at + 6) == render) break;
  }
  if (at == std::string::npos) return {};
  return output.substr(at, output.find("\nGPU T+", at + 1) - at);
}

// A report file that its writer fills in one go (open, write, close) is whole: it ends with the JSON
// object's closing brace. A run that ends its hold for a report waits for this too.
inline bool WholeJson(const std::filesystem::path& file) {
  const std::string text = zq6test::ReadWhole(file);
  const size_t last = text.find_last_not_of(" \n");
  return last != std::string::npos && text[last] == '}';
}

class Zq6Run : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.Start()); }
  void TearDown() override { display_.Stop(); }

  const std::filesystem::path& home() const { return home_.path(); }

  // Runs zq6 with args to its end (a run still going after `deadline_` is ended and fails the test); while it
  // runs, watch sees the output so far and may act once (it returns true when done). The user data
  // folder lies in the home folder (unless the test names another HOME), with no shader pack: the GPU
  // falls back unless a test names one (or asks for the first-start build with ZQ6_SHADER_AUTOBUILD). The
  // working directory is the test's, or `working_dir_` when set.
  zq6test::ChildRun RunZq6(Env env, std::vector<std::string> args,
                           std::function<bool(const std::string&)> watch = nullptr) {
    zq6os::SpawnOptions options;
    // The limit is set by a shell that then becomes zq6, so that it holds for zq6 alone.
    if (address_space_kib_ > 0) {
      options.argv = {"sh", "-c", "ulimit -v \"$0\" && exec \"$@\"", std::to_string(address_space_kib_)};
    }
    if (!working_dir_.empty()) options.argv.insert(options.argv.end(), {"env", "-C", working_dir_.string()});
    options.argv.push_back(program_.empty() ? std::string(ZQ6_PATH) : program_.string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    const auto named = [&env](const char* name) {
      return std::any_of(env.begin(), env.end(), [name](const auto& kv) { return kv.first == name; });
    };
    if (!named("HOME")) env.emplace_back("HOME", home().string());
    env.emplace_back("XDG_DATA_HOME", (home() / "data").string());
    // No sound hardware: SDL's dummy driver unless the test names one (the disk driver, to read back).
    if (!named("SDL_AUDIODRIVER")) env.emplace_back("SDL_AUDIODRIVER", "dummy");
    // The build folder holds the shader tools, so a run without a pack would make one at first start:
    // only the tests of that start ask for it.
    if (!named("ZQ6_SHADER_AUTOBUILD")) env.emplace_back("ZQ6_SHADER_AUTOBUILD", "0");
    std::filesystem::remove(run_end());
    env.emplace_back("ZQ6_DEMO_RUN_UNTIL", run_end().string());
    env.emplace_back("DISPLAY", display_.name());
    options.env = std::move(env);
    return zq6test::RunChild(options, deadline_, std::move(watch));
  }

  // Ends the demo's frames and its ZQ6_DEMO_RUN_SECONDS hold in the current run (from a watch, once the
  // test saw what it ran them for): the game then ends along its orderly path.
  void EndTheRun() { std::ofstream{run_end()}; }
  // A watch that ends the run once `ready` holds for the output so far.
  std::function<bool(const std::string&)> EndTheRunWhen(std::function<bool(const std::string&)> ready) {
    return [this, ready = std::move(ready)](const std::string& output) {
      if (!ready(output)) return false;
      EndTheRun();
      return true;
    };
  }
  std::filesystem::path run_end() const { return home() / "end_the_run"; }

  // From now on the runs start a copy of zq6 with its two libraries in a folder of the test's, so that the
  // zq6.toml beside it is the test's own; that folder.
  std::filesystem::path UseACopyOfZq6() {
    const std::filesystem::path folder = home() / "app";
    std::filesystem::create_directories(folder);
    const std::filesystem::path built = std::filesystem::path(ZQ6_PATH).parent_path();
    for (const char* file : {"zq6", "librexruntime.so", "libzq6game.so"}) {
      std::filesystem::copy_file(built / file, folder / file);
    }
    program_ = folder / "zq6";
    return folder;
  }

  zq6test::TempDir home_{"zq6-run"};
  std::filesystem::path working_dir_;
  std::filesystem::path program_;  // the zq6 run: the build's unless set
  uint64_t address_space_kib_ = 0;  // the runs' address-space limit (RLIMIT_AS) in KiB; 0: none
  std::chrono::seconds deadline_{90};
  zq6test::OwnDisplay display_;
};

}  // namespace game_test
