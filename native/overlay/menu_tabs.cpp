// The options menu's GAME, CONTROLLERS and DOWNLOADABLE CONTENT tabs. Each control reads its flag when
// drawn and writes it only when the user changes it. Names that come from outside the program (pack and
// folder names, paths, key names, the install status, the report's error) are drawn as data, never as a
// format.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include <SDL3/SDL_dialog.h>
#include <rex/cvar.h>
#include <rex/ui/keybinds.h>

#include "os/process.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "overlay/graphics_dialog.h"
#include "overlay/graphics_menu.h"
#include "overlay/kept_text.h"
#include "overlay/problem_report.h"
#include "overlay/tab_rules.h"
#include "rt/flags.h"

namespace {

// Flags are read and written by name as text, so every on/off flag in this file is compared with
// the exact text "true" and written back as "true" or "false".
std::string Flag(const char* name) { return rex::cvar::GetFlagByName(name); }
void SetFlag(const char* name, const std::string& value) { rex::cvar::SetFlagByName(name, value); }

// Uses the style's disabled-text colour rather than a fixed one, so dim text follows whatever
// theme is active.
void DimText(std::string_view text) { ColouredText(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled], text); }

// A table with a header row, row backgrounds and inner horizontal borders.
bool BeginMenuTable(const char* id, int columns) {
  return ImGui::BeginTable(id, columns, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH);
}

