// The launcher's frame: controllers into navigation, the stage, finished tasks, the window, the screen of
// the moment, the footer hint and the back action.
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL3/SDL_keyboard.h>
#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "launcher/look.h"
#include "os/switches.h"
#include "platform/pad_buttons.h"

namespace {

// A title drawn upper-cased in gold, then its text in silver, in the box at the bottom right.
struct FooterHint {
  const char* title;
  const char* text;
};

// Screen numbers as in `screen`: home (0) and any unknown value get the general navigation tip.
FooterHint FooterFor(int screen) {
  switch (screen) {
    case 1: return {"Your copy", "ISO, extracted folder or default.xex"};
    case 2: return {"Nothing downloaded", "clang 20 travels inside Velmora"};
    case 3: return {"Same settings", "as the F2 menu inside the game"};
    case 4: return {"Rock on", "Close the game to come back here"};
    case 5: return {"Guitar mapping", "Esc stops learning or goes back"};
    default: return {"Tip", "Strum to move, green fret to choose, red to go back"};
  }
}

}  // namespace

// Called once per frame from Draw. Each device is ORed into six flags, so a control counts as held
// while any device holds it. The flags then become ImGui gamepad key events, and back is also
// turned into a one-frame press edge.
void LauncherApp::PollGamepads(ImGuiIO& io) {
  // Static, so the switch is read only once per process.
  static const bool log_pad = zq6os::SwitchSet("ZQ6_LAUNCHER_PAD_LOG");
  // Discovery: each gamepad is opened once for the run.
  int count = 0;
  // The array comes from SDL and is freed with SDL_free; when it is null, discovery is skipped for
  // this frame.
  if (SDL_JoystickID* ids = SDL_GetGamepads(&count)) {
    for (int i = 0; i < count; ++i) {
      if (gamepads.contains(ids[i])) continue;
      SDL_Gamepad* pad = SDL_OpenGamepad(ids[i]);
      // A failed open is stored as null, so that id is not tried again and the read loop below
      // skips it.
      gamepads[ids[i]] = pad;
      const char* name = SDL_GetGamepadNameForID(ids[i]);
      std::fprintf(stderr, "LAUNCHER controller %s: %s\n", pad ? "opened" : "failed to open", name ? name : "?");
    }
    SDL_free(ids);
  }
  SDL_UpdateGamepads();
  SDL_UpdateJoysticks();
  // While learning, the device being mapped does not move the focus.
  const SDL_JoystickID excluded = learn_step >= 0 ? mapper_id : 0;
  bool confirm = false, back = false, up = false, down = false, left = false, right = false;
  for (const auto& [id, pad] : gamepads) {
    // A gamepad with a saved guitar map is read only through that map in the loop below, so its
    // presses are not counted twice.
    if (!pad || id == excluded || MapFor(id)) continue;
    confirm |= SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_SOUTH);
    back |= SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_EAST);
    const int16_t stick_y = SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY);
    // The stick has a dead zone of ±20000 on each side: -20001 counts as up and -20000 does not;
    // 20001 counts as down and 20000 does not.
    up |= SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_UP) || stick_y < -20000;
    down |= SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_DOWN) || stick_y >= 20001;
    left |= SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_LEFT);
    right |= SDL_GetGamepadButton(pad, SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
  }
  // Guitars with a saved map navigate through it.
  if (SDL_JoystickID* ids = SDL_GetJoysticks(&count)) {
    for (int i = 0; i < count; ++i) {
      const SDL_JoystickID id = ids[i];
      if (id == excluded) continue;
      const zq6plat::GuitarMap* map = MapFor(id);
      if (!map) continue;
      // The reference into the map adds a null entry on first sight, so a failed open is stored
      // and retried.
      SDL_Joystick*& joystick = guitar_joysticks[id];
      if (!joystick) joystick = SDL_OpenJoystick(id);
      if (!joystick) continue;  // tried again next frame
      zq6plat::RawJoystick raw{};
      zq6plat::ReadRawJoystick(joystick, &raw);
      // The raw reading goes through the saved map to the pad bits, then is tested with the same
      // button constants as a gamepad.
      const uint16_t bits = zq6plat::ApplyGuitarMap(*map, raw).buttons;
      namespace pad = zq6plat::pad;
      confirm |= (bits & pad::kA) != 0;
      back |= (bits & pad::kB) != 0;
      up |= (bits & pad::kDpadUp) != 0;
      down |= (bits & pad::kDpadDown) != 0;
      left |= (bits & pad::kDpadLeft) != 0;
      right |= (bits & pad::kDpadRight) != 0;
    }
    SDL_free(ids);
  }
  // All six events are sent every frame, releases too, so a key ImGui saw go down is released once
  // no device holds it.
  ImGuiCompat_AddKeyEvent(io, ImGuiKey_GamepadFaceDown, confirm);
  ImGuiCompat_AddKeyEvent(io, ImGuiKey_GamepadFaceRight, back);
  ImGuiCompat_AddKeyEvent(io, ImGuiKey_GamepadDpadUp, up);
  ImGuiCompat_AddKeyEvent(io, ImGuiKey_GamepadDpadDown, down);
  ImGuiCompat_AddKeyEvent(io, ImGuiKey_GamepadDpadLeft, left);
  ImGuiCompat_AddKeyEvent(io, ImGuiKey_GamepadDpadRight, right);
  // Bits 0-5 in flag order: confirm with down gives 0x09. The value is used only to see when the
  // set changes, for the log.
  const uint32_t bits = uint32_t(confirm) | uint32_t(back) << 1 | uint32_t(up) << 2 | uint32_t(down) << 3 |
                        uint32_t(left) << 4 | uint32_t(right) << 5;
  if (log_pad && bits != pad_bits) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    std::fprintf(stderr,
                 "LAUNCHER pad %02x | sdl keyboard focus %d | imgui nav window %s id %08x cursor %d hovered %08x "
                 "app focus lost %d\n",
                 bits, SDL_GetKeyboardFocus() != nullptr ? 1 : 0, g.NavWindow ? g.NavWindow->Name : "-", g.NavId,
                 ImGuiCompat_NavCursorVisible() ? 1 : 0, g.HoveredId, io.AppFocusLost ? 1 : 0);
  }
  pad_bits = bits;
  // True only on the frame back goes from released to held, so holding it does not repeat the
  // action.
  back_pressed = back && !back_held;
  back_held = back;
}

