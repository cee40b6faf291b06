// The guitar mapper screen: the device list, the device view with its live rows, learning a map control by
// control, and saving it into the guitar-map file the game reads.
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL3/SDL_init.h>
#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "launcher/look.h"
#include "os/printable.h"
#include "os/switches.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each step n learns output n: it fills mapper_map.sources[n] and sets bit n of learned_mask, so
// all 13 steps fit in the 32-bit mask, and a full run goes from step 0 to step 12.
constexpr int kSteps = 13;
// These are the two analog steps. Detection there needs kMinTravel of movement, and an axis starts
// a timed measurement instead of being stored at once.
constexpr int kWhammy = int(zq6plat::MapOutput::kWhammy);
constexpr int kTilt = int(zq6plat::MapOutput::kTilt);
// After a step starts nothing is detected, so a control still moving from the previous step is not taken.
constexpr Clock::duration kSettle = 250ms;
// The tilt step's rest: long enough to take the playing pose.
constexpr Clock::duration kTiltRest = 4s;
// An axis must move more than this to be detected, and its measured travel must exceed it to be stored.
constexpr int32_t kMinTravel = 5000;
// A measurement ends when the chosen axis has stayed put this long.
constexpr Clock::duration kQuiet = 1200ms;

// Step indices are converted to MapOutput here. Label feeds messages and rows; Key is compared
// with the ZQ6_TEST_MAPPER_ONLY text.
const char* Label(int output) { return zq6plat::MapOutputLabel(zq6plat::MapOutput(output)); }
const char* Key(int output) { return zq6plat::MapOutputKey(zq6plat::MapOutput(output)); }

float Seconds(Clock::duration d) { return std::chrono::duration<float>(d).count(); }

// The hat mask is part of the identity, so two directions of one hat count as different controls
// when duplicates are searched.
bool SameControl(const zq6plat::MapSource& a, const zq6plat::MapSource& b) {
  return a.kind == b.kind && a.index == b.index && a.hat_mask == b.hat_mask;
}

// "Raw:" and every control that is down or off centre, then every axis.
std::string RawLine(const zq6plat::RawJoystick& cur) {
  std::string line = "Raw:";
  for (int i = 0; i < cur.button_count; ++i) {
    // buttons is a bitmask with bit i for button i. For example, with button_count 3 and buttons
    // 0b101, this adds " b0 b2". Only non-zero hats are listed, but every axis is printed whatever
    // its value.
    if (cur.buttons >> i & 1) line += " b" + std::to_string(i);
  }
  for (int j = 0; j < cur.hat_count; ++j) {
    if (cur.hats[size_t(j)]) line += " h" + std::to_string(j) + "=" + std::to_string(cur.hats[size_t(j)]);
  }
  for (int k = 0; k < cur.axis_count; ++k) line += " a" + std::to_string(k) + "=" + std::to_string(cur.axes[size_t(k)]);
  return line;
}

}  // namespace

// When mapper_clock is set, every settle, tilt-rest and quiet deadline is measured on it instead
// of the steady clock.
Clock::time_point LauncherApp::MapperNow() const { return mapper_clock ? mapper_clock() : Clock::now(); }

// Reloads the map list from the file and records map_state, which MapFileWritable later checks
// before any write.
void LauncherApp::MapperLoad() {
  map_path = Zq6GuitarMapPath(Prefix() + "/app");
  maps = zq6plat::LoadGuitarMaps(map_path, &map_state);
  // Once this is set, MapFor and DrawMapper no longer reload the file each frame; only an explicit
  // call reloads it.
  maps_loaded = true;
  // The navigation reopens mapped guitars under the new maps.
  for (auto& [id, joystick] : guitar_joysticks) {
    if (joystick) SDL_CloseJoystick(joystick);
  }
  guitar_joysticks.clear();
}

// Loads the maps on first use, then matches the device by its GUID text, vendor, product and name.
// The list screen calls this for every row on every frame.
const zq6plat::GuitarMap* LauncherApp::MapFor(SDL_JoystickID id) {
  if (!maps_loaded) MapperLoad();
  // SDL writes the GUID as 32 hex digits plus a terminator, which fits in this buffer.
  char guid[40] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, int(sizeof guid));
  const char* name = SDL_GetJoystickNameForID(id);
  return zq6plat::FindGuitarMap(maps, guid, SDL_GetJoystickVendorForID(id), SDL_GetJoystickProductForID(id),
                                name ? name : "");
}

