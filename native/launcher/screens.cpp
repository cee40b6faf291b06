// The set-up, task progress, settings and playing screens.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <SDL3/SDL_dialog.h>
#include <SDL3/SDL_video.h>

#include "launcher/launcher_app.h"
#include "launcher/look.h"
#include "os/zq6os.h"
#include "overlay/menu_settings.h"
#include "overlay/native_window.h"

namespace launcher {

namespace {

// One build stage: prefix is matched against the start of the task status, and label is the text
// shown for it.
struct Stage {
  const char* prefix;
  const char* label;
};
constexpr Stage kStages[5] = {{"Looking for the game", "Find default.xex"},
                              {"Checking the game executable", "Check default.xex"},
                              {"Recompiling the game", "Translate PowerPC to C++"},
                              {"Compiling", "Compile the game"},
                              {"Done", "Shortcuts and saves"}};

// rfind starting at 0 can only match at the very start, so this is a prefix test that never scans
// the whole string.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Builds a snapshot of the task for drawing. In demo mode with no task it returns fixed sample
// values; with no task and no demo it carries only the title.
TaskView ViewOf(Task* task, bool demo, const std::string& title, std::chrono::steady_clock::time_point now) {
  TaskView view;
  if (!task && demo) {
    view.title = "Building the game";
    view.progress = 0.62f;
    view.status = "Compiling 58/109";
    view.seconds = 41;
    view.lines = {"$ rexglue codegen zq6_manifest.toml", "spin hints patched in 104 files",
                  "building the game module with 6 parallel jobs",
                  "[57/109] Building CXX object obj/zq6_recomp.55.o"};
    return view;
  }
  view.title = title;
  if (!task) return view;
  view.progress = task->progress;
  view.finished = task->done;
  // A running task's time is measured up to now, and a finished task's time up to its end. The
  // seconds are truncated, not rounded.
  const auto until = view.finished ? task->end : now;
  view.seconds = int(float(double(std::chrono::duration_cast<std::chrono::nanoseconds>(until - task->start).count()) / 1e9));
  // Success needs exit code 0 and no cancellation; a cancelled task reports failure even if it
  // exited 0.
  view.succeeded = view.finished && task->exit_code == 0 && !task->cancelled;
  // status and tail are copied under the task's mutex, so the view holds its own copies.
  std::lock_guard lock(task->mutex);
  view.status = task->status;
  const size_t first = task->tail.size() > 5 ? task->tail.size() - 5 : 0;
  view.lines.assign(task->tail.begin() + long(first), task->tail.end());
  return view;
}

// Every stage whose prefix matches is taken in turn, so the last match wins, and a status that
// matches none stays at stage 0.
int CurrentStage(const std::string& status, bool succeeded) {
  int current = 0;
  for (int k = 0; k < 5; ++k) {
    if (!*kStages[k].prefix || StartsWith(status, kStages[k].prefix)) current = k;
  }
  // For example, "Preparing the build" gives stage 3, and any other "Preparing" status gives stage
  // 2.
  if (StartsWith(status, "Preparing")) current = status.find("build") != std::string::npos ? 3 : 2;
  // Success returns 5, one past the last stage, so every stage then draws as done.
  return succeeded ? 5 : current;
}

// The first 10 characters are "Compiling ", so "Compiling 58/109" becomes "Compile the game
// (58/109)".
std::string StageLabel(int k, int current, const std::string& status) {
  if (k == 3 && current == 3 && StartsWith(status, "Compiling")) {
    return "Compile the game  (" + (status.size() > 10 ? status.substr(10) : std::string()) + ")";
  }
  return kStages[k].label;
}

// Rounds to the nearest percent. For example, 0.625 gives 63, and 0.62 gives 62.
int Percent(float progress) { return int(progress * 100.0f + 0.5f); }

// Returns the right edge of the filled part inside quarter i, clamped to that quarter. For
// example, with width 400 and progress 0.62 (filled to 248), the quarters end at 100, 200, 248 and
// 300; the last equals its start, so it is not drawn.
float QuarterEnd(int i, float width, float progress) {
  const float x0 = float(i) * width / 4;
  const float filled = progress * width;
  return std::max(x0, std::min(float(i + 1) * width / 4, filled));
}

// Lines of 71 or more characters become their first 67 plus "...", which is 70; shorter lines pass
// through unchanged.
std::string BoxLine(const std::string& line) { return line.size() >= 71 ? line.substr(0, 67) + "..." : line; }

// For example, 754 seconds gives "12:34".
std::string MinutesSeconds(int seconds) {
  char text[96];
  std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
  return text;
}

// The indices follow the order of kResValues in DrawSettings; any unknown value falls to 0.
int ResolutionIndex(const std::string& value) {
  if (value == "auto") return 4;
  if (value == "2160p") return 3;
  if (value == "1440p") return 2;
  if (value == "1080p") return 1;
  return 0;
}

// Any value other than "on" or "off" shows as Auto, at index 0.
int MsaaIndex(const std::string& value) { return value == "on" ? 1 : value == "off" ? 2 : 0; }

int StartIndex(const std::string& value) { return value == "menu" ? 1 : 0; }

}  // namespace launcher

namespace {

// The dark fill shared by unlit circles, the bar's track, unselected segments and switches that
// are off.
constexpr ImU32 Plum() { return IM_COL32(0x2A, 0x15, 0x15, 0xFF); }

// A setting of the menu's table that these screens show; a key without the launcher's default there does not
// compile.
consteval const zq6menu::MenuSetting& Shown(std::string_view key) {
  const zq6menu::MenuSetting& setting = zq6menu::MenuSettingOf(key);
  // Throwing inside a consteval function makes the call fail to compile, so each key must exist
  // with a launcher default.
  if (!setting.launcher_default) throw "the launcher does not show this setting";
  return setting;
}
// Each of these is checked at compile time against the menu's table.
constexpr const zq6menu::MenuSetting& kResolution = Shown("render_resolution");
constexpr const zq6menu::MenuSetting& kMsaa = Shown("msaa");
constexpr const zq6menu::MenuSetting& kStartup = Shown("startup_mode");
constexpr const zq6menu::MenuSetting& kFullscreen = Shown("fullscreen");

// A setting's value: its entry when present and not empty, else what the game uses when the file names none.
std::string ValueOf(const Settings& settings, const zq6menu::MenuSetting& setting) {
  const auto it = settings.values.find(setting.key);
  return it != settings.values.end() && !it->second.empty() ? it->second : setting.launcher_default;
}
// The fallback is on only when the launcher default is exactly "true".
bool SwitchOn(const Settings& settings, const zq6menu::MenuSetting& setting) {
  return settings.GetBool(setting.key, std::string_view(setting.launcher_default) == "true");
}
// Written as the menu's Save writes it: text values in double quotes, switches bare. A setting that
// cannot be saved says why in the notice line, as the menu's footer does for its Save; the next setting
// saved takes that notice back.
void Write(LauncherApp& app, const zq6menu::MenuSetting& setting, const std::string& value) {
  std::string why;
  // Whether the value is written quoted follows the menu table's Saved mode for the key.
  if (app.settings.Set(setting.key, value, setting.saved == zq6menu::Saved::kQuoted, &why)) {
    // The notice is cleared only while it still shows this refusal, so any other notice stays.
    if (!app.settings_refusal.empty() && app.notice == app.settings_refusal) app.notice.clear();
    app.settings_refusal.clear();
    return;
  }
  app.notice = app.settings_refusal = "The setting could not be saved: " + why;
}

}  // namespace

// ---- set-up ----

void LauncherApp::DrawSetup() {
  const float s = scale;
  Eyebrow("First start");
  Text(g_fonts[1], kColCream, "Build your game");
  Text(g_fonts[4], kColRose,
       "Velmora ships no part of the game. It translates your own copy of Quorvane II (Xbox 360) into a native "
       "program on this PC.");
  ImGui::Dummy(ImVec2(1, 4 * s));
  std::string path, error;
  {
    std::lock_guard lock(pick_mutex);
    path = pending_path;
    error = pick_error;
  }
  struct SetupStep {
    const char* title;
    std::string detail;
    int state;  // 0 to do, 1 current, 2 done
  };
  const bool has_path = !path.empty();
  // Once a path is picked, the first row shows as done and the build row becomes the current one.
  const SetupStep steps[4] = {
      {"Your game copy",
       has_path ? path
                : "A disc image (.iso), the extracted game folder, or its default.xex. You can drag it onto this "
                  "window.",
       has_path ? 2 : 1},
      {"Graphics driver", "Vulkan works on this PC: this window is drawn with it.", 2},
      {"Build the game", "About 1 to 2 minutes. Nothing is downloaded: the compiler travels with Velmora.",
       has_path ? 1 : 0},
      {"Shaders", "Made at the first start from the game's own files (about 12 s).", 0}};
  ImDrawList* list = ImGui::GetWindowDrawList();
  for (int row = 0; row < 4; ++row) {
    const SetupStep& step = steps[row];
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 c(p.x + 15 * s, p.y + 15 * s);
    // Rows 0 to 2 draw a connector line down toward the next row's circle.
    if (row < 3) list->AddLine(ImVec2(p.x + 15 * s, p.y + 30 * s + 2), ImVec2(p.x + 15 * s, p.y + 86 * s), Plum(), 2 * s);
    // The step number as a one-character string, '1' through '4'.
    const char number[2] = {char('1' + row), 0};
    const ImVec2 number_at(c.x - 5 * s, c.y - 12 * s);
    if (step.state == 2) {
      list->AddCircleFilled(c, 15 * s, Rgb(kColGreen));
      const ImVec2 check[3] = {ImVec2(c.x - 6.5f * s, c.y + 0.5f * s), ImVec2(c.x - 2 * s, c.y + 5 * s),
                               ImVec2(c.x + 7 * s, c.y - 5 * s)};
      list->AddPolyline(check, 3, Rgb(kColInk), ImDrawFlags_None, 3 * s);
    } else if (step.state == 1) {
      Glow(list, c, ImVec2(30 * s, 30 * s), Rgba(kColGold, 89));
      list->AddCircle(c, 15 * s - 1, Rgb(kColGold), 0, 2 * s);
      DrawText(list, g_fonts[3] ? g_fonts[3] : ImGui::GetFont(), kFontSizes[3] * s, number_at, Rgb(kColGold), number);
    } else {
      list->AddCircleFilled(c, 15 * s, Plum());
      DrawText(list, g_fonts[3] ? g_fonts[3] : ImGui::GetFont(), kFontSizes[3] * s, number_at, Rgb(kColSlate), number);
    }
    ImGui::SetCursorScreenPos(ImVec2(p.x + 44 * s, p.y - 2 * s));
    ImGui::BeginGroup();
    TextPlain(g_fonts[3], step.state == 0 ? kColSlate : kColCream, step.title);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 10 * s);
    TextPlain(g_fonts[5], kColRose, step.detail);  // may be the picked path: never a format
    ImGui::EndGroup();
    // The next row starts at least 66 units down, even when the detail text is short.
    const float next_y = std::max(ImGui::GetItemRectMax().y + 10 * s, p.y + 66 * s);
    ImGui::SetCursorScreenPos(ImVec2(p.x, next_y));
  }
  if (focus_request) ImGui::SetKeyboardFocusHere(0);
  if (StyledButton("Choose folder", !has_path)) PickFolder();
  SameLineIfFits("Choose .iso or .xex");
  if (StyledButton("Choose .iso or .xex", false)) PickFile();
  if (has_path) {
    SameLineIfFits("Build now");
    // The picked path is passed to the install task as its argument.
    if (StyledButton("Build now", true)) StartTask(Task::Kind::Build, {"install", path});
  }
  if (!error.empty()) TextPlain(g_fonts[5], kColOrange, error);
  if (install.installed) {
    ImGui::Dummy(ImVec2(1, 4 * s));
    if (StyledButton("Back", false)) screen.exchange(0);
  }
}

