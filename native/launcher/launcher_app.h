// The launcher application: runs instead of the game, in a window of its own, and drives the outside
// installer. Every member the launcher's parts share lives here, in one place.
//
// Threads: the UI thread runs every screen, window event and file write; the render thread paces the
// frames and presents; each installer task has its reader thread. Only `screen`, `closing`, `focused`,
// the tasks' flags and `pending_path` (under `pick_mutex`) cross threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL_gamepad.h>
#include <SDL3/SDL_init.h>
#include <SDL3/SDL_joystick.h>
#include <rex/ui/imgui_dialog.h>
#include <rex/ui/imgui_drawer.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/window.h>
#include <rex/ui/window_listener.h>

#include "launcher/install_record.h"
#include "launcher/settings.h"
#include "launcher/task.h"
#include "os/windowed_app.h"
#include "platform/guitar_map.h"

namespace zq6render {
class Renderer;
}

class LauncherDialog;

class LauncherApp : public rex::ui::WindowedApp, public rex::ui::WindowListener {
 public:
  explicit LauncherApp(rex::ui::WindowedAppContext& context);
  ~LauncherApp() override;

  bool OnInitialize() override;
  void OnDestroy() override;

  void OnClosing(rex::ui::UIEvent& e) override;
  void OnResize(rex::ui::UISetupEvent& e) override;
  void OnGotFocus(rex::ui::UISetupEvent& e) override;
  void OnLostFocus(rex::ui::UISetupEvent& e) override;
  void OnFileDrop(rex::ui::FileDropEvent& e) override;

  // Body of the render thread: posts one UI tick, waits for it (at most 250 ms), presents, and sleeps
  // to the next frame of an absolute schedule that restarts from now after a late frame.
  void RenderLoop();
  // Ends the render thread, waits for it, and has the renderer let go of the window (its last presents
  // finished, its swapchain and surface destroyed). Every path that destroys the window calls it first:
  // a present that reached the X server after the window would end the program with an X error.
  void StopPresenting();

  // One frame of the launcher (UI thread, inside an ImGui frame).
  void Draw(ImGuiIO& io);
  // The controller part of the frame: gamepads and mapped guitars into ImGui's navigation keys.
  void PollGamepads(ImGuiIO& io);

  void DrawHome();
  void DrawSetup();
  // The platform choosers for the game copy; the answer arrives through OnPicked, on any thread.
  void PickFolder();
  void PickFile();
  // The choosers' callback: `userdata` is the launcher's pick gate (so an answer that comes after the
  // launcher closed is dropped). A null list is a failure, an empty one a cancel.
  static void OnPicked(void* userdata, const char* const* filelist, int filter);
  // A segmented choice; the index pressed in this frame, else `selected`.
  int Segments(const char* id, const char* const* labels, int count, int selected);
  void DrawTask();
  void DrawSettings();
  void DrawPlaying();
  void DrawMapper();

  // The guitar-map file into `maps` (and the mapped guitars' joysticks closed for reopening).
  void MapperLoad();
  // The saved map of a joystick, or null; valid until the next MapperLoad.
  const zq6plat::GuitarMap* MapFor(SDL_JoystickID id);
  // Opens a joystick in the mapper; false (with the reason in mapper_message) when it cannot be opened.
  bool MapperOpen(SDL_JoystickID id);
  // Closes the mapper's joystick and drops its unsaved work.
  void MapperClose();
  void DrawMapperList();
  void DrawMapperDevice();
  // The thirteen live rows: how the game reads each control through the working map now.
  void DrawMapperRows(const zq6plat::RawJoystick& cur);

