#include "launcher/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rt/flags.h"
#include "app/windowed_app.h"
#include "os/zq6os.h"

namespace {

// The launcher's screens are not part of this build: it says so and ends the program.
class LauncherApp final : public rex::ui::WindowedApp {
 public:
  explicit LauncherApp(rex::ui::WindowedAppContext& context) : WindowedApp(context, "zq6-launcher") {}

  bool OnInitialize() override {
    std::fputs("LAUNCHER: the launcher is not available in this build; start the game without --launcher\n", stderr);
    return false;
  }
};

// Mapper-only mode: flag guitar_mapper, or "--guitar-mapper" anywhere on the command line.
bool MapperOnly() {
  return FLAGS_guitar_mapper_storage_().get() || zq6os::CommandLine().find("--guitar-mapper") != std::string::npos;
}

}  // namespace

bool Zq6LauncherRequested() {
  if (MapperOnly()) return true;
  const char* requested = std::getenv("ZQ6_LAUNCHER");
  if (requested && *requested && std::string(requested) != "0") return true;
  return FLAGS_launcher_storage_().get();
}

std::unique_ptr<rex::ui::WindowedApp> Zq6CreateLauncherApp(rex::ui::WindowedAppContext& context) {
  return std::make_unique<LauncherApp>(context);
}