void LauncherApp::PickFolder() {
  const std::string home = zq6os::HomeDir();
  // The dialog gets a heap copy of the shared gate as its userdata, and OnPicked takes ownership
  // of it and frees it. The final false asks for a single selection.
  SDL_ShowOpenFolderDialog(OnPicked, new std::shared_ptr<PickGate>(pick_gate_), Zq6FirstSdlWindow(), home.c_str(), false);
}

void LauncherApp::PickFile() {
  static const SDL_DialogFileFilter filters[] = {{"Disc image or default.xex", "iso;xex"}};
  const std::string home = zq6os::HomeDir();
  SDL_ShowOpenFileDialog(OnPicked, new std::shared_ptr<PickGate>(pick_gate_), Zq6FirstSdlWindow(), filters, 1, home.c_str(),
                         false);
}

void LauncherApp::OnPicked(void* userdata, const char* const* filelist, int) {
  // The unique_ptr frees the heap copy of the gate on every return path below.
  const std::unique_ptr<std::shared_ptr<PickGate>> gate(static_cast<std::shared_ptr<PickGate>*>(userdata));
  // Holding the gate's mutex keeps app from being cleared while this callback uses it.
  std::lock_guard alive(gate->get()->mutex);
  LauncherApp* app = gate->get()->app;
  if (!app) return;  // the launcher closed first
  // A null list is SDL's signal that the dialog failed, as opposed to being cancelled.
  if (!filelist) {
    std::lock_guard lock(app->pick_mutex);
    app->pick_error = "The file chooser could not open here. Drag the game folder or file onto this window instead.";
    return;
  }
  if (!filelist[0]) return;  // cancelled
  const std::string path = filelist[0];
  std::lock_guard lock(app->pick_mutex);
  app->pending_path = path;
  // Moves from screen 0 to screen 1 only when no game is installed, so a pick made elsewhere
  // leaves the screen alone.
  if (app->screen == 0 && !app->installed_now) app->screen.exchange(1);
}