  // Learning the working map control by control (UI thread). A run starts at `step`; `single` learns
  // that output only.
  void MapperLearn(int step, bool single);
  void MapperStartStep(int step);
  // Ends a single run, starts the next step, or ends a full run after the last one (saving by itself
  // under ZQ6_TEST_MAPPER).
  void MapperNextStep();
  void MapperSkip();
  void MapperStop();
  // The learning part of a frame of the device view, from this frame's reading.
  void MapperLearnFrame(const zq6plat::RawJoystick& cur);
  void MapperDetect(const zq6plat::RawJoystick& cur, std::chrono::steady_clock::time_point now);
  void MapperMeasure(const zq6plat::RawJoystick& cur, std::chrono::steady_clock::time_point now);
  // Takes `source` for the step being learned, with `suffix` after its message, and moves on.
  void MapperStore(const zq6plat::MapSource& source, const std::string& suffix);
  // Writes the working map in place of the device's entry (moved to the end of the file); Remove drops
  // the entry. Both refuse to replace a file whose maps could not be read.
  void MapperSave();
  void MapperRemove();
  bool MapFileWritable() const;
  bool SaveMaps(const std::vector<zq6plat::GuitarMap>& list) const;
  std::chrono::steady_clock::time_point MapperNow() const;
  // The scripted run: ZQ6_TEST_MAPPER and ZQ6_TEST_MAPPER_ONLY, read on the screen's first frame.
  void MapperReadTestSwitches();
  void MapperTestOpen(SDL_JoystickID id, const char* name);

  // Replaces the main task: the new child starts first, then the old task is dropped (a running
  // installer is stopped); shows the task progress screen.
  void StartTask(Task::Kind kind, std::vector<std::string> args);
  // Starts the game through the installer's "launch" with the words of ZQ6_LAUNCHER_GAME_ARGS; a game
  // started before keeps running. Shows the playing screen.
  void Play();

  float scale = 1.0f;
  std::unique_ptr<rex::ui::Window> window;
  std::unique_ptr<rex::ui::ImmediateDrawer> overlay_drawer;
  std::unique_ptr<rex::ui::ImGuiDrawer> imgui_drawer;
  std::unique_ptr<LauncherDialog> dialog;
  // Owned process-wide once adopted; held only until the presents stop (StopPresenting), after which the
  // process may destroy it.
  zq6render::Renderer* renderer = nullptr;
  std::thread render_thread;
  std::mutex tick_mutex;
  std::condition_variable tick_cv;
  bool tick_done = false;
  std::atomic<bool> closing{false};
  std::atomic<bool> focused{true};
  std::map<SDL_JoystickID, SDL_Gamepad*> gamepads;
  std::map<SDL_JoystickID, SDL_Joystick*> guitar_joysticks;

  // Guitar mapping.
  std::string map_path;
  std::vector<zq6plat::GuitarMap> maps;
  bool maps_loaded = false;
  SDL_JoystickID mapper_id = 0;  // 0: no device open (SDL never hands out id 0)
  SDL_Joystick* mapper_joystick = nullptr;
  zq6plat::GuitarMap mapper_map;
  bool mapper_dirty = false;
  bool learn_single = false;
  uint32_t learned_mask = 0;
  int32_t learn_step = -1;
  zq6plat::RawJoystick learn_baseline{};
  bool capturing = false;
  zq6plat::AxisCapture capture;
  std::chrono::steady_clock::time_point capture_deadline{};
  std::chrono::steady_clock::time_point step_started{};
  std::string mapper_message;
  std::set<std::string> mapper_seen;
  zq6plat::MapFileState map_state = zq6plat::MapFileState::kAbsent;  // of the last MapperLoad
  // The learning clock; tests set it to step through settle, rest and quiet times (null: steady clock).
  std::function<std::chrono::steady_clock::time_point()> mapper_clock;
  bool mapper_test_read = false;
  std::optional<std::string> test_device;  // ZQ6_TEST_MAPPER: part of the name of the device to learn
  std::optional<std::string> test_only;    // ZQ6_TEST_MAPPER_ONLY: the key of the one output to learn
  bool test_started = false;
  bool test_mapper = false;  // short tilt rest