// Any open device is closed first, so only one mapper_joystick is ever held. On failure mapper_id
// stays 0 from that close, so the list screen keeps showing, now with the error.
bool LauncherApp::MapperOpen(SDL_JoystickID id) {
  MapperClose();
  mapper_joystick = SDL_OpenJoystick(id);
  if (!mapper_joystick) {
    mapper_message = std::string("Could not open it: ") + SDL_GetError();
    return false;
  }
  mapper_id = id;
  char guid[40] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, int(sizeof guid));
  mapper_seen.insert(guid);
  // The saved map is copied, so edits in mapper_map leave maps untouched until MapperSave writes
  // and reloads them.
  if (const zq6plat::GuitarMap* saved = MapFor(id)) {
    mapper_map = *saved;
    mapper_message =
        "Your saved mapping. Press each control and watch its row; choose a row to learn that control again.";
  } else {
    mapper_map = zq6plat::AutoGuitarMap(id);
    mapper_message =
        "Detected automatically: this is how the game reads it now. Press each control and watch its row; choose a "
        "row that is wrong to learn it again.";
  }
  return true;
}

// Resets the device view and all learning state. mapper_id 0 sends DrawMapper back to the list.
// maps and mapper_map are left as they are.
void LauncherApp::MapperClose() {
  if (mapper_joystick) SDL_CloseJoystick(mapper_joystick);
  mapper_joystick = nullptr;
  mapper_id = 0;
  capturing = false;
  mapper_dirty = false;
  learn_single = false;
  learned_mask = 0;
  learn_step = -1;
  mapper_message.clear();
}

// ---- learning ----

void LauncherApp::MapperLearn(int step, bool single) {
  learn_single = single;
  mapper_message.clear();
  MapperStartStep(step);
}

// The baseline is the raw state at the step's start. Controls already down or off centre there are
// not taken as new, and step_started starts the settle or tilt-rest period.
void LauncherApp::MapperStartStep(int step) {
  learn_step = step;
  capturing = false;
  zq6plat::ReadRawJoystick(mapper_joystick, &learn_baseline);
  step_started = MapperNow();
}

// A single-output learn ends after its one step. A full run advances while learn_step is at most
// 11, and ends with the summary message after step 12. Both endings also save at once when the
// test switch is set.
void LauncherApp::MapperNextStep() {
  if (learn_single) {
    learn_single = false;
    learn_step = -1;
  } else if (learn_step <= kSteps - 2) {
    MapperStartStep(learn_step + 1);
    return;
  } else {
    learn_step = -1;
    mapper_message = "All controls learned. Try them below, then save.";
  }
  if (zq6os::SwitchSet("ZQ6_TEST_MAPPER")) MapperSave();
}

// The output keeps its previous source, and its learned bit stays clear, so its row keeps its
// earlier colour.
void LauncherApp::MapperSkip() {
  mapper_message = std::string(Label(learn_step)) + " skipped";
  MapperNextStep();
}

// Sources stored so far and mapper_dirty are kept, so a partly learned map can still be saved.
void LauncherApp::MapperStop() {
  learn_step = -1;
  capturing = false;
  mapper_message = "Learning stopped.";
}

bool LauncherApp::MapFileWritable() const {
  // A file that exists but could not be read (or was refused) holds maps nobody has seen: replacing it
  // would lose every other controller's map.
  return map_state == zq6plat::MapFileState::kLoaded || map_state == zq6plat::MapFileState::kAbsent;
}

// Saves the maps, and says why on standard error when it cannot.
bool LauncherApp::SaveMaps(const std::vector<zq6plat::GuitarMap>& list) const {
  std::string reason;
  if (zq6plat::SaveGuitarMaps(map_path, list, &reason)) return true;
  std::fprintf(stderr, "LAUNCHER: cannot save %s: %s\n", zq6os::PrintableName(map_path).c_str(),
               zq6os::PrintableName(reason).c_str());
  return false;
}

