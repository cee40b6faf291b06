// The options menu's shell: the dialog's life, its window (scale, theme, size, position), the tab bar with
// the pad's tab steps and focus hand-off, the start hint and the output filter.
#include "overlay/graphics_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <imgui_internal.h>
#include <rex/cvar.h>
#include <rex/ui/presenter.h>

#include "os/switches.h"
#include "overlay/kept_text.h"
#include "platform/keyboard.h"
#include "platform/menu_pad.h"
#include "rt/flags.h"

namespace {

Zq6MenuPointers g_pointers;
GraphicsDialog* g_dialog = nullptr;
bool g_applied_once = false;
double (*g_clock)() = nullptr;

constexpr const char* kTitle = "QUORVANE II  -  OPTIONS  (F2 closes, drag the title bar to move)";

// Sizes scaled by the menu's scale, and the theme's colours; the caller keeps a copy of the style to put
// back after the window.
void ApplyTheme(ImGuiStyle& style, float scale) {
  style.WindowPadding = ImVec2(16 * scale, 14 * scale);
  style.WindowRounding = 8 * scale;
  style.WindowBorderSize = 2 * scale;
  style.FramePadding = ImVec2(10 * scale, 6 * scale);
  style.FrameRounding = 5 * scale;
  style.FrameBorderSize = 1 * scale;
  style.ItemSpacing = ImVec2(10 * scale, 9 * scale);
  style.ScrollbarSize = 14 * scale;
  style.GrabRounding = 5 * scale;
  style.TabRounding = 5 * scale;

  const ImVec4 kText(0.97f, 0.95f, 0.92f, 1.0f), kTextDisabled(0.62f, 0.52f, 0.5f, 1.0f),
      kBackground(0.04f, 0.02f, 0.02f, 0.96f), kRed(0.8f, 0.11f, 0.1f, 1.0f), kFrame(0.17f, 0.07f, 0.07f, 1.0f),
      kFrameHovered(0.32f, 0.12f, 0.08f, 1.0f), kFrameActive(0.45f, 0.16f, 0.08f, 1.0f),
      kDark(0.4f, 0.05f, 0.05f, 1.0f), kGoldTheme(1.0f, 0.83f, 0.25f, 1.0f), kBright(0.98f, 0.5f, 0.1f, 1.0f),
      kHeaderHovered(0.65f, 0.25f, 0.08f, 1.0f), kSeparator(0.55f, 0.1f, 0.08f, 1.0f),
      kBorderLight(0.3f, 0.08f, 0.07f, 1.0f);
  const std::pair<ImGuiCol, ImVec4> kColours[] = {
      {ImGuiCol_Text, kText},
      {ImGuiCol_TextDisabled, kTextDisabled},
      {ImGuiCol_WindowBg, kBackground},
      {ImGuiCol_PopupBg, kBackground},
      {ImGuiCol_Border, kRed},
      {ImGuiCol_TitleBgActive, kRed},
      {ImGuiCol_FrameBg, kFrame},
      {ImGuiCol_FrameBgHovered, kFrameHovered},
      {ImGuiCol_FrameBgActive, kFrameActive},
      {ImGuiCol_TitleBg, kDark},
      {ImGuiCol_TitleBgCollapsed, kDark},
      {ImGuiCol_Button, kDark},
      {ImGuiCol_Header, kDark},
      {ImGuiCol_Tab, kDark},
      {ImGuiCol_TabDimmed, kDark},
      {ImGuiCol_TableHeaderBg, kDark},
      {ImGuiCol_CheckMark, kGoldTheme},
      {ImGuiCol_SliderGrabActive, kGoldTheme},
      {ImGuiCol_ButtonActive, kGoldTheme},
      {ImGuiCol_SliderGrab, kBright},
      {ImGuiCol_ButtonHovered, kBright},
      {ImGuiCol_HeaderActive, kBright},
      {ImGuiCol_TabHovered, kBright},
      {ImGuiCol_HeaderHovered, kHeaderHovered},
      {ImGuiCol_Separator, kSeparator},
      {ImGuiCol_TableBorderStrong, kSeparator},
      {ImGuiCol_TabSelected, kRed},
      {ImGuiCol_TabDimmedSelected, kRed},
      {ImGuiCol_TableBorderLight, kBorderLight},
  };
  for (const auto& [index, colour] : kColours) style.Colors[index] = colour;
}

// With ZQ6_MENU_DEBUG: the pad's navigation as handed to ImGui and the open tab, on the menu's first frame
// and on each change (and "MENU closed" when it closes), with the menu's frame and ImGui's clock. ImGui
// reads what a frame hands over at the next frame's start and repeats a direction held longer than its
// key-repeat delay, so a driver that paces its presses by these lines knows what ImGui saw.
void PrintPadNav(const Zq6MenuNav& nav, int tab, int frame) {
  static Zq6MenuNav last;
  static int last_tab = -1;
  if (frame != 1 && nav.bits == last.bits && nav.nav_x == last.nav_x && nav.nav_y == last.nav_y &&
      tab == last_tab) {
    return;
  }
  last = nav;
  last_tab = tab;
  std::fprintf(stderr, "MENU pad nav=%03x x=%d y=%d tab=%d frame=%d t=%.3f\n", nav.bits, nav.nav_x, nav.nav_y, tab,
               frame, ImGui::GetTime());
}

}  // namespace