  bool back_pressed = false;
  bool back_held = false;
  std::atomic<int> screen{0};  // 0 home, 1 set-up, 2 task progress, 3 settings, 4 playing, 5 guitar mapping
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point play_start{};
  float flash = 0.0f;
  bool demo = false;
  bool focus_request = true;
  uint32_t pad_bits = 0;
  int last_screen = 0;
  InstallInfo install;
  Settings settings;
  std::mutex pick_mutex;
  std::string pending_path;
  std::string pick_error;
  std::unique_ptr<Task> task;
  std::unique_ptr<Task> update_task;
  std::unique_ptr<Task> play_task;
  std::unique_ptr<Task> report_task;
  std::string task_title;
  bool task_record_read = false;     // the install record was read after `task` ended
  std::vector<std::string> box_lines;  // the task screen's output lines of the last frame
  std::string notice;
  // The notice a refused setting put up (the settings screen shows it too), until a setting is saved.
  std::string settings_refusal;
  std::string new_version;
  // install.installed for the choosers' thread: written with every new install record.
  std::atomic<bool> installed_now{false};

 private:
  struct PickGate {
    explicit PickGate(LauncherApp* owner) : app(owner) {}
    std::mutex mutex;
    LauncherApp* app;  // null once the launcher is gone
  };
  std::shared_ptr<PickGate> pick_gate_ = std::make_shared<PickGate>(this);

  // Alive while the launcher is: jobs posted from detached threads check it before they touch the app.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// The one ImGui dialog: draws the launcher once per ImGui frame.
class LauncherDialog : public rex::ui::ImGuiDialog {
 public:
  LauncherDialog(rex::ui::ImGuiDrawer* drawer, LauncherApp* app) : ImGuiDialog(drawer), app_(app) {}
  void OnDraw(ImGuiIO& io) override { app_->Draw(io); }

 private:
  LauncherApp* app_;
};

// Pure decisions of the shell, apart for tests.
namespace launcher {

struct FirstScreen {
  int screen = 0;
  bool demo = false;
};
// The first screen from the install state, ZQ6_LAUNCHER_SCREEN (null: unset) and mapper-only mode.
FirstScreen ChooseFirstScreen(bool installed, const char* screen_env, bool mapper_only);
// Nanoseconds between frames on a screen, with or without focus.
int64_t FramePeriodNs(int screen, bool focused);
// Seconds before the automatic Play of ZQ6_TEST_LAUNCHER_PLAY (null or empty: -1, none).
int AutoPlaySeconds(const char* value);
// What the task progress screen shows of a task in one frame.
struct TaskView {
  std::string title;
  float progress = 0;
  std::string status;
  int seconds = 0;
  bool finished = false;
  bool succeeded = false;
  std::vector<std::string> lines;  // at most five, oldest first
};
// The view of `task` (null: none), with the demo content when there is no task and `demo` is set.
TaskView ViewOf(Task* task, bool demo, const std::string& title, std::chrono::steady_clock::time_point now);
// The stage row (0-4) the status selects; 5 once the task succeeded.
int CurrentStage(const std::string& status, bool succeeded);
// The label of stage row k.
std::string StageLabel(int k, int current, const std::string& status);
// The percentage shown for a progress of 0..1.
int Percent(float progress);
// The right end of quarter i (0-3) of a bar W wide filled to `progress`; at most its left end when the
// quarter is empty.
float QuarterEnd(int i, float width, float progress);
// An output line as the box shows it: 71 bytes or more are cut to 67 and "...".
std::string BoxLine(const std::string& line);
// "m:ss", minutes unbounded.
std::string MinutesSeconds(int seconds);
// The selected index of a settings row from the stored value.
int ResolutionIndex(const std::string& value);
int MsaaIndex(const std::string& value);
int StartIndex(const std::string& value);

// The version offered by the installer's update line ("Velmora X is available ..."), or "" when the line
// lacks either marker or the text between them is empty.
std::string UpdateVersion(const std::string& line);

}  // namespace launcher

// Mapper-only mode: decided on the first call and kept for the life of the process.
bool MapperOnly();