// The new list keeps every other device's entry and replaces this GUID's entry with mapper_map.
void LauncherApp::MapperSave() {
  std::vector<zq6plat::GuitarMap> list;
  for (const zq6plat::GuitarMap& map : maps) {
    if (map.guid != mapper_map.guid) list.push_back(map);
  }
  list.push_back(mapper_map);  // the device's entry moves to the end of the file on every save
  // If the file cannot be written, mapper_dirty stays set and mapper_map keeps the edits, so Save
  // stays available.
  if (MapFileWritable() && SaveMaps(list)) {
    mapper_dirty = false;
    mapper_message = "Saved to " + DisplayPath(map_path) + ". The game uses it the next time it starts.";
    std::fprintf(stderr, "LAUNCHER guitar map saved: %s -> %s\n", zq6os::PrintableName(mapper_map.name).c_str(),
                 zq6os::PrintableName(map_path).c_str());
  } else {
    mapper_message = "Could not write " + DisplayPath(map_path);
  }
  // Reloading picks up what is now on disk and reopens the navigation's guitars under it;
  // mapper_message is left as set above.
  MapperLoad();
}

// The entry is erased from the in-memory list first, and the shortened list is written. mapper_map
// itself is kept, so the view goes on showing the same sources, now as unsaved.
void LauncherApp::MapperRemove() {
  std::erase_if(maps, [&](const zq6plat::GuitarMap& map) { return map.guid == mapper_map.guid; });
  const bool ok = MapFileWritable() && SaveMaps(maps);
  mapper_message = ok ? "Mapping removed: the game reads this controller as before." : "Could not write " + DisplayPath(map_path);
  MapperLoad();  // after a failure this brings the entry back from the unchanged file
  mapper_dirty = false;
}

// Needs learn_step in 0..12. It records the source, marks the output learned in this session, logs
// the result and moves to the next step.
void LauncherApp::MapperStore(const zq6plat::MapSource& source, const std::string& suffix) {
  mapper_map.sources[size_t(learn_step)] = source;
  mapper_dirty = true;
  learned_mask |= 1u << learn_step;
  mapper_message = std::string(Label(learn_step)) + " = " + zq6plat::DescribeSource(source) + suffix;
  std::fprintf(stderr, "LAUNCHER mapper: %s\n", mapper_message.c_str());
  MapperNextStep();
}

void LauncherApp::MapperLearnFrame(const zq6plat::RawJoystick& cur) {
  const Clock::time_point now = MapperNow();
  // The tilt step waits kTiltRest so the player can take the pose, except in test mode; every
  // other step waits kSettle.
  const Clock::duration hold = learn_step == kTilt && !test_mapper ? kTiltRest : kSettle;
  // A control held when the step started drops out of the baseline once released, so pressing it again
  // counts as new.
  learn_baseline.buttons &= cur.buttons;
  // Hats are pruned the same way as buttons, bit by bit of each hat's direction value.
  for (size_t j = 0; j < learn_baseline.hats.size(); ++j) learn_baseline.hats[j] &= cur.hats[j];
  const Clock::duration elapsed = now - step_started;

  if (learn_step == kWhammy) {
    Text(g_fonts[3], kColGold, "Push the whammy bar all the way down and hold it");
  } else if (learn_step == kTilt) {
    Text(g_fonts[3], kColGold, "%s",
         elapsed < hold ? "Hold the guitar as you play and keep it still" : "Now raise the neck straight up and hold it");
  } else {
    Text(g_fonts[3], kColGold, "Press: %s", Label(learn_step));
  }
  if (learn_single) {
    Text(g_fonts[5], kColRose, "Skip keeps it as it was; Esc stops.");
  } else {
    Text(g_fonts[5], kColRose, "Step %d of %d. Skip what your guitar does not have; Esc stops.", learn_step + 1, kSteps);
  }
  // A countdown for the rest period. For example, with elapsed at 1.5 s of a 4 s hold, it shows
  // "2.5 s".
  if (learn_step == kTilt && elapsed < hold && !test_mapper) {
    Text(g_fonts[5], kColCream, "%.1f s", Seconds(hold - elapsed));
  }

  if (elapsed < hold) {
    // While settling, the baseline follows the axes: the rest pose is whatever the player holds now.
    learn_baseline.axes = cur.axes;
    if (capturing) MapperMeasure(cur, now);
  } else if (capturing) {
    MapperMeasure(cur, now);
  } else {
    MapperDetect(cur, now);
  }

  // The step may have ended during this frame (stored, skipped or stopped), so the buttons are
  // drawn only while learning goes on.
  if (learn_step >= 0) {
    if (focus_request) ImGui::SetKeyboardFocusHere(0);
    if (StyledButton("Skip", true)) MapperSkip();
    SameLineIfFits("Stop");
    if (StyledButton("Stop", false)) MapperStop();
  }
}

