#include "launcher/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "launcher/launcher_app.h"
#include "os/zq6os.h"
#include "rt/flags.h"

namespace {

// Mapper-only mode: flag guitar_mapper, or "--guitar-mapper" anywhere on the command line.
bool MapperOnly() {
  return FLAGS_guitar_mapper_storage_().get() || zq6os::CommandLine().find("--guitar-mapper") != std::string::npos;
}

const char* TaskTitle(Task::Kind kind) {
  switch (kind) {
    case Task::Kind::Build:
      return "Building the game";
    case Task::Kind::Rebuild:
      return "Rebuilding the game";
    case Task::Kind::Update:
      return "Updating Velmora";
    default:
      return "Saving a problem report";
  }
}

}  // namespace

LauncherApp::LauncherApp(rex::ui::WindowedAppContext& context) : WindowedApp(context, "zq6-launcher") {}

LauncherApp::~LauncherApp() = default;

// The launcher's screens are not part of this build: it says so and ends the program.
bool LauncherApp::OnInitialize() {
  std::fputs("LAUNCHER: the launcher is not available in this build; start the game without --launcher\n", stderr);
  return false;
}

void LauncherApp::StartTask(Task::Kind kind, std::vector<std::string> args) {
  std::unique_ptr<Task> previous = std::exchange(task, std::make_unique<Task>(kind, std::move(args)));
  previous.reset();
  task_title = TaskTitle(kind);
  screen.exchange(2);
}

void LauncherApp::Play() {
  std::vector<std::string> args = {"launch"};
  if (const char* extra = std::getenv("ZQ6_LAUNCHER_GAME_ARGS")) {
    for (std::string& word : SplitWords(extra)) args.push_back(std::move(word));
  }
  std::unique_ptr<Task> previous = std::exchange(play_task, std::make_unique<Task>(Task::Kind::Play, args));
  previous.reset();
  play_start = std::chrono::steady_clock::now();
  screen.exchange(4);
  flash = 1.0f;
}

bool Zq6LauncherRequested() {
  if (MapperOnly()) return true;
  const char* requested = std::getenv("ZQ6_LAUNCHER");
  if (requested && *requested && std::string(requested) != "0") return true;
  return FLAGS_launcher_storage_().get();
}

std::unique_ptr<rex::ui::WindowedApp> Zq6CreateLauncherApp(rex::ui::WindowedAppContext& context) {
  return std::make_unique<LauncherApp>(context);
}
