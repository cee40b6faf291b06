// The footer under every tab: the pad help line, Save, Restore originals / Undo restore, Close and the red
// Quit game with its confirmation window.
#include <cstdio>

#include <imgui_internal.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/graphics_dialog.h"
#include "overlay/settings_file.h"
#include "platform/menu_pad.h"

namespace {

zq6menu::FooterAids& Aids() {
  static zq6menu::FooterAids aids = zq6menu::FooterAids::FromEnvironment();
  return aids;
}

// Closes the game as the user's own close of the window would, outside the ImGui frame.
void PostQuit() {
  const Zq6MenuPointers& pointers = Zq6MenuGetPointers();
  if (!pointers.window || !pointers.context) return;
  pointers.context->CallInUIThread([window = pointers.window] {
    if (window->phase() == rex::ui::Window::Phase::kOpen) window->RequestClose();
  });
}

}  // namespace

void GraphicsDialog::DrawFooter() {
  zq6menu::FooterAids& aids = Aids();
  const double now = Zq6MenuNow();
  DimWrapped("%s", Zq6MenuPadHelp());

  const bool save_pressed = ImGui::Button("Save");
  const ImRect save(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  if (save_pressed) {
    Zq6SaveResult result = Zq6SaveSettings(settings_path_);
    saved_ = result.ok;
    save_error_ = result.ok ? std::string() : result.reason;
    left_out_ = std::move(result.left_out);
  }
  ImGui::SameLine();
  if (ImGui::Button("Restore originals")) {
    zq6menu::RestoreOriginals(&backup_);
    ApplyPaintConfig();
    saved_ = false;
  }
  if (!backup_.empty()) {
    ImGui::SameLine();
    if (ImGui::Button("Undo restore")) {
      zq6menu::UndoRestore(&backup_);
      ApplyPaintConfig();
    }
  }
  ImGui::SameLine();
  const bool close_pressed = ImGui::Button("Close");
  const ImRect close(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  if (Zq6MenuDebug()) DebugFooterPlace(save, close);
  if (close_pressed || aids.CloseNow(now)) Close();

  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.55f, 0.1f, 0.1f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.8f, 0.15f, 0.15f, 1.0f));
  const bool quit_pressed = ImGui::Button("Quit game");
  ImGui::PopStyleColor(2);
  if (quit_pressed || aids.OpenQuitNow()) {
    quit_open_ = true;
    quit_opened_at_ = now;
    aids.NoteQuitOpened();
  }
  if (quit_open_) DrawQuitConfirmation();

  const std::string file_name = settings_path_.filename().string();
  if (saved_) {
    ImGui::SameLine();
    ImGui::TextDisabled("saved to %s", file_name.c_str());
  } else if (!save_error_.empty()) {
    // A reason can be long (a path, the system's words): a line of its own, wrapped at the window's edge.
    WrappedColouredText(kOrange, "could not save to " + file_name + ": " + save_error_);
  }
  if (!left_out_.empty()) {
    std::string names;
    for (const std::string& name : left_out_) names += (names.empty() ? "" : ", ") + name;
    WrappedColouredText(kOrange, "Not saved (not writable as text): " + names);
  }
}

// Where Save and Close are drawn, in the window's pixels, and whether both lie wholly in the part of the
// menu that is in view (not scrolled out): what a test clicks, and must find on the screen.
void GraphicsDialog::DebugFooterPlace(const ImRect& save, const ImRect& close) {
  const ImRect view = ImGui::GetCurrentWindow()->InnerClipRect;
  char line[128];
  std::snprintf(line, sizeof line, "MENU footer Save at %.0f,%.0f Close at %.0f,%.0f %s\n", save.GetCenter().x,
                save.GetCenter().y, close.GetCenter().x, close.GetCenter().y,
                view.Contains(save) && view.Contains(close) ? "in view" : "out of view");
  if (line != footer_line_) {
    footer_line_ = line;
    std::fputs(line, stderr);
  }
}

void GraphicsDialog::DrawQuitConfirmation() {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowFocus();
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
  bool yes = false;
  if (ImGui::Begin("Quit the game?", nullptr, kFlags)) {
    ImGui::TextUnformatted("Close Quorvane 2?");
    ImGui::Spacing();
    DimWrapped("Anything the game has not saved yet, such as a song in progress, will be lost.");
    ImGui::Spacing();
    if (ImGui::Button("No, keep playing", ImVec2(180, 0))) quit_open_ = false;
    ImGui::SameLine();
    yes = ImGui::Button("Yes, quit", ImVec2(180, 0));
  }
  ImGui::End();
  if (quit_open_ && (yes || Aids().YesNow(quit_opened_at_, Zq6MenuNow()))) {
    quit_open_ = false;
    PostQuit();
  }
}