// Each time Update reports movement, the deadline moves kQuiet ahead. For example, the last
// movement at 2.0 s gives a result at 3.2 s if the axis then stays still.
void LauncherApp::MapperMeasure(const zq6plat::RawJoystick& cur, Clock::time_point now) {
  if (capture.Update(cur)) capture_deadline = now + kQuiet;
  const float left = Seconds(capture_deadline - now);
  Text(g_fonts[5], kColCream, "Hold it there... %.1f s", std::max(left, 0.0f));
  if (left > 0) return;
  zq6plat::MapSource source;
  const bool ok = capture.Result(kMinTravel, &source);
  // The measurement ends whatever the result, so a failed one returns to detection on the next
  // frame.
  capturing = false;
  // A travel too short to be the control is dropped; detection goes on against the same baseline.
  if (ok) MapperStore(source, "");
}

void LauncherApp::MapperDetect(const zq6plat::RawJoystick& cur, Clock::time_point now) {
  // A working copy, so masking learned axes leaves the real baseline unchanged.
  zq6plat::RawJoystick base = learn_baseline;
  uint32_t ignore = 0;
  // Axes learned for other outputs can never be detected or measured again.
  for (int k = 0; k < kSteps; ++k) {
    const zq6plat::MapSource& other = mapper_map.sources[size_t(k)];
    // Only axes learned in this session for other outputs are masked, and only indices 0..15,
    // which keeps base.axes indexing and the ignore bits bounded.
    if (k == learn_step || !(learned_mask >> k & 1) || other.kind != zq6plat::MapSource::kAxis || other.index > 15) {
      continue;
    }
    // Copying the current value into the baseline makes the difference zero, so DetectSource
    // cannot report this axis.
    base.axes[other.index] = cur.axes[other.index];
    ignore |= 1u << other.index;
  }
  const bool analog_step = learn_step == kWhammy || learn_step == kTilt;
  zq6plat::MapSource source;
  // Analog steps need kMinTravel of axis movement; button steps use a threshold of 0. Nothing
  // changed means the frame waits.
  if (!zq6plat::DetectSource(base, cur, analog_step ? kMinTravel : 0, &source)) return;
  // An axis on an analog step starts a measurement: tilt in kCurrent mode, whammy in kExtreme
  // mode. A button or hat found on an analog step falls through and is stored like any button.
  if (analog_step && source.kind == zq6plat::MapSource::kAxis) {
    capturing = true;
    capture.Start(base, learn_step == kTilt ? zq6plat::AxisCapture::Mode::kCurrent : zq6plat::AxisCapture::Mode::kExtreme,
                  ignore);
    capture.Update(cur);
    capture_deadline = now + kQuiet;
    return;
  }
  // One button or hat direction drives one output: the latest owner of this control, if any.
  int dup = -1;
  // Searching from the highest index down finds the latest owner first.
  for (int k = kSteps - 1; k >= 0; --k) {
    if (k != learn_step && SameControl(mapper_map.sources[size_t(k)], source)) {
      dup = k;
      break;
    }
  }
  std::string suffix;
  if (dup >= 0) {
    // An owner learned in this session keeps the control, and the press is refused.
    if (learned_mask >> dup & 1) {
      mapper_message = zq6plat::DescribeSource(source) + " is already " + Label(dup) + ": press another control, or Skip.";
      std::fprintf(stderr, "LAUNCHER mapper: %s\n", mapper_message.c_str());
      // It counts again only once released and pressed anew.
      zq6plat::ReadRawJoystick(mapper_joystick, &learn_baseline);
      return;
    }
    // The stored or automatic map had it: the other output gives it up.
    mapper_map.sources[size_t(dup)] = zq6plat::MapSource{};
    suffix = std::string(" (") + Label(dup) + " is now unset: learn it too)";
  }
  MapperStore(source, suffix);
}

// ---- the screen ----

void LauncherApp::MapperReadTestSwitches() {
  // The switches are read once per run. A ZQ6_TEST_MAPPER value also turns on test_mapper, which
  // shortens the tilt rest.
  if (mapper_test_read) return;
  mapper_test_read = true;
  if (const char* v = zq6os::SwitchText("ZQ6_TEST_MAPPER")) test_device = v;
  if (const char* v = zq6os::SwitchText("ZQ6_TEST_MAPPER_ONLY")) test_only = v;
  test_mapper = test_device.has_value();
}