// ---- task progress ----

void LauncherApp::DrawTask() {
  const float s = scale;
  launcher::TaskView view = launcher::ViewOf(task.get(), demo, task_title, std::chrono::steady_clock::now());
  const bool update = task && task->kind == Task::Kind::Update;
  // The install record, read once when the task ends (it is what home shows next). A build or rebuild
  // that exited 0 without recording an installed game has not made the game ready.
  if (view.finished && view.succeeded && task && !task_record_read) {
    task_record_read = true;
    install = ReadInstall();
    installed_now = install.installed;
  }
  // A build that succeeded but left no installed game is shown as failed; update tasks are exempt
  // from this check.
  const bool not_built = view.succeeded && task && !update && !install.installed;
  if (not_built) view.succeeded = false;
  Eyebrow(view.title.c_str());
  // The percentage and its sign.
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImFont* f2 = g_fonts[2] ? g_fonts[2] : ImGui::GetFont();
  const float big = kFontSizes[2] * 2.1f * s;
  char number[16];
  std::snprintf(number, sizeof number, "%d", launcher::Percent(view.progress));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  DrawText(list, f2, big, at, Rgb(view.finished && !view.succeeded ? kColRed : kColCream), number);
  // The number's drawn width places the smaller "%" sign right after its digits.
  const float number_w = f2->CalcTextSizeA(big, FLT_MAX, 0.0f, number).x;
  DrawText(list, f2, 0.40f * big, ImVec2(at.x + number_w + 4 * s, at.y + 0.12f * big), Rgb(kColOrange), "%");
  ImGui::Dummy(ImVec2(1, 0.92f * big));
  // The bar, in quarters from fret colour to fret colour.
  {
    const ImVec2 q = ImGui::GetCursorScreenPos();
    const float W = std::max(ImGui::GetContentRegionAvail().x, 1.0f), H = 10 * s;
    list->AddRectFilled(q, ImVec2(q.x + W, q.y + H), Plum(), 0.5f * H);
    if (view.progress * W > 0) {
      for (int i = 0; i < 4; ++i) {
        const float x0 = float(i) * W / 4, x1 = launcher::QuarterEnd(i, W, view.progress);
        if (x1 > x0) {
          // Quarter i blends from kFret[i] to kFret[i + 1], so the bar reads five fret colours.
          const ImU32 left = Rgb(kFret[size_t(i)]), right = Rgb(kFret[size_t(i) + 1]);
          list->AddRectFilledMultiColor(ImVec2(q.x + x0, q.y), ImVec2(q.x + x1, q.y + H), left, right, right, left);
        }
      }
    }
    ImGui::Dummy(ImVec2(W, H));
    ImGui::Dummy(ImVec2(1, 2 * s));
  }
  // The stages.
  const int current = launcher::CurrentStage(view.status, view.succeeded);
  for (int k = 0; k < 5; ++k) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 c(p.x + 8 * s, p.y + 12 * s);
    const float d = 5.6f * s;
    // Gold marks the current stage, green the earlier stages, and plum the later ones.
    const ImU32 diamond = k == current ? Rgb(kColGold) : k < current ? Rgb(kColGreen) : Plum();
    list->AddQuadFilled(ImVec2(c.x, c.y - d), ImVec2(c.x + d, c.y), ImVec2(c.x, c.y + d), ImVec2(c.x - d, c.y), diamond);
    ImGui::SetCursorScreenPos(ImVec2(p.x + 26 * s, p.y));
    TextPlain(g_fonts[3], k == current ? kColGold : k < current ? kColSilver : kColSlate,
              launcher::StageLabel(k, current, view.status));
  }
  Text(g_fonts[5], kColSlate, "Elapsed %s", launcher::MinutesSeconds(view.seconds).c_str());
  // The newest output lines: installer output, drawn as plain text.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 128));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10 * s, 8 * s));
  ImGuiCompat_BeginChildPadded("##log", ImVec2(ImGui::GetContentRegionAvail().x, 104 * s));
  // Cut lines still wrap in our wide fonts, so five may not fit: the box follows its newest line (the
  // error of a failed run) unless the user scrolled up to read an older one.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  for (const std::string& line : view.lines) {
    TextPlain(g_fonts[5], kColRose, launcher::BoxLine(line));
    // Each line is pulled up 12 units so that cut lines sit close together.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 12 * s);
  }
  // The box's scroll range ends short of the last line's foot (the lines are pulled together): a spacer
  // as tall as the last pull lets the box scroll until the newest line shows whole.
  ImGui::Dummy(ImVec2(1, 12 * s));
  // The box jumps to its bottom when it was already there or when the lines changed, so new output
  // always comes into view.
  if (at_end || view.lines != box_lines) ImGui::SetScrollHereY(1.0f);
  // The lines are kept to compare against on the next frame.
  box_lines = std::move(view.lines);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  // The result and the way on.
  if (focus_request) ImGui::SetKeyboardFocusHere(0);
  // An update offers no Play button, since the new version needs a restart.
  if (view.finished && view.succeeded) {
    Text(g_fonts[3], kColGreen, "%s",
         update ? "Updated. Close and open Velmora again to use the new version." : "The game is ready.");
    if (!update && StyledButton("Play", true)) Play();
    SameLineIfFits("Home");
    if (StyledButton("Home", false)) screen.exchange(0);
  } else if (view.finished) {
    Text(g_fonts[3], kColRed, "%s",
         task && task->cancelled ? "Cancelled."
         : not_built             ? "The installer ended without building the game. The lines above say why."
                                 : "This step failed. The lines above say why.");
    // Goes back to screen 0 when a game is installed, otherwise to screen 1.
    if (StyledButton("Back", false)) screen.exchange(install.installed ? 0 : 1);
  } else if (StyledButton("Cancel", false) && task) {
    task->cancelled.exchange(true);
    task->process.Terminate();
  }
}

