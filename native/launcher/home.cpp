// The home screen: title, the PLAY or SET UP card, the status strip, the guitar check, five rows and the
// notice.
#include <cstring>
#include <string>

#include "launcher/launcher_app.h"
#include "launcher/look.h"
#include "os/process.h"
#include "platform/guitar_classifier.h"

// The home column is drawn top to bottom in the launcher window. Each card or row returns true on
// the frame it is chosen, and its action runs at once, mostly by switching `screen` or starting a
// task.
void LauncherApp::DrawHome() {
  const float s = scale;
  // 1. Header: the name in two runs, with its shadow and glow.
  PushLauncherFont(0);
  {
    ImFont* font = ImGui::GetFont();
    const float f0 = kFontSizes[0] * s;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    Glow(ImGui::GetBackgroundDrawList(), ImVec2(p.x + 105 * s, p.y + 34 * s), ImVec2(190 * s, 80 * s),
         Rgba(kColRed, 77));
    static constexpr const char* kFirst = "Ve";
    static constexpr const char* kSecond = "lmora";
    const float wa = font->CalcTextSizeA(f0, FLT_MAX, 0.0f, kFirst).x;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The shadow is drawn first, 3 px lower in blood colour, then the face on top. The second run
    // is placed after the width of the first, measured at the same font and size.
    DrawText(list, font, f0, ImVec2(p.x, p.y + 3 * s), Rgb(kColBlood), kFirst);
    DrawText(list, font, f0, ImVec2(p.x + wa, p.y + 3 * s), Rgb(kColBlood), kSecond);
    DrawText(list, font, f0, p, Rgb(kColCream), kFirst);
    DrawText(list, font, f0, ImVec2(p.x + wa, p.y), Rgb(kColRed), kSecond);
    // The text was drawn straight into the draw list, so this reserves its height for the layout
    // below.
    ImGui::Dummy(ImVec2(10, 0.95f * f0));
  }
  ImGuiCompat_PopFont();
  Eyebrow("Native PC port \u00b7 built from your copy");
  ImGui::Dummy(ImVec2(1, 6 * s));
  // 2-3. The primary card, focused on the screen's first frame.
  if (focus_request) ImGui::SetKeyboardFocusHere(0);
  // Demo mode offers PLAY even with nothing installed.
  if (demo || install.installed) {
    // The caption keeps the first ten characters of the record's "installed" value, which
    // ReadInstall already cut to 16.
    const std::string caption =
        install.installed_time.empty() ? "Ready" : "Built " + install.installed_time.substr(0, 10);
    if (BigButton("##play", "PLAY", "Green fret or Enter", caption)) Play();
  } else {
    if (BigButton("##setup", "SET UP", "Build the game from", "your own copy")) screen.exchange(1);
  }
  ImGui::Dummy(ImVec2(1, 2 * s));
  // 5. Status strip.
  Stats({{"Game", install.installed ? "Built" : "Not built"},
         {"Version", install.version.empty() ? "-" : install.version},
         {"Disc", install.xex_sha1.empty() ? "-" : install.xex_sha1}},
        install.installed ? 1 : 0);
  ImGui::Dummy(ImVec2(1, 4 * s));
  // 7. Guitar check: the first connected guitar with no saved map that the mapper has not opened yet.
  SDL_JoystickID offered = 0;
  std::string offered_name;
  int count = 0;
  if (SDL_JoystickID* ids = SDL_GetJoysticks(&count)) {
    for (int i = 0; i < count && !offered; ++i) {
      const SDL_JoystickID id = ids[i];
      const char* sdl_name = SDL_GetJoystickNameForID(id);
      const std::string name = sdl_name ? sdl_name : "";
      const int type = SDL_GetJoystickTypeForID(id);
      zq6plat::DeviceIdentity identity;
      identity.vendor = SDL_GetJoystickVendorForID(id);
      identity.product = SDL_GetJoystickProductForID(id);
      identity.name = name;
      // Gamepad and guitar types get codes of their own for the classifier; every other type gives
      // 0.
      identity.sdl_type = type == SDL_JOYSTICK_TYPE_GAMEPAD ? 1 : type == SDL_JOYSTICK_TYPE_GUITAR ? 6 : 0;
      if (zq6plat::Classify(identity).kind != zq6plat::DeviceKind::kGuitar) continue;
      if (MapFor(id)) continue;
      // Room for SDL's GUID text; this text is the key that mapper_seen is checked against.
      char guid[40] = {};
      SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, int(sizeof guid));
      if (mapper_seen.contains(guid)) continue;
      offered = id;
      // Names of 23 bytes or more are cut: a 30-byte name shows as its first 21 bytes and "...".
      offered_name = name.size() >= 23 ? name.substr(0, 21) + "..." : name;
    }
    SDL_free(ids);
  }
  if (offered && Row("Check your guitar", "Connected: " + offered_name, 4)) {
    // Maps are reloaded before the device opens; the screen changes only when the open succeeds,
    // and a failure leaves its reason in mapper_message.
    MapperLoad();
    if (MapperOpen(offered)) screen.exchange(5);
  }
  // 8-12. The rows.
  if (Row("Settings", "Resolution, fullscreen, intro", 0)) {
    settings.Load();
    screen.exchange(3);
  }
  if (Row("Saves", "Open the folder", 1)) zq6os::OpenWithDesktop(DataHome() + "/zq6");
  const bool update_known = !new_version.empty();
  // The row acts only while a newer version is known; without one, pressing it does nothing.
  if (Row(update_known ? "Update available" : "Updates",
          update_known ? "Version " + new_version + " is out" : "You have the newest version", 2) &&
      update_known) {
    StartTask(Task::Kind::Update, {"update", "--apply"});
  }
  // While a report is saving the row does nothing; Draw reads the result and sets the notice.
  if (Row("Problem report", report_task ? "Saving..." : "For a GitHub issue", 3) && !report_task) {
    report_task = std::make_unique<Task>(Task::Kind::Report, std::vector<std::string>{"report"});
  }
  const bool rebuild = install.installed;
  if (Row(rebuild ? "Rebuild the game" : "Install from your copy",
          rebuild ? "After an update, or to repair" : "ISO, folder or default.xex", 4)) {
    // A rebuild needs the record's game_dir; an installed game with none falls back to the set-up
    // screen.
    if (rebuild && !install.game_dir.empty()) {
      StartTask(Task::Kind::Rebuild, {"install", install.game_dir, "--rebuild"});
    } else {
      screen.exchange(1);
    }
  }
  // 13. The notice, drawn as plain text: it may hold a path or installer output.
  if (!notice.empty()) {
    ImGui::Dummy(ImVec2(1, 4 * s));
    TextPlain(g_fonts[5], kColRose, notice);
  }
}
