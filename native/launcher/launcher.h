// The launcher: a second application of the program that runs instead of the game.
#pragma once

#include <memory>

namespace rex::ui {
class WindowedApp;
class WindowedAppContext;
}  // namespace rex::ui

// True when the launcher runs instead of the game: mapper-only mode, ZQ6_LAUNCHER set to a non-empty
// text other than "0", or flag launcher.
bool Zq6LauncherRequested();

// The launcher application, named "zq6-launcher".
std::unique_ptr<rex::ui::WindowedApp> Zq6CreateLauncherApp(rex::ui::WindowedAppContext& context);