// ---- settings ----

int LauncherApp::Segments(const char* id, const char* const* labels, int count, int selected) {
  const float s = scale;
  ImGui::PushID(id);
  ImGuiCompat_PushFont(g_fonts[3] ? g_fonts[3] : ImGui::GetFont(), kFontSizes[3] * 0.85f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4 * s, 4 * s));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10 * s, 6 * s));
  int result = selected;
  for (int i = 0; i < count; ++i) {
    if (i > 0) ImGui::SameLine(0, -1);
    const bool on = i == selected;
    const ImU32 button = on ? Rgb(kColRed) : Plum();
    ImGui::PushStyleColor(ImGuiCol_Button, button);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, on ? Rgb(kColRedHot) : Rgb(kColMaroon));
    ImGui::PushStyleColor(ImGuiCol_Text, on ? Rgb(kColCream) : Rgb(kColSlate));
    if (ImGui::Button(labels[i])) result = i;
    ImGui::PopStyleColor(3);
    ObserveText(labels[i], button);
  }
  ImGui::PopStyleVar(2);
  ImGuiCompat_PopFont();
  ImGui::PopID();
  return result;
}

void LauncherApp::DrawSettings() {
  const float s = scale;
  // Each label array is parallel to its values array, and the Index functions return positions in
  // the same order.
  static const char* const kRes[] = {"720p", "1080p", "1440p", "4K", "Window"};
  static const char* const kResValues[] = {"720p", "1080p", "1440p", "2160p", "auto"};
  static const char* const kAa[] = {"Auto", "On", "Off"};
  static const char* const kAaValues[] = {"auto", "on", "off"};
  static const char* const kStart[] = {"Logos and intro", "Straight to the menu"};
  static const char* const kStartValues[] = {"normal", "menu"};
  struct Toggle {
    const zq6menu::MenuSetting& setting;
    const char* label;
    const char* help;
  };
  // Shown is consteval, so these keys are checked at compile time even inside this static table.
  static const Toggle kToggles[] = {
      {kFullscreen, "Fullscreen", "Borderless, on the monitor the window is on"},
      {Shown("controller_guitars_first"), "Guitars before gamepads", "A guitar becomes player 1 when both are plugged in"},
      {Shown("show_fps"), "Show the frame rate", "A small counter in a corner of the game"}};

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10 * s, 7 * s));
  Eyebrow("Settings");
  Text(g_fonts[1], kColCream, "How the game runs");
  Text(g_fonts[5], kColRose, "The same settings as the in-game menu (F2). They apply the next time the game starts.");
  ImGui::Dummy(ImVec2(1, 6 * s));
  const float row_width = ImGui::GetContentRegionAvail().x;
  // Draws a thin rule, then the title, and the help text under it when help is not empty.
  auto heading = [&](const char* title, const char* help) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + row_width, p.y), Rgba(kColCream, 31), 1.0f);
    ImGui::Dummy(ImVec2(1, 4 * s));
    ImGui::BeginGroup();
    Text(g_fonts[3], kColCream, "%s", title);
    if (*help) {
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 10 * s);
      Text(g_fonts[5], kColSlate, "%s", help);
    }
    ImGui::EndGroup();
  };
  if (focus_request) ImGui::SetKeyboardFocusHere(0);
  const int res = launcher::ResolutionIndex(ValueOf(settings, kResolution));
  heading("Resolution", "What the game renders at (720p is the console's own picture)");
  // Only a new choice is written, so a redrawn frame saves nothing.
  if (const int chosen = Segments("res", kRes, 5, res); chosen != res) {
    Write(*this, kResolution, kResValues[chosen]);
  }
  const int aa = launcher::MsaaIndex(ValueOf(settings, kMsaa));
  heading("Anti-aliasing", "The game's own MSAA (Auto turns it off at 4K)");
  if (const int chosen = Segments("msaa", kAa, 3, aa); chosen != aa) Write(*this, kMsaa, kAaValues[chosen]);
  const int start = launcher::StartIndex(ValueOf(settings, kStartup));
  heading("When the game starts", "");
  if (const int chosen = Segments("start", kStart, 2, start); chosen != start) {
    Write(*this, kStartup, kStartValues[chosen]);
  }
  for (const Toggle& toggle : kToggles) {
    const bool on = SwitchOn(settings, toggle.setting);
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    heading(toggle.label, toggle.help);
    const ImVec2 e = ImGui::GetCursorScreenPos();
    // The switch is placed at the right end of the heading row just drawn; afterwards the cursor
    // goes back to e, below that heading.
    ImGui::SetCursorScreenPos(ImVec2(p0.x + row_width - 46 * s, p0.y + 16 * s));
    const ImVec2 q = ImGui::GetCursorScreenPos();
    const float w = 44 * s, h = 24 * s;
    const bool clicked = ImGui::InvisibleButton(toggle.setting.key, ImVec2(w, h), ImGuiButtonFlags_EnableNav);
    const bool hot = ImGui::IsItemFocused() || ImGui::IsItemHovered();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(q, ImVec2(q.x + w, q.y + h), on ? Rgb(kColBlood) : Plum(), 0.5f * h);
    if (hot) list->AddRect(q, ImVec2(q.x + w, q.y + h), Rgb(kColOrange), 0.5f * h, 0, 1.5f);
    list->AddCircleFilled(on ? ImVec2(q.x + w - 0.5f * h, q.y + 0.5f * h) : ImVec2(q.x + 0.5f * h, q.y + 0.5f * h),
                          0.36f * h, on ? Rgb(kColGold) : Rgb(kColSlate));
    // Clicking writes the opposite of the current state as the text "true" or "false".
    if (clicked) Write(*this, toggle.setting, on ? "false" : "true");
    ImGui::SetCursorScreenPos(e);
  }
  ImGui::Dummy(ImVec2(1, 2 * s));
  if (StyledButton("Back", true)) screen.exchange(0);
  SameLineIfFits("Guitar mapping");
  if (StyledButton("Guitar mapping", false)) {
    // Reloading the maps here and then closing the device means the mapper opens on its device
    // list with fresh maps.
    MapperLoad();
    MapperClose();
    screen.exchange(5);
  }
  // Why the last change was not saved, drawn as plain text: it holds a path and the system's words.
  if (!settings_refusal.empty() && notice == settings_refusal) TextPlain(g_fonts[5], kColRose, notice);
  ImGui::PopStyleVar();
}

// ---- playing ----

void LauncherApp::DrawPlaying() {
  const float s = scale;
  Eyebrow("Now playing");
  Text(g_fonts[1], kColCream, "Quorvane II");
  // In demo mode without a play task, a fixed 754 seconds is shown, which reads "12:34".
  const int seconds =
      demo && !play_task
          ? 754
          : int(float(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - play_start)
                          .count()) /
                1e9f);
  Text(g_fonts[4], kColRose,
       "The game is running in its own window. This one waits and comes back when the game closes.");
  char session[32];
  std::snprintf(session, sizeof session, "%d:%02d", seconds / 60, seconds % 60);
  ImGui::Dummy(ImVec2(1, 6 * s));
  Stats({{"Session", session},
         {"Resolution", ValueOf(settings, kResolution)},
         {"Fullscreen", SwitchOn(settings, kFullscreen) ? "Yes" : "No"}},
        0);
}