void LauncherApp::MapperTestOpen(SDL_JoystickID id, const char* name) {
  test_started = true;  // at most once per run, even when the open fails
  if (!MapperOpen(id)) return;
  int step = 0;
  // If the ZQ6_TEST_MAPPER_ONLY text equals an output's key, only that output is learned;
  // otherwise a full run starts at step 0.
  for (int n = 0; test_only && n < kSteps; ++n) {
    if (*test_only == Key(n)) {
      step = n;
      learn_single = true;
    }
  }
  std::fprintf(stderr, "LAUNCHER test: learning '%s'%s%s\n", name, test_only ? " only " : "",
               test_only ? test_only->c_str() : "");
  // Starting the step directly, rather than through MapperLearn, keeps the message MapperOpen set.
  MapperStartStep(step);
}

void LauncherApp::DrawMapper() {
  MapperReadTestSwitches();
  const float s = scale;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10 * s, 7 * s));
  Eyebrow("Guitar mapping");
  if (!maps_loaded) MapperLoad();
  // An unplugged device is detected here. The message is set after MapperClose because MapperClose
  // clears it.
  if (mapper_id != 0 && !SDL_JoystickConnected(mapper_joystick)) {
    MapperClose();
    mapper_message = "The guitar was unplugged.";
  } else if (mapper_id == 0) {
    DrawMapperList();
  } else {
    DrawMapperDevice();
  }
  ImGui::PopStyleVar();
}

void LauncherApp::DrawMapperList() {
  const float s = scale;
  Text(g_fonts[1], kColCream, "Pick your guitar");
  Text(g_fonts[5], kColRose,
       "For guitars whose whammy, tilt or buttons the game does not see (guitars made for other consoles, for "
       "one). Xbox 360 guitars work without a mapping.");
  ImGui::Dummy(ImVec2(1, 4 * s));
  int count = 0;
  // The returned array belongs to the caller and is freed with SDL_free after the loop.
  SDL_JoystickID* ids = SDL_GetJoysticks(&count);
  if (focus_request && count > 0) ImGui::SetKeyboardFocusHere(0);
  for (int i = 0; ids && i < count; ++i) {
    const SDL_JoystickID id = ids[i];
    const char* name = SDL_GetJoystickNameForID(id);
    ImGui::PushID(int(id));
    const bool pressed = Row(name && *name ? name : "Controller", MapFor(id) ? "mapped" : "not mapped", i % 5);
    ImGui::PopID();
    // The first device whose name contains the test switch text is opened once, without a click.
    if (test_device && !test_started && name && std::string(name).find(*test_device) != std::string::npos) {
      MapperTestOpen(id, name);
    } else if (pressed) {
      MapperOpen(id);
    }
  }
  SDL_free(ids);
  if (count == 0) Text(g_fonts[4], kColRose, "No controller found. Plug the guitar in: it shows up here.");
  if (!mapper_message.empty()) Text(g_fonts[5], kColOrange, "%s", mapper_message.c_str());
  ImGui::Dummy(ImVec2(1, 4 * s));
  // When only the mapper runs, the button quits the app; otherwise it switches the launcher to
  // screen 3.
  if (StyledButton(MapperOnly() ? "Close" : "Back", true)) {
    if (MapperOnly()) {
      closing = true;
      app_context().QuitFromUIThread();
    } else {
      screen.exchange(3);
    }
  }
}

void LauncherApp::DrawMapperDevice() {
  zq6plat::RawJoystick cur;
  // The raw state is read once per frame and shared by the learn prompt, the rows and the raw
  // line.
  zq6plat::ReadRawJoystick(mapper_joystick, &cur);
  Text(g_fonts[1], kColCream, "%s", mapper_map.name.empty() ? "Controller" : mapper_map.name.c_str());
  if (learn_step >= 0) {
    MapperLearnFrame(cur);
  } else {
    // Only the GUID is matched here, because vendor, product and name are passed empty.
    const bool saved = zq6plat::FindGuitarMap(maps, mapper_map.guid, 0, 0, "") != nullptr;
    if (mapper_dirty) {
      Text(g_fonts[5], kColGold, "Changed, not saved yet");
    } else if (saved) {
      Text(g_fonts[5], kColSlate, "Saved mapping (the game reads this guitar through it)");
    } else {
      Text(g_fonts[5], kColSlate, "Automatic (nothing saved: the game reads it like this already)");
    }
    if (focus_request) ImGui::SetKeyboardFocusHere(0);
    if (StyledButton("Learn all controls", true)) MapperLearn(0, false);
    const char* save_label = mapper_dirty ? "Save" : "Saved";
    SameLineIfFits(save_label);
    // The button reads "Saved" and does nothing until there is an unsaved change.
    if (StyledButton(save_label, false) && mapper_dirty) MapperSave();
    if (saved) {
      SameLineIfFits("Remove");
      if (StyledButton("Remove", false)) MapperRemove();
    }
    SameLineIfFits("Back");
    // Return at once: MapperClose has closed the device, so the rows must not read it this frame.
    if (StyledButton("Back", false)) {
      MapperClose();
      return;
    }
  }
  if (!mapper_message.empty()) Text(g_fonts[5], kColOrange, "%s", mapper_message.c_str());
  DrawMapperRows(cur);
  Text(g_fonts[5], kColSlate, "%s", RawLine(cur).c_str());
}

