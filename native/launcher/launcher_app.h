// The launcher application: runs instead of the game and drives the outside installer. Every member the
// launcher's parts share lives here, in one place.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <rex/ui/window_listener.h>

#include "app/windowed_app.h"
#include "launcher/install_record.h"
#include "launcher/settings.h"
#include "launcher/task.h"

class LauncherApp : public rex::ui::WindowedApp, public rex::ui::WindowListener {
 public:
  explicit LauncherApp(rex::ui::WindowedAppContext& context);
  ~LauncherApp() override;

  bool OnInitialize() override;

  // Replaces the main task: the new child starts first, then the old task is dropped (a running
  // installer is stopped); shows the task progress screen.
  void StartTask(Task::Kind kind, std::vector<std::string> args);
  // Starts the game through the installer's "launch" with the words of ZQ6_LAUNCHER_GAME_ARGS; a game
  // started before keeps running. Shows the playing screen.
  void Play();

  std::atomic<int> screen{0};  // 0 home, 1 set-up, 2 task progress, 3 settings, 4 playing, 5 guitar mapping
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point play_start{};
  float flash = 0.0f;
  InstallInfo install;
  Settings settings;
  std::unique_ptr<Task> task;
  std::unique_ptr<Task> update_task;
  std::unique_ptr<Task> play_task;
  std::unique_ptr<Task> report_task;
  std::string task_title;
};
