// The in-game options menu: one ImGui dialog over the game ("QUORVANE II  -  OPTIONS"), opened and closed
// with F2 or by holding START + SELECT on a pad, with four tabs (GRAPHICS, GAME, CONTROLLERS, DOWNLOADABLE
// CONTENT) over a footer (Save, Restore originals / Undo restore, Close, Quit game); and the start hint
// that tells the player so for the first 8 seconds.
//
// Everything here runs on the UI thread; other threads reach the menu only by posting jobs there.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rex/ui/imgui_dialog.h>

#include "overlay/content_install.h"
#include "overlay/menu_rules.h"

struct ImRect;

namespace rex::ui {
class ImGuiDrawer;
class Presenter;
class Window;
class WindowedAppContext;
}  // namespace rex::ui

// The menu's text colours: headings, warnings and messages, positive states.
inline const ImVec4 kGold{1.0f, 0.83f, 0.25f, 1.0f};
inline const ImVec4 kOrange{1.0f, 0.62f, 0.15f, 1.0f};
inline const ImVec4 kGreen{0.4f, 0.95f, 0.35f, 1.0f};

// Explanatory text: printf-style, wrapped at the window's right edge, in the disabled-text colour.
void DimWrapped(const char* format, ...) IM_FMTARGS(1);
// The menu's texts are data, never formats, and keep their sizes and glyph quads from frame to frame
// (overlay/kept_text.h): text wrapped at the window's right edge, as ImGui::TextWrapped draws it; text in
// a colour; wrapped text in a colour.
void WrappedText(std::string_view text);
void ColouredText(const ImVec4& colour, std::string_view text);
void WrappedColouredText(const ImVec4& colour, std::string_view text);
// A section heading: gold text over a separator.
void MenuHeading(const char* text);
// Combos over a table of choices or of labels; true with the new entry when the user picked one.
bool MenuChoiceCombo(const char* label, std::span<const zq6menu::Choice> choices, int* entry);
bool MenuLabelCombo(const char* label, std::span<const char* const> labels, int* entry);
bool MenuTextCombo(const char* label, const std::vector<std::string>& labels, int* entry);

// ZQ6_MENU_DEBUG: the menu's diagnostic lines ("MENU ...") on standard error.
bool Zq6MenuDebug();

// The saves folder (the program's data folder).
std::filesystem::path Zq6SaveDir();
// Opens the path with the desktop's opener on a detached thread (with its own copy of the path) and
// returns at once.
void OpenFolder(const std::string& path);

class GraphicsDialog final : public rex::ui::ImGuiDialog {
 public:
  // Registers with the drawer (which then owns it) and tells the menu pad that the menu is open.
  GraphicsDialog(rex::ui::ImGuiDrawer* drawer, std::filesystem::path settings_path);
  void OnClose() override;
  void OnDraw(ImGuiIO& io) override;

  // For tests: the tab drawn last, the scale, whether the user moved the panel, the quit question and
  // the key capture.
  int current_tab() const { return current_tab_; }
  float scale() const { return scale_; }
  bool moved() const { return moved_; }
  bool quit_open() const { return quit_open_; }
  int capture_row() const { return capture_row_; }  // the key row being captured, -1 for none

 private:
  void DrawGraphics();
  void DrawGraphicsNative();
  void DrawGraphicsSdk();
  // The window-size combo and its "Width x height" pair, shared by both variants.
  void DrawWindowSize(zq6menu::Variant variant, const char* label, float pair_width);
  void DrawSizePair(float pair_width);
  void DrawGame();
  void DrawKeyboard();
  void DrawContent();
  void DrawFooter();
  void DrawQuitConfirmation();
  // ZQ6_MENU_DEBUG: where the footer's Save and Close are, whenever it changes.
  void DebugFooterPlace(const ImRect& save, const ImRect& close);
  // ZQ6_MENU_DEBUG: a line whenever the item the pad's navigation is on, the pad keys ImGui holds, or
  // whether ImGui takes the keyboard change, and one once the focus handed to a tab's first control has landed, so that a run driven by
  // a pad can take the menu one move at a time.
  void DebugNav(const ImGuiIO& io);
  // ZQ6_MENU_DEBUG: the packs list as the DOWNLOADABLE CONTENT tab shows it, whenever it changes.
  void DebugPacks();

