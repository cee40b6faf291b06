/*
 * Pure rules behind the options menu: flag texts are read into combo entries and choices are
 * turned back into texts or sizes, a window is fitted and placed on its display, the SDK
 * presenter's output filter is built, flags are backed up and restored through rex::cvar, and the
 * footer's test aids come from environment switches. Most functions are stateless and take
 * everything as arguments. OpenTabOnce, SizePair and FooterAids each keep per-instance state
 * across frames, so the caller must keep one instance alive for the menu's lifetime. SizePair
 * expects Shown and Edited each frame and Commit on Enter, and FooterAids expects CloseNow before
 * OpenQuitNow once per footer frame.
 */
#include "overlay/menu_rules.h"

#include "os/switches.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rex/cvar.h>

namespace zq6menu {

float MenuScale(float display_height) {
  if (!(display_height > 0)) return 1.0f;  // also NaN
  // Height over 720, counted in quarters: 1000 gives 5.56, which rounds to 6 and yields 1.5; 4320
  // gives 24 quarters, or 6, which is clamped to 3.
  const float quarters = std::round(display_height / 720.0f * 4.0f);
  return std::clamp(quarters / 4.0f, 1.0f, 3.0f);
}

bool MovedAfter(bool moved, const MoveInput& in) {
  // Once moved, the result stays moved; before frame 4 or with the button up, nothing changes.
  if (moved || in.frame < 4 || !in.mouse_down) return moved;
  const bool off_centre = std::fabs(in.centre_dx) > 4.0f || std::fabs(in.centre_dy) > 4.0f;
  // Being off centre or dragging only counts while the panel has focus, so another window's drag
  // cannot mark it moved.
  if (off_centre || in.dragging) return in.focused;
  return false;
}

bool OpenTabOnce::Forced(int tab, const char* env) {
  // Only tabs 2 and 3 have a chance to use up; every other tab is never forced.
  bool* asked = tab == 2 ? &controllers_asked_ : tab == 3 ? &content_asked_ : nullptr;
  if (!asked || *asked) return false;
  *asked = true;
  // The chance is spent before the text is checked, so an unset or different variable still uses
  // it up.
  return env && std::strcmp(env, tab == 2 ? "controllers" : "content") == 0;
}

int EntryOf(std::span<const Choice> choices, std::string_view text, int fallback) {
  for (size_t i = 0; i < choices.size(); ++i) {
    // Exact, case-sensitive comparison; the first matching entry wins.
    if (text == choices[i].value) return int(i);
  }
  return fallback;
}

int64_t ReadInteger(std::string_view text, int64_t empty_value) {
  if (text.empty()) return empty_value;
  // strtoll saturates instead of overflowing; the copy ends the text for it.
  const std::string copy(text);
  errno = 0;
  // Leading blanks and a sign are accepted and trailing text ignored: "  42px" reads 42, and "abc"
  // reads 0.
  return std::strtoll(copy.c_str(), nullptr, 10);
}

int NumberEntry(std::span<const int32_t> values, std::string_view text, int32_t empty_value) {
  const int64_t number = ReadInteger(text, empty_value);
  for (size_t i = 0; i < values.size(); ++i) {
    if (number == values[i]) return int(i);
  }
  // An unmatched number falls back to the first entry: with kSdkAfValues, "3" gives entry 2 and
  // "7" gives 0.
  return 0;
}

namespace {

// Both the first and the last rows are 0 x 0. The native first row is replaced by the render
// height's size where it is used, and the last row stands for "Custom...".
constexpr std::pair<int32_t, int32_t> kNativeSizes[] = {{0, 0},       {1280, 720},  {1600, 900}, {1920, 1080},
                                                        {2560, 1440}, {3840, 2160}, {0, 0}};
constexpr std::pair<int32_t, int32_t> kSdkSizes[] = {{0, 0},       {1600, 900}, {1920, 1080},
                                                     {2560, 1440}, {3840, 2160}, {0, 0}};

std::span<const std::pair<int32_t, int32_t>> Sizes(Variant variant) {
  if (variant == Variant::kNative) return kNativeSizes;
  return kSdkSizes;
}

}  // namespace

int SizeRowCount(Variant variant) { return int(Sizes(variant).size()); }

int WindowSizeEntry(Variant variant, std::string_view width, std::string_view height, bool custom) {
  // The custom row is always the last one: 6 for native and 5 for SDK.
  const int custom_row = SizeRowCount(variant) - 1;
  if (custom) return custom_row;
  const int64_t w = ReadInteger(width), h = ReadInteger(height);
  const auto sizes = Sizes(variant);
  // The custom row is excluded from the search, so "0" x "0" matches row 0 and not the custom row.
  for (int row = 0; row < custom_row; ++row) {
    if (w == sizes[size_t(row)].first && h == sizes[size_t(row)].second) return row;
  }
  return custom_row;
}

SizeChoice ChooseWindowSize(Variant variant, int row, std::string_view current_width, uint32_t render_height) {
  SizeChoice choice;
  const int custom_row = SizeRowCount(variant) - 1;
  // An out-of-range row returns the default choice: not custom, with nothing to write.
  if (row < 0 || row > custom_row) return choice;
  if (row == custom_row) {
    choice.custom = true;
    if (ReadInteger(current_width) == 0) choice.write = {{1280, 720}};
  } else if (row == 0 && variant == Variant::kNative) {
    // Height is capped at 4320. For example, a render height of 1080 gives (17280 + 4) / 9 = 1920,
    // so the choice writes 1920 x 1080.
    const uint32_t h = std::min<uint32_t>(render_height, 4320);
    choice.write = {{int32_t(WidthFor(h)), int32_t(h)}};
  } else {
    choice.write = Sizes(variant)[size_t(row)];
  }
  return choice;
}

std::vector<std::string> SizeRowLabels(Variant variant, uint32_t render_height, DisplaySize display) {
  const auto sizes = Sizes(variant);
  const auto labels = variant == Variant::kNative ? std::span<const char* const>(kNativeSizeLabels)
                                                  : std::span<const char* const>(kSdkSizeLabels);
  // Each label table has as many entries as its size table (7 native, 6 SDK), so row indexes line
  // up.
  std::vector<std::string> shown(labels.begin(), labels.end());
  const size_t custom_row = sizes.size() - 1;
  // The custom row never gets the "larger than the display" note.
  for (size_t row = 0; row < custom_row; ++row) {
    std::pair<int64_t, int64_t> size = sizes[row];
    if (row == 0) {
      if (variant == Variant::kNative) {
        const uint32_t h = std::min<uint32_t>(render_height, 4320);
        size = {WidthFor(h), h};
      } else {
        size = {1280, 720};
      }
    }
    // An unknown display side (0) never marks a row as too large.
    const bool wider = display.width != 0 && size.first > display.width;
    const bool taller = display.height != 0 && size.second > display.height;
    if (wider || taller) shown[row] += " - larger than the display";
  }
  return shown;
}

DisplaySize RoomFor(ScreenArea area, FrameBorders borders) {
  const auto side = [](uint32_t whole, int64_t frame) {
    // A negative border total counts as 0; for example, a width of 1920 with 8 + 8 borders leaves
    // 1904.
    return uint32_t(std::max<int64_t>(int64_t(whole) - std::max<int64_t>(frame, 0), 1));
  };
  return {side(area.width, int64_t(borders.left) + borders.right),
          side(area.height, int64_t(borders.top) + borders.bottom)};
}

DisplaySize FitWindowSize(uint32_t width, uint32_t height, DisplaySize room) {
  const bool wide = room.width != 0 && width > room.width;
  const bool tall = room.height != 0 && height > room.height;
  if (!wide && !tall) return {width, height};
  // The side that overflows more takes its room; the other follows the shape, to the nearest pixel.
  const auto scaled = [](uint64_t side, uint64_t to, uint64_t from) {
    return uint32_t(std::max<uint64_t>((side * to + from / 2) / from, 1));
  };
  // Width is the limiting side when only it overflows, or when width / room.width is at least
  // height / room.height, compared by 64-bit cross-multiplication. For example, 3840 x 2160 in
  // 1904 x 1000 gives 3840000 < 4112640, so height limits and the result is 1778 x 1000.
  if (!tall || (wide && uint64_t(width) * room.height >= uint64_t(height) * room.width)) {
    // Reaching this branch means width overflows a known room, so width is at least 2 and the
    // division is defined; an unknown room height leaves the scaled height uncapped.
    return {room.width, std::min(scaled(height, room.width, width), room.height == 0 ? UINT32_MAX : room.height)};
  }
  return {std::min(scaled(width, room.height, height), room.width == 0 ? UINT32_MAX : room.width), room.height};
}

std::pair<int32_t, int32_t> PlaceWindow(std::pair<int32_t, int32_t> at, DisplaySize size, ScreenArea area,
                                        FrameBorders borders, bool centre) {
  const int64_t frame_width = int64_t(size.width) + borders.left + borders.right;
  const int64_t frame_height = int64_t(size.height) + borders.top + borders.bottom;
  const int64_t left = int64_t(at.first) - borders.left, top = int64_t(at.second) - borders.top;
  const bool on_area = left >= area.x && top >= area.y && left + frame_width <= int64_t(area.x) + area.width &&
                       top + frame_height <= int64_t(area.y) + area.height;
  // A window is kept where it is only when its whole frame lies on the area and no centring was
  // asked for.
  if (on_area && !centre) return at;
  const auto centred = [](int64_t start, uint32_t whole, int64_t frame) {
    // When the frame is larger than the area, the offset is 0, so the frame starts at the area's
    // edge.
    return start + std::max<int64_t>((int64_t(whole) - frame) / 2, 0);
  };
  // Borders are added back to turn the frame's corner into the client area's corner: a 1296-wide
  // frame on a 1920-wide area starts at 312, so the client area starts at 320.
  return {int32_t(centred(area.x, area.width, frame_width) + borders.left),
          int32_t(centred(area.y, area.height, frame_height) + borders.top)};
}

std::pair<int32_t, int32_t> ClampWindowSize(int64_t width, int64_t height, DisplaySize display) {
  // The display's side, where known, lowers the upper bound, but never below the lower one.
  const auto upper = [](int64_t low, int64_t high, uint32_t side) {
    // With a display width of 1600, the upper bound is 1600; with 500, it is raised to 640. A
    // typed 99999 therefore becomes 1600 or 640.
    return side == 0 ? high : std::clamp<int64_t>(side, low, high);
  };
  return {int32_t(std::clamp<int64_t>(width, 640, upper(640, 7680, display.width))),
          int32_t(std::clamp<int64_t>(height, 360, upper(360, 4320, display.height)))};
}

namespace {

// A flag's text as the field shows it: a number within the field's integer range.
int32_t FieldNumber(std::string_view text) {
  return int32_t(std::clamp<int64_t>(ReadInteger(text), INT32_MIN, INT32_MAX));
}

}  // namespace

std::string SizePair::Shown(int field, std::string_view flag) const {
  if (field < 0 || field > 1) return {};
  // Typed text is shown as it is, even when it has no digits.
  if (typed_[field]) return *typed_[field];
  return std::to_string(FieldNumber(flag));
}

void SizePair::Edited(int field, std::string_view text, std::string_view shown) {
  // An unchanged field is not recorded, so it keeps following its flag.
  if (field < 0 || field > 1 || text == shown) return;
  typed_[field] = std::string(text);
}

std::pair<int32_t, int32_t> SizePair::Commit(std::string_view flag_width, std::string_view flag_height,
                                             DisplaySize display) {
  const auto value = [](const std::optional<std::string>& typed, std::string_view flag) {
    // Typed text with no digit falls back to the flag, as if nothing had been typed.
    if (typed && typed->find_first_of("0123456789") != std::string::npos) return ReadInteger(*typed);
    return int64_t(FieldNumber(flag));
  };
  const std::pair<int32_t, int32_t> size =
      ClampWindowSize(value(typed_[0], flag_width), value(typed_[1], flag_height), display);
  Forget();
  return size;
}

ResolutionEntries RenderResolutionEntries(std::string_view value, uint32_t render_height) {
  ResolutionEntries entries;
  // The five presets come first, so "Auto" lands at index 5, which is kAutoEntry.
  for (const Preset& preset : kPresets) entries.labels.emplace_back(preset.label);
  char text[96];
  std::snprintf(text, sizeof text, "Auto - as the window (%up now)", render_height);
  entries.labels.emplace_back(text);
  std::string lower(value);
  // "Auto" matches in any case.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "auto") {
    entries.shown = kAutoEntry;
    return entries;
  }
  for (size_t i = 0; i < std::size(kPresets); ++i) {
    // A preset is chosen by the current render height, not by the flag's text.
    if (kPresets[i].height == render_height) {
      entries.shown = int(i);
      return entries;
    }
  }
  // For example, a height of 1800 gives "1800p (2.50x)" as entry 6.
  std::snprintf(text, sizeof text, "%up (%.2fx)", render_height, double(render_height) / 720.0);
  entries.labels.emplace_back(text);
  entries.shown = kAutoEntry + 1;
  return entries;
}