bool Zq6MenuDebug() {
  static const bool on = zq6os::SwitchSet("ZQ6_MENU_DEBUG");
  return on;
}

void DimWrapped(const char* format, ...) {
  char text[3072];  // as much as ImGui's own formatting keeps
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  WrappedColouredText(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled],
                      std::string_view(text, size_t(std::clamp(length, 0, int(sizeof text) - 1))));
}

void WrappedText(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  KeptText(text);
  ImGui::PopTextWrapPos();
}

void WrappedColouredText(const ImVec4& colour, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  WrappedText(text);
  ImGui::PopStyleColor();
}

void ColouredText(const ImVec4& colour, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  KeptText(text);
  ImGui::PopStyleColor();
}

double Zq6MenuNow() {
  if (g_clock) return g_clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Zq6MenuSetClockForTest(double (*now_seconds)()) { g_clock = now_seconds; }

void Zq6MenuSetPointers(const Zq6MenuPointers& pointers) {
  if (pointers.presenter != g_pointers.presenter) g_applied_once = false;
  g_pointers = pointers;
}
const Zq6MenuPointers& Zq6MenuGetPointers() { return g_pointers; }

GraphicsDialog* Zq6GraphicsMenu() { return g_dialog; }

void Zq6ToggleGraphicsMenu() {
  if (g_dialog) {
    g_dialog->Close();
  } else if (g_pointers.drawer) {
    g_dialog = new GraphicsDialog(g_pointers.drawer, g_pointers.settings_path);  // the drawer owns it
  }
}

Zq6PaintFlags Zq6CurrentPaintFlags() {
  return {rex::cvar::GetFlagByName("present_effect"), rex::cvar::GetFlagByName("present_dither"),
          FLAGS_gfx_cas_sharpness_storage_().get(), FLAGS_gfx_fsr_softness_storage_().get()};
}

void ApplyPaintConfig() { ApplyPaintConfig(Zq6CurrentPaintFlags()); }

void ApplyPaintConfig(const Zq6PaintFlags& flags) {
  rex::ui::Presenter* presenter = g_pointers.presenter;
  if (!presenter) return;
  presenter->SetGuestOutputPaintConfigFromUIThread(zq6menu::PaintConfig(
      presenter->GetGuestOutputPaintConfigFromUIThread(), flags.effect, flags.cas, flags.fsr, flags.dither));
  std::fputs(zq6menu::PaintConfigLine(flags.effect, flags.cas, flags.fsr, flags.dither).c_str(), stderr);
  g_applied_once = true;
}

GraphicsDialog::GraphicsDialog(rex::ui::ImGuiDrawer* drawer, std::filesystem::path settings_path)
    : ImGuiDialog(drawer), settings_path_(std::move(settings_path)) {
  Zq6MenuPadSetOpen(true);
}

void GraphicsDialog::OnClose() {
  // No key capture outlives the menu.
  Zq6KeyboardCaptureEnd();
  Zq6MenuPadSetOpen(false);
  if (g_dialog == this) g_dialog = nullptr;
  if (Zq6MenuDebug()) std::fputs("MENU closed\n", stderr);
}

void GraphicsDialog::OnDraw(ImGuiIO& io) {
  const Zq6MenuNav nav = Zq6MenuPadApply(io);
  const bool opened_by_pad = Zq6MenuPadTakeOpenedByPad();
  if (current_tab_ != previous_tab_ || opened_by_pad) focus_pending_ = true;
  previous_tab_ = current_tab_;

  if (g_pointers.native_gpu) scale_ = zq6menu::MenuScale(io.DisplaySize.y);

  ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiStyle kept = style;
  ApplyTheme(style, scale_);

  const float width = 720.0f * scale_;
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, std::max(0.94f * io.DisplaySize.y, 0.0f)));
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  if (!moved_) {
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
  }
  ++frame_;
  // ImGui keeps a window's scroll and a tab bar's selection by name, across menus; a new menu starts at
  // the top of its first tab.
  const bool first_frame = frame_ == 1;
  if (first_frame) ImGui::SetNextWindowScroll(ImVec2(0, 0));

  const bool debug_line = Zq6MenuDebug() && frame_ % 60 == 1;
  if (debug_line) {
    std::fprintf(stderr, "MENU display=%.0fx%.0f scale=%.2f fontsize=%.1f\n", io.DisplaySize.x, io.DisplaySize.y,
                 scale_, ImGui::GetFontSize());
  }

  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin(kTitle, nullptr, kFlags)) {
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    Zq6MenuPadSetArea({pos.x, pos.y, pos.x + size.x, pos.y + size.y});
    moved_ = zq6menu::MovedAfter(
        moved_, {frame_, ImGui::IsMouseDown(0), pos.x + size.x * 0.5f - io.DisplaySize.x * 0.5f,
                 pos.y + size.y * 0.5f - io.DisplaySize.y * 0.5f, ImGui::IsMouseDragging(0, 2.0f),
                 ImGui::IsWindowFocused()});
    ImGui::SetWindowFontScale(scale_);
    if (debug_line) {
      std::fprintf(stderr, "MENU after: fontsize=%.1f globalscale=%.2f winsize=%.0fx%.0f\n", ImGui::GetFontSize(),
                   io.FontGlobalScale, ImGui::GetWindowWidth(), ImGui::GetWindowHeight());
    }

    const int step = Zq6MenuPadTabDelta();
    if (step != 0) requested_tab_ = std::clamp(current_tab_ + step, 0, zq6menu::kTabCount - 1);
    if (first_frame) {
      // The previous menu's tab bar would show its tab for one more frame: the new one starts afresh.
      ImGuiContext& g = *GImGui;
      const ImGuiID id = ImGui::GetID("##tabs");
      if (ImGuiTabBar* bar = g.TabBars.GetByKey(id)) g.TabBars.Remove(id, bar);
    }
    if (ImGui::BeginTabBar("##tabs")) {
      static zq6menu::OpenTabOnce open_tab_once;
      static const bool test_tab_game = zq6os::SwitchSet("ZQ6_TEST_TAB_GAME");
      const char* open_tab = zq6os::SwitchText("ZQ6_OPEN_TAB");
      for (int tab = 0; tab < zq6menu::kTabCount; ++tab) {
        const bool forced = (tab == 1 && test_tab_game) || open_tab_once.Forced(tab, open_tab);
        const ImGuiTabItemFlags flags = (requested_tab_ == tab || forced) ? ImGuiTabItemFlags_SetSelected : 0;
        if (!ImGui::BeginTabItem(zq6menu::kTabs[tab], nullptr, flags)) continue;
        current_tab_ = tab;
        // Not on the menu's first frame: ImGui measures the new window then, and a focus served at that
        // size would scroll the menu to the control, the tab bar out of sight.
        if (focus_pending_ && Zq6MenuPadCapturing() && !first_frame) {
          focus_pending_ = false;
          landing_frames_ = 2;  // the focus request is served in the next frame
          landing_tab_ = tab;
          ImGui::SetKeyboardFocusHere();
          ImGuiCompat_SetNavCursorVisible(true);
        }
        switch (tab) {
          case 0: DrawGraphics(); break;
          case 1: DrawGame(); break;
          case 2: DrawKeyboard(); break;
          default: DrawContent(); break;
        }
        ImGui::EndTabItem();
      }
      ImGui::EndTabBar();
    }
    requested_tab_ = -1;

    ImGui::Separator();
    DrawFooter();
  }
  ImGui::End();
  style = kept;
  if (Zq6MenuDebug()) {
    PrintPadNav(nav, current_tab_, frame_);
    DebugNav(io);
  }
}