// ZQ6_MENU_DEBUG: what a key pressed during a capture did, in one line.
void DebugCapture(const zq6menu::KeyCaptureOutcome& outcome) {
  // Builds one stderr line: each write as flag=value, then whether the capture ended, then the
  // message only when it changed and is not empty; a write of "F" to action 2 that ends the
  // capture gives "MENU key capture: <action 2's flag>=F (ended)".
  std::string line = "MENU key capture:";
  // Each write pairs an index into kZq6KeyActions with the new text for that action's flag.
  for (const auto& [action, value] : outcome.writes) line += std::string(" ") + kZq6KeyActions[action].flag + "=" + value;
  line += outcome.capture_ends ? " (ended)" : " (goes on)";
  if (outcome.message_changed && !outcome.message.empty()) line += " " + outcome.message;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

std::filesystem::path Zq6SaveDir() { return zq6os::DataDir(); }

void OpenFolder(const std::string& path) {
  // The lambda captures the path by value, so the detached thread keeps its own copy after the
  // caller's string is gone, and the frame does not wait for the desktop to open the folder.
  zq6os::DetachOptionalThread("MENU folder opener thread", [path] { zq6os::OpenWithDesktop(path); });
}

void GraphicsDialog::DrawGame() {
  WrappedText("Start-up behaviour. Takes effect the next time the game starts.");
  ImGui::Spacing();
  MenuHeading("START-UP");
  ImGui::PushItemWidth(520 * scale_);
  // Only the text "menu" selects entry 1; any other value, empty included, shows entry 0, so
  // kModes must list its entries in that order for the written value to match what is shown.
  int mode = Flag("startup_mode") == "menu" ? 1 : 0;
  // The flag is written only when the combo reports a change, never on a plain redraw.
  if (MenuChoiceCombo("When the game starts", zq6menu::kModes, &mode)) {
    SetFlag("startup_mode", zq6menu::kModes[mode].value);
  }
  ImGui::PopItemWidth();
  DimWrapped("In every mode the intro video still skips with a button once it plays, as in the original.");

  ImGui::Spacing();
  MenuHeading("PERFORMANCE");
  // Any value other than exactly "true" shows the box unticked.
  bool show_fps = Flag("show_fps") == "true";
  if (ImGui::Checkbox("Show FPS counter (with graph)", &show_fps)) SetFlag("show_fps", show_fps ? "true" : "false");

  ImGui::Spacing();
  MenuHeading("SAVE GAME");
  const std::string saves = Zq6SaveDir().string();
  if (ImGui::Button("Open saves folder")) OpenFolder(saves);
  ImGui::SameLine();
  // The path is passed through ShownPath together with the home directory before being drawn, dim,
  // beside the button.
  DimText(zq6menu::ShownPath(saves, zq6os::HomeDir()));

  ImGui::Spacing();
  MenuHeading("SUPPORT");
  if (ImGui::Button("Save problem report")) {
    // Cleared before each attempt so an error from an earlier press does not sit beside a new
    // result; the writer fills it and returns an empty path when no report was written.
    report_error_.clear();
    report_path_ = Zq6WriteProblemReport(report_error_, report_screenshot_, &report_screenshot_taken_);
    if (Zq6MenuDebug()) {
      // The saved line is printed only when a path came back, followed by whatever error text the
      // writer left.
      std::fprintf(stderr, "MENU report: %s%s\n",
                   report_path_.empty() ? "" : zq6menu::SavedLine(report_path_, report_screenshot_taken_).c_str(),
                   report_error_.c_str());
    }
  }
  ImGui::SameLine();
  // The checkbox edits report_screenshot_ in place; it is only read at the next press, while
  // report_screenshot_taken_ records whether the written report actually got one.
  ImGui::Checkbox("Include a screenshot of the game", &report_screenshot_);
  DimWrapped(
      "If something goes wrong: make it happen again, then press this right away and attach the file to a "
      "GitHub issue, saying at what moment of the game it happens.");
  // The path and error stay set across frames, so the result remains visible until the next press
  // replaces it.
  if (!report_path_.empty()) {
    WrappedText(zq6menu::SavedLine(report_path_, report_screenshot_taken_));
    // Opens the folder that holds the report, not the report file itself.
    if (ImGui::Button("Open folder")) OpenFolder(std::filesystem::path(report_path_).parent_path().string());
  }
  if (!report_error_.empty()) ColouredText(kOrange, report_error_);
}

void GraphicsDialog::DrawKeyboard() {
  WrappedText(
      "Controllers the game sees right now. A guitar is presented to the game as a guitar; a gamepad or "
      "joystick as a standard controller. Plug or unplug devices at any time.");
  ImGui::Spacing();
  MenuHeading("PLAYERS");
  Zq6Assignment* assignment = Zq6GetAssignment();
  // Before the input system exists the tab draws this note and returns, so the assignment and
  // keyboard sections are skipped too.
  if (!assignment) {
    DimText("Input system not ready yet.");
    return;
  }

  if (BeginMenuTable("##players", 4)) {
    ImGui::TableSetupColumn("Player", ImGuiTableColumnFlags_WidthFixed, 90 * scale_);
    ImGui::TableSetupColumn("Device", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Type", ImGuiTableColumnFlags_WidthFixed, 170 * scale_);
    ImGui::TableSetupColumn("Game sees it as", ImGuiTableColumnFlags_WidthFixed, 150 * scale_);
    ImGui::TableHeadersRow();
    // Indexed by player number minus one; four slots are read, one per row of the table.
    const auto rows = zq6menu::PlayerRows(assignment->Snapshot());
    for (uint32_t p = 1; p <= 4; ++p) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::Text("Player %u", p);
      const std::optional<Zq6ControllerRow>& row = rows[p - 1];
      // An empty slot fills its three remaining cells with dashes so the row still has four
      // columns.
      if (!row) {
        for (int cell = 0; cell < 3; ++cell) {
          ImGui::TableNextColumn();
          DimText("-");
        }
        continue;
      }
      ImGui::TableNextColumn();
      KeptText(row->name);
      ImGui::TableNextColumn();
      ColouredText(row->guitar ? kGold : kGreen, row->kind);
      ImGui::TableNextColumn();
      KeptText(row->guitar ? "Guitar" : "Controller");
    }
    ImGui::EndTable();
  }

  ImGui::Spacing();
  MenuHeading("ASSIGNMENT");
  // Written straight into the flag's storage, then dealt again at once.
  bool guitars_first = FLAGS_controller_guitars_first_storage_().get();
  if (ImGui::Checkbox("Guitars take the first player slots", &guitars_first)) {
    FLAGS_controller_guitars_first_storage_().set(guitars_first);
    assignment->Reassign();
  }
  DimWrapped("Off = players follow the order the devices were connected.");
  if (ImGui::Button("Swap players 1 and 2")) assignment->SwapPlayers12();
  // The note is redrawn from players12_swapped() each frame, so it shows only while that reports
  // true.
  if (assignment->players12_swapped()) {
    ImGui::SameLine();
    ColouredText(kOrange, "players 1 and 2 are swapped");
  }

  ImGui::Spacing();
  MenuHeading("KEYBOARD");
  WrappedText(
      "The keyboard plays as a guitar and is a separate device: a real guitar or gamepad always keeps the first "
      "slot unless you put the keyboard there.");
  ImGui::PushItemWidth(380 * scale_);
  // EntryOf falls back to entry 0 when the flag's text matches no entry, empty text included.
  int who = zq6menu::EntryOf(zq6menu::kWho, Flag("keyboard_player"), 0);
  if (MenuChoiceCombo("Keyboard plays as", zq6menu::kWho, &who)) SetFlag("keyboard_player", zq6menu::kWho[who].value);
  // Only "frets_only" selects entry 1; every other value shows entry 0.
  int style = Flag("keyboard_strum") == "frets_only" ? 1 : 0;
  if (MenuChoiceCombo("Playing style", zq6menu::kStyle, &style)) {
    SetFlag("keyboard_strum", zq6menu::kStyle[style].value);
  }
  ImGui::PopItemWidth();
  DimWrapped("Frets only strums by itself inside songs; the arrow keys still move through the menus.");

  std::array<std::string, kZq6KeyActionCount> keys;
  // Read fresh each frame; this array is both what the table shows and the current bindings
  // KeyCaptureStep checks against.
  for (size_t i = 0; i < kZq6KeyActionCount; ++i) keys[i] = Flag(kZq6KeyActions[i].flag);
  if (BeginMenuTable("##keys", 3)) {
    ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Key", ImGuiTableColumnFlags_WidthFixed, 200 * scale_);
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 170 * scale_);
    ImGui::TableHeadersRow();
    for (size_t i = 0; i < kZq6KeyActionCount; ++i) {
      // capture_row_ is -1 when no capture runs, so at most one row is in capture at a time.
      const bool captured = capture_row_ == int(i);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      KeptText(kZq6KeyActions[i].label);
      ImGui::TableNextColumn();
      if (captured) {
        ColouredText(kOrange, "press a key (Esc cancels)");
      } else {
        ColouredText(kGold, keys[i]);
      }
      ImGui::TableNextColumn();
      // Every row's button has the same label; without a per-row id the buttons would share one id
      // and clicks would not reach the right row.
      ImGui::PushID(int(i));
      if (ImGui::Button(captured ? "Cancel" : "Change key")) {
        if (captured) {
          // Cancelling ends the capture without writing any flag.
          capture_row_ = -1;
          Zq6KeyboardCaptureEnd();
        } else {
          // Pressing another row's button during a capture moves the capture to that row and
          // begins it again.
          capture_row_ = int(i);
          // Cleared on a new capture so an earlier message does not stand under a new attempt.
          key_message_.clear();
          Zq6KeyboardCaptureBegin();
        }
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (capture_row_ >= 0) {
    // Runs once per frame while a capture is on: from the row, the polled key, the current
    // bindings and whether the screenshot bind exists, KeyCaptureStep returns which flags to
    // write, any new message and whether the capture ends.
    const zq6menu::KeyCaptureOutcome outcome = zq6menu::KeyCaptureStep(
        size_t(capture_row_), Zq6KeyboardCapturePoll(), keys, rex::ui::IsBindRegistered(kZq6ScreenshotBind));
    // Each write names its own action, so a step may change rows other than the captured one.
    for (const auto& [action, value] : outcome.writes) SetFlag(kZq6KeyActions[action].flag, value);
    if (Zq6MenuDebug() && (outcome.message_changed || outcome.capture_ends)) DebugCapture(outcome);
    // Replaced only when the step says it changed, so a message stays on screen across later
    // frames.
    if (outcome.message_changed) key_message_ = outcome.message;
    if (outcome.capture_ends) {
      capture_row_ = -1;
      Zq6KeyboardCaptureEnd();
    }
  }
  if (!key_message_.empty()) ColouredText(kOrange, key_message_);
  if (ImGui::Button("Reset keys to defaults")) {
    for (const Zq6KeyAction& action : kZq6KeyActions) rex::cvar::ResetToDefault(action.flag);
    // Any running capture ends too, so a key pressed afterwards cannot overwrite the defaults just
    // restored.
    capture_row_ = -1;
    Zq6KeyboardCaptureEnd();
    if (Zq6MenuDebug()) std::fputs("MENU keys reset to defaults\n", stderr);
  }
}

void GraphicsDialog::DrawContent() {
  // Static, so the filter list stays valid after this frame returns while the file dialog it is
  // handed is still open.
  static const SDL_DialogFileFilter kFilters[] = {{"All files", "*"}};
  const auto now = std::chrono::steady_clock::now();
  // The exchange clears the dirty flag on every call, so each raised flag is handed to
  // PacksRefreshDue exactly once.
  if (zq6menu::PacksRefreshDue(g_dlc_dirty.exchange(false), now, packs_listed_)) {
    packs_ = ListDlc();
    // The same `now` given to PacksRefreshDue becomes the last listing time.
    packs_listed_ = now;
    if (Zq6MenuDebug()) DebugPacks();
  }

  WrappedText(
      "Downloadable song packs, as sold on Xbox Live (STFS packages: LIVE / CON / PIRS). Installing extracts the "
      "pack into the game's content folder; the game reads its packs when it starts. Only Quorvane II DLC is "
      "accepted.");
  ImGui::Spacing();
  MenuHeading("INSTALL");
  // Read once so the disabled look and the two guards agree within this frame.
  const bool busy = g_install_busy.load();
  ImGui::BeginDisabled(busy);
  // ImGui 1.86 still lets the pad's A press a disabled button that has the focus: busy guards the calls too.
  if (ImGui::Button("Install package(s)...") && !busy) {
    // The final true lets several files be picked at once; the folder dialog below takes a single
    // folder.
    SDL_ShowOpenFileDialog(OnPathsPicked, nullptr, nullptr, kFilters, 1, nullptr, true);
  }
  ImGui::SameLine();
  if (ImGui::Button("Install a whole folder...") && !busy) {
    SDL_ShowOpenFolderDialog(OnPathsPicked, nullptr, nullptr, nullptr, false);
  }
  ImGui::EndDisabled();
  DimWrapped("A folder is scanned including sub-folders; or start with --install_content=<file or folder>");
  {
    // The status text is shared with the install work under this mutex; the lock is held only
    // while it is drawn.
    std::lock_guard lock(g_install_mutex);
    if (!g_install_status.empty()) ColouredText(kOrange, g_install_status);
  }

  ImGui::Spacing();
  int loaded = 0;
  for (const DlcEntry& pack : packs_) loaded += pack.loaded ? 1 : 0;
  MenuHeading(zq6menu::PacksHeading(packs_.size(), loaded).c_str());
  if (packs_.empty()) {
    DimText("No downloadable content installed yet.");
  } else if (BeginMenuTable("##dlc", 3)) {
    ImGui::TableSetupColumn("Pack", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Folder", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed, 150 * scale_);
    ImGui::TableHeadersRow();
    for (const DlcEntry& pack : packs_) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      // A pack with an empty name is shown as "(unnamed)".
      KeptText(pack.name.empty() ? std::string_view("(unnamed)") : std::string_view(pack.name));
      ImGui::TableNextColumn();
      DimText(pack.folder);
      ImGui::TableNextColumn();
      if (pack.loaded) {
        ColouredText(kGreen, "LOADED");
      } else {
        ColouredText(kOrange, "INSTALLED");
      }
    }
    ImGui::EndTable();
  }
  DimWrapped("LOADED = opened by the game in this session.  INSTALLED = on disk, loads at the next start.");
}

void GraphicsDialog::DebugPacks() {
  int loaded = 0;
  // Counts loaded packs the same way DrawContent does, so the printed heading matches the one
  // drawn.
  for (const DlcEntry& pack : packs_) loaded += pack.loaded ? 1 : 0;
  std::string line = "MENU " + zq6menu::PacksHeading(packs_.size(), loaded);
  for (const DlcEntry& pack : packs_) line += " '" + pack.name + "' " + (pack.loaded ? "LOADED" : "INSTALLED");
  // Prints only when the line differs from the last one printed, so a refresh that changed nothing
  // stays silent.
  if (line == packs_line_) return;
  packs_line_ = line;
  std::fprintf(stderr, "%s\n", line.c_str());
}