std::optional<std::string> RenderResolutionValue(int entry) {
  // Entry 6, and any other value outside 0..5, writes nothing.
  if (entry >= 0 && entry < int(std::size(kPresets))) return kPresets[entry].value;
  if (entry == kAutoEntry) return "auto";
  return std::nullopt;
}

rex::ui::Presenter::GuestOutputPaintConfig PaintConfig(rex::ui::Presenter::GuestOutputPaintConfig base,
                                                       std::string_view effect, int32_t cas, int32_t fsr,
                                                       std::string_view dither) {
  using Effect = rex::ui::Presenter::GuestOutputPaintConfig::Effect;
  base.effect = effect == "fsr" ? Effect::kFsr : effect == "cas" ? Effect::kCas : Effect::kBilinear;
  // CAS 50 gives 0.5 and 250 is capped at 1.0; FSR 15 gives 1.5 and 30 is capped at 2.
  base.cas_additional_sharpness = cas > 0 ? std::min(float(cas) / 100.0f, 1.0f) : 0.0f;
  base.fsr_sharpness_reduction = fsr > 0 ? std::min(float(fsr) / 10.0f, 2.0f) : 0.0f;
  base.dither = dither == "true";
  return base;
}

std::string PaintConfigLine(std::string_view effect, int32_t cas, int32_t fsr, std::string_view dither) {
  char text[64];
  // The raw flag numbers are printed, not the clamped strengths that PaintConfig uses.
  std::snprintf(text, sizeof text, " cas=%d%% fsr_softness=%d/10 dither=%d\n", cas, fsr, dither == "true" ? 1 : 0);
  return "GFX output filter=" + std::string(effect) + text;
}