void GraphicsDialog::DebugNav(const ImGuiIO& io) {
  // The pad keys as ImGui reads them in this frame (after the menu pad's hand-over).
  struct Held {
    const char* name;
    bool down;
  };
#if IMGUI_VERSION_NUM < 18700
  const Held held[] = {{"A", io.NavInputs[ImGuiNavInput_Activate] > 0}, {"B", io.NavInputs[ImGuiNavInput_Cancel] > 0},
                       {"up", io.NavInputs[ImGuiNavInput_DpadUp] > 0}, {"down", io.NavInputs[ImGuiNavInput_DpadDown] > 0},
                       {"left", io.NavInputs[ImGuiNavInput_DpadLeft] > 0},
                       {"right", io.NavInputs[ImGuiNavInput_DpadRight] > 0}};
#else
  (void)io;
  const Held held[] = {{"A", ImGui::IsKeyDown(ImGuiKey_GamepadFaceDown)},
                       {"B", ImGui::IsKeyDown(ImGuiKey_GamepadFaceRight)},
                       {"up", ImGui::IsKeyDown(ImGuiKey_GamepadDpadUp)},
                       {"down", ImGui::IsKeyDown(ImGuiKey_GamepadDpadDown)},
                       {"left", ImGui::IsKeyDown(ImGuiKey_GamepadDpadLeft)},
                       {"right", ImGui::IsKeyDown(ImGuiKey_GamepadDpadRight)}};
#endif
  char line[112];
  int n = std::snprintf(line, sizeof line, "MENU nav focus=%08x held=", unsigned(GImGui->NavId));
  for (const Held& key : held) {
    if (key.down && n < int(sizeof line) - 24) n += std::snprintf(line + n, sizeof line - size_t(n), "%s,", key.name);
  }
  if (line[n - 1] == ',') --n;
  // Whether ImGui takes the keyboard's keys (an item is held): the overlay's own keys (F2) wait then.
  std::snprintf(line + n, sizeof line - size_t(n), " keys=%s", io.WantCaptureKeyboard ? "menu" : "game");
  if (landing_frames_ > 0 && --landing_frames_ == 0) {
    std::fprintf(stderr, "MENU nav landed focus=%08x tab=%d\n", unsigned(GImGui->NavId), landing_tab_);
  }
  // The line shows again, unchanged, two frames after it changed: a move that a frame's navigation started
  // has landed by then (one that wraps around lands a frame late), so that a reader knows the focus settled.
  if (nav_line_ != line) {
    nav_line_ = line;
    nav_line_frame_ = frame_;
  } else if (frame_ != nav_line_frame_ + 2) {
    return;
  }
  std::fprintf(stderr, "%s frame=%d\n", line, frame_);
}

void HintDialog::OnDraw(ImGuiIO& io) {
  // The presenter may not have been ready when the menu was installed.
  if (!g_applied_once) ApplyPaintConfig();
  if (Zq6MenuNow() - created_at_ > 8.0) {
    Close();
    return;
  }
  ImGui::GetForegroundDrawList()->AddText(ImVec2(12, io.DisplaySize.y - 28), IM_COL32(255, 210, 70, 220),
                                          "F2, or hold START + SELECT: options (graphics, DLC)");
}