// Order matters within a frame. The UI is scaled and controllers are polled before anything is
// drawn. Finished tasks are handled before the screen is read, so a screen they change is drawn in
// the same frame. The back action then uses the screen that was actually drawn.
void LauncherApp::Draw(ImGuiIO& io) {
  const float w = io.DisplaySize.x, h = io.DisplaySize.y;
  // Below 760 px the panel takes the full width and the footer hint is not drawn.
  const bool narrow = w < 760;
  // 1. Scale.
  scale = UiScaleFor(w, h);
  SetUiScale(scale);
  const float s = scale;
  // 2-6. Controllers.
  PollGamepads(io);
  // 7. Stage.
  const float t = (zq6os::SwitchSet("ZQ6_LAUNCHER_STILL") || screen == 4)
                      ? 3.1f
                      : std::chrono::duration<float>(std::chrono::steady_clock::now() - start_time).count();
  DrawStage(ImGui::GetBackgroundDrawList(), ImVec2(w, h), t, narrow, flash);
  // The flash fades linearly at 1.6 per second: from 1.0, set by Play, it reaches 0 after 0.625 s
  // and stays there.
  flash = std::max(0.0f, flash - 1.6f * io.DeltaTime);
  // 8. Update check.
  if (update_task && update_task->done) {
    const std::string version = launcher::UpdateVersion(update_task->find_line(" is available "));
    // A finished check with no readable version leaves any known new_version in place.
    if (!version.empty()) new_version = version;
    update_task.reset();
  }
  // 9. Game end.
  if (play_task && play_task->done && screen == 4) {
    const int code = play_task->exit_code;
    std::fprintf(stderr, "LAUNCHER: the game ended (exit code %d)\n", code);
    if (code != 0) {
      notice = "The game stopped with an error (exit code " + std::to_string(code) +
               "). A problem report collects its log.";
    }
    screen.exchange(0);
  }
  // 10. Problem report.
  if (report_task && report_task->done) {
    const std::string line = report_task->find_line("/");
    // On success, the first output line containing "/" is shown as where the report went.
    notice = report_task->exit_code != 0 ? "The problem report could not be saved." : "Problem report saved: " + line;
    report_task.reset();
  }
  // 11. Panel shade.
  const float panel = std::min(narrow ? w : 460 * s, w);
  ImDrawList* background = ImGui::GetBackgroundDrawList();
  background->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(0.75f * panel, h), Rgba(kColInk, 242), Rgba(kColInk, 224),
                                      Rgba(kColInk, 224), Rgba(kColInk, 242));
  background->AddRectFilledMultiColor(ImVec2(0.75f * panel, 0), ImVec2(panel + 80 * s, h), Rgba(kColInk, 224),
                                      Rgba(kColInk, 0), Rgba(kColInk, 0), Rgba(kColInk, 224));
  // 12. The window.
  ImGui::SetNextWindowPos(ImVec2(34 * s, 30 * s));
  // The max with 1 keeps the size positive in a tiny window.
  ImGui::SetNextWindowSize(ImVec2(std::max(panel - 68 * s, 1.0f), std::max(h - 60 * s, 1.0f)));
  ImGui::Begin("##launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  // 13. A new screen's first control takes the focus.
  const int s0 = screen;
  if (s0 != last_screen) {
    focus_request = true;
    last_screen = s0;
  }
  // 14. The screen.
  switch (s0) {
    case 0: DrawHome(); break;
    case 1: DrawSetup(); break;
    case 2: DrawTask(); break;
    case 3: DrawSettings(); break;
    case 4: DrawPlaying(); break;
    case 5: DrawMapper(); break;
    default: break;
  }
  // 15.
  focus_request = false;
  ImGui::End();
  // 16. Footer hint, for the screen shown from the next frame.
  if (!narrow) {
    const FooterHint hint = FooterFor(screen);
    std::string title = hint.title;
    // The cast to unsigned char keeps bytes above 127 out of toupper's undefined negative range.
    for (char& c : title) c = char(std::toupper(static_cast<unsigned char>(c)));
    const std::string text = std::string("  \u00b7  ") + hint.text;
    ImFont* f5 = g_fonts[5] ? g_fonts[5] : ImGui::GetFont();
    const float size5 = kFontSizes[5] * s;
    const float title_w = f5->CalcTextSizeA(size5, FLT_MAX, 0.0f, title.c_str()).x;
    const float text_w = f5->CalcTextSizeA(size5, FLT_MAX, 0.0f, text.c_str()).x;
    const ImVec2 corner(w - 20 * s, h - 18 * s);
    // 13 px of padding each side of the two runs (26 in all), and 8 px above and below the text
    // (16 in all); the box is anchored 20 px from the right and 18 px from the bottom.
    const ImVec2 origin(corner.x - (26 * s + title_w + text_w), corner.y - (size5 + 16 * s));
    ImDrawList* foreground = ImGui::GetForegroundDrawList();
    foreground->AddRectFilled(origin, corner, Rgba(kColInk, 199), 6 * s);
    foreground->AddRect(origin, corner, Rgba(kColCream, 31), 6 * s, 0, 1.0f);
    DrawText(foreground, f5, size5, ImVec2(origin.x + 13 * s, origin.y + 8 * s), Rgb(kColGold), title);
    DrawText(foreground, f5, size5, ImVec2(origin.x + 13 * s + title_w, origin.y + 8 * s), Rgb(kColSilver), text);
  }
  // 17. Back: Escape or a controller's back control, on the screen that was drawn.
  if (ImGuiCompat_IsKeyPressedOnce(ImGuiKey_Escape) || back_pressed) {
    switch (s0) {
      case 5:
        if (learn_step >= 0) {
          MapperStop();
        } else if (mapper_id != 0) {
          MapperClose();
        } else if (MapperOnly()) {
          // closing is set before the quit so the render loop and posted jobs stop.
          closing = true;
          app_context().QuitFromUIThread();
        } else {
          screen.exchange(3);
        }
        break;
      case 3: screen.exchange(0); break;
      case 1:
        if (install.installed) screen.exchange(0);
        break;
      default: break;
    }
  }
}