void RestoreOriginals(FlagBackup* backup) {
  // Every flag is backed up before any flag is reset.
  backup->clear();
  for (const char* name : kRestoreFlags) backup->emplace_back(name, rex::cvar::GetFlagByName(name));
  for (const char* name : kRestoreFlags) rex::cvar::ResetToDefault(name);
}

void UndoRestore(FlagBackup* backup) {
  for (const auto& [name, value] : *backup) rex::cvar::SetFlagByName(name, value);
  // Clearing the backup makes a second undo do nothing.
  backup->clear();
}

std::optional<double> QuitYesSeconds(const char* text) {
  const std::optional<double> seconds = zq6os::DecimalText(text);
  if (!seconds || *seconds < 0) return std::nullopt;
  return seconds;
}

FooterAids FooterAids::FromEnvironment() {
  return FooterAids(zq6os::SwitchSet("ZQ6_TEST_CLOSE"), zq6os::SwitchSet("ZQ6_TEST_QUIT_POPUP"),
                    QuitYesSeconds(zq6os::SwitchText("ZQ6_TEST_QUIT_YES")));
}

bool FooterAids::CloseNow(double now) {
  // The first call sets the start time, so the 6 seconds count from the footer's first draw.
  if (!first_draw_) first_draw_ = now;
  return test_close_ && now - *first_draw_ > 6.0;
}

bool FooterAids::OpenQuitNow() {
  if (!quit_popup_ || test_opened_) return false;
  // The counter stops at 300, so this keeps returning true on every later call until
  // NoteQuitOpened is called.
  if (frames_ == 300) return true;
  ++frames_;
  return false;
}

}  // namespace zq6menu