  // State, in the menu's order.
  std::string report_path_;
  std::string report_error_;
  bool report_screenshot_ = true;
  bool report_screenshot_taken_ = false;
  bool quit_open_ = false;
  double quit_opened_at_ = 0;  // seconds on the menu's clock
  std::filesystem::path settings_path_;
  int capture_row_ = -1;
  std::string key_message_;
  int frame_ = 0;
  int current_tab_ = 0;
  int requested_tab_ = -1;
  int previous_tab_ = 0;
  bool focus_pending_ = false;
  bool moved_ = false;
  float scale_ = 1.0f;
  bool saved_ = false;
  bool custom_size_ = false;
  zq6menu::SizePair size_pair_;  // what was typed in "Width x height" and not yet committed
  zq6menu::FlagBackup backup_;
  std::vector<DlcEntry> packs_;
  std::chrono::steady_clock::time_point packs_listed_{};
  // Frames until the focus handed to a tab's first control has landed, and that tab (for the diagnostic
  // line: another tab may be open by then).
  int landing_frames_ = 0;
  int landing_tab_ = 0;
  // The last diagnostic lines of the navigation, of the packs list and of where the window size's pair
  // and the footer's Save and Close are on the display (each printed when it changes), and the frame the navigation's line last changed in.
  std::string nav_line_;
  int nav_line_frame_ = 0;
  std::string packs_line_;
  std::string size_pair_line_;
  std::string footer_line_;
  // Save's outcome when it failed, and the keys it could not write.
  std::string save_error_;
  std::vector<std::string> left_out_;
};

// The start hint: "F2, or hold START + SELECT: options (graphics, DLC)" in the bottom-left corner for
// 8 seconds after it was made; until then it also retries the output filter for a presenter that was not
// ready at installation.
class HintDialog final : public rex::ui::ImGuiDialog {
 public:
  HintDialog(rex::ui::ImGuiDrawer* drawer, double created_at) : ImGuiDialog(drawer), created_at_(created_at) {}
  void OnDraw(ImGuiIO& io) override;

 private:
  double created_at_;
};

// The menu module's process-wide state, set once by the installation (UI thread).
struct Zq6MenuPointers {
  rex::ui::Presenter* presenter = nullptr;  // the SDK presenter, or null
  rex::ui::Window* window = nullptr;
  rex::ui::WindowedAppContext* context = nullptr;
  rex::ui::ImGuiDrawer* drawer = nullptr;
  std::filesystem::path settings_path;
  bool native_gpu = false;  // decided once per process
};
void Zq6MenuSetPointers(const Zq6MenuPointers& pointers);
const Zq6MenuPointers& Zq6MenuGetPointers();

// F2 and the pad's hold: closes the open menu, or opens a new one. UI thread.
void Zq6ToggleGraphicsMenu();
// The open menu, or null.
GraphicsDialog* Zq6GraphicsMenu();

// The output-filter flags' values.
struct Zq6PaintFlags {
  std::string effect, dither;
  int32_t cas = 0, fsr = 0;
};
// Their values now; any thread.
Zq6PaintFlags Zq6CurrentPaintFlags();
// Hands the output-filter flags to the SDK presenter (nothing without one) and prints the "GFX output
// filter=" line: their values now, or the values given. UI thread.
void ApplyPaintConfig();
void ApplyPaintConfig(const Zq6PaintFlags& flags);

// The menu's clock in seconds (the steady clock unless a test gives one; null restores it).
double Zq6MenuNow();
void Zq6MenuSetClockForTest(double (*now_seconds)());
