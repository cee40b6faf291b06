// zq6's game application made and run in a child of the test binary, as main does it: the application
// is made once per process and ends it, so the test runs itself again as a child on an X display and in a
// home folder of its own. A driver thread in the child checks the running game and ends the process.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rex/cvar.h>
#include <rex/logging.h>
#include <rex/ui/windowed_app_context.h>

#include "app/rex_app.h"
#include "app/zq6_app.h"
#include "os/windowed_app.h"
#include "support/child_run.h"
#include "support/in_child.h"
#include "support/own_display.h"

namespace game_test {

// What the driver thread runs once the application has started; its result is the child's exit code.
using GameDriver = std::function<int(rex::ui::WindowedAppContext& context, rex::ReXApp& game)>;

// In the child: the command line `flags` (after the program's name), the environment's flags, logging,
// the context and the application, then the message loop on this thread while `drive` runs on its own.
// The driver ends the process: closing the game's window ends it at once, before anything is checked.
inline int RunGameWithDriver(std::vector<std::string> flags, GameDriver drive) {
  flags.insert(flags.begin(), "zq6");
  std::vector<char*> argv;
  for (std::string& word : flags) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::vector<std::string> positional = rex::cvar::Init(int(flags.size()), argv.data());
  rex::cvar::ApplyEnvironment();
  rex::InitLoggingEarly();
  rex::ui::SDLWindowedAppContext context;
  REQUIRE(context.Initialize());
  std::unique_ptr<rex::ui::WindowedApp> app = Zq6App::Create(context);
  auto* game = dynamic_cast<rex::ReXApp*>(app.get());
  REQUIRE(game != nullptr);
  app->SetParsedPositionalOptions(rex::ui::PairPositionalOptions(app->GetPositionalOptions(), positional));
  REQUIRE(app->OnInitialize());
  std::thread([&context, game, drive = std::move(drive)] {
    const int code = drive(context, *game);
    std::fflush(nullptr);
    std::_Exit(code);
  }).detach();
  context.RunMainMessageLoop();
  std::fputs("the message loop ended before the driver\n", stderr);
  return 1;
}

// RunGameWithDriver on the demo game with its shader pack (the native GPU draws), `flags` after those two.
inline int RunDemoWithDriver(std::vector<std::string> flags, GameDriver drive) {
  flags.insert(flags.begin(), {std::string("--game_data_root=") + DEMO_GAME_DIR,
                               std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"});
  return RunGameWithDriver(std::move(flags), std::move(drive));
}

// In the parent: runs the test `test_name` ("Suite.Name") of this binary again with `child_variable`
// set, on `display`, with HOME and the XDG folders under `home`, the demo's game module, the dummy audio
// driver and `env`; at most 150 s.
inline zq6test::ChildRun RunGameChild(const std::string& test_name, const char* child_variable,
                                      const zq6test::OwnDisplay& display, const std::filesystem::path& home,
                                      std::vector<std::pair<std::string, std::string>> env) {
  const std::filesystem::path runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  zq6os::SpawnOptions options;
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test_name};
  options.env = {{child_variable, "1"},
                 {"DISPLAY", display.name()},
                 {"SDL_AUDIODRIVER", "dummy"},
                 {"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"ZQ6_GAME_MODULE", ZQ6_GAME_MODULE_PATH}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.unset_env = {"SDL_VIDEODRIVER"};
  return zq6test::RunChild(options, std::chrono::seconds(150));
}

}  // namespace game_test