void LauncherApp::DrawMapperRows(const zq6plat::RawJoystick& cur) {
  const float s = scale;
  // The rows show what the game would receive through mapper_map, not only the raw inputs.
  const zq6plat::Pad bars = zq6plat::ApplyGuitarMap(mapper_map, cur);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float avail = ImGui::GetContentRegionAvail().x;
  const float h = 21 * s;
  const float t = kFontSizes[5] * s;
  ImFont* font = g_fonts[5] ? g_fonts[5] : ImGui::GetFont();
  for (int n = 0; n < kSteps; ++n) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::PushID(n);
    // The width is kept at 1 pixel or more, since an invisible button needs a non-zero size.
    const bool pressed = ImGui::InvisibleButton("row", ImVec2(std::max(avail, 1.0f), h), ImGuiButtonFlags_EnableNav);
    ImGui::PopID();
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemFocused();
    // A row pressed while not learning learns that output alone.
    if (pressed && learn_step < 0) MapperLearn(n, true);
    const bool step_row = n == learn_step;
    if (hot || step_row) {
      list->AddRectFilled(pos, ImVec2(pos.x + avail, pos.y + h), Rgba(kColMaroon, step_row ? 230 : 153), 4 * s);
    }
    const ImVec2 c(pos.x + 9 * s, pos.y + h / 2);
    // The first five rows take the fret colours; the other rows are silver.
    const uint32_t indicator = n <= 4 ? kFret[size_t(n)] : kColSilver;
    if (n == kWhammy || n == kTilt) {
      const float left = pos.x + avail - 70 * s;
      list->AddRectFilled(ImVec2(left, pos.y + 0.3f * h), ImVec2(pos.x + avail, pos.y + 0.7f * h), 0xFF15152A, 3 * s);
      const int16_t v = n == kWhammy ? bars.thumb_rx : bars.thumb_ry;
      // This maps the signed value onto a 70-unit bar. For example, -32768 fills 0, 32767 fills
      // all 70, and 0 fills about 35 at scale 1.
      const float fill = float(int32_t(v) + 32768) / 65535.0f * 70 * s;
      list->AddRectFilled(ImVec2(left, pos.y + 0.3f * h), ImVec2(left + fill, pos.y + 0.7f * h), Rgb(kColGold), 3 * s);
      list->AddCircle(c, 5 * s, Rgba(indicator, 0xcc), 0, 1.0f);
    } else if (zq6plat::SourceLevel(mapper_map.sources[size_t(n)], cur) >= 0.5f) {
      list->AddCircleFilled(c, 5.5f * s, Rgb(indicator));
    } else {
      list->AddCircle(c, 5 * s, Rgba(indicator, 0x99), 0, 1.0f);
    }
    const float text_y = pos.y + (h - t) / 2;
    DrawText(list, font, t, ImVec2(pos.x + 22 * s, text_y), Rgb(step_row ? kColCream : kColSilver), Label(n));
    const zq6plat::MapSource& source = mapper_map.sources[size_t(n)];
    // Slate means no source. Gold means learned in this session. Rose means the source comes from
    // the saved or automatic map.
    const uint32_t color = source.kind == zq6plat::MapSource::kNone ? kColSlate
                           : (learned_mask >> n & 1)                ? kColGold
                                                                    : kColRose;
    DrawText(list, font, t, ImVec2(pos.x + 0.45f * avail, text_y), Rgb(color), zq6plat::DescribeSource(source));
  }
}
