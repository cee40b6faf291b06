// The options menu's rules that need no ImGui: the panel's scale and when it counts as moved, the tabs
// forced open, what each control of the GRAPHICS tab shows for a flag's text and what a choice writes,
// the output filter handed to the SDK presenter, the restore and its undo, and the footer's test aids.
// The menu's drawing code asks these; tests check them from tables.
//
// Flags are read as text and may hold anything: every rule below falls back to a documented entry and
// reads numbers without overflow.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rex/ui/presenter.h>

#include "overlay/menu_settings.h"

namespace zq6menu {

// ---- the panel ----

// The panel's scale with the native GPU: display height / 720 rounded to the nearest quarter (halves away
// from zero), within 1..3; 1 for a height that is not a positive number. The SDK GPU keeps 1.
float MenuScale(float display_height);

// Whether the panel counts as moved by the user after this frame. Before it is moved, from the fourth
// frame on, with the left button down: a centre more than 4 pixels off the display's centre on an axis,
// or a drag of more than 2 pixels (ImGui's own test), makes it moved exactly when the panel has the focus.
struct MoveInput {
  int frame = 0;  // the menu's frame counter, 1 on its first frame
  bool mouse_down = false;
  float centre_dx = 0, centre_dy = 0;  // panel centre minus display centre
  bool dragging = false;
  bool focused = false;
};
bool MovedAfter(bool moved, const MoveInput& input);

// The tabs, in their order.
inline constexpr const char* kTabs[] = {"GRAPHICS", "GAME", "CONTROLLERS", "DOWNLOADABLE CONTENT"};
inline constexpr int kTabCount = 4;

// ZQ6_OPEN_TAB forces CONTROLLERS ("controllers") or DOWNLOADABLE CONTENT ("content") open on the first
// menu frame of the process only: each tab's first ask uses up its chance, whatever the variable says.
class OpenTabOnce {
 public:
  // Whether `tab` is forced now; env is the variable's text (null: unset).
  bool Forced(int tab, const char* env);

 private:
  bool controllers_asked_ = false;
  bool content_asked_ = false;
};

// ---- the GRAPHICS tab's tables ----

// A combo entry: its label and the flag text it stands for.
struct Choice {
  const char* label;
  const char* value;
};

inline constexpr Choice kNativeModes[] = {{"Borderless fullscreen (recommended)", "true"}, {"Windowed", "false"}};
inline constexpr Choice kSdkModes[] = {{"Fullscreen - borderless (recommended)", "true"}, {"Windowed", "false"}};
inline constexpr Choice kVsync[] = {{"On - no tearing (waits for the screen)", "fifo"},
                                    {"Smooth - no tearing, lower latency", "mailbox"},
                                    {"Off - tearing, lowest latency", "immediate"}};
inline constexpr Choice kMsaa[] = {{"Auto (off at 4K)", "auto"}, {"On", "on"}, {"Off", "off"}};
inline constexpr Choice kFilters[] = {{"Original (bilinear)", "bilinear"},
                                      {"CAS - sharpening", "cas"},
                                      {"FSR 1 - upscaling with sharpening", "fsr"}};
inline constexpr Choice kFxaa[] = {{"Off (original)", "none"}, {"FXAA", "fxaa"}, {"FXAA - extreme quality", "fxaa_extreme"}};
inline constexpr Choice kScale[] = {{"1x - 720p (original)", "1"}, {"2x - 1440p (heavy)", "2"}};
// Anisotropic filtering: the same labels for both variants, over render_anisotropy (native) or
// anisotropic_override (SDK).
inline constexpr const char* kAfLabels[] = {"Original (as the game sets it)", "2x", "4x", "8x", "16x"};
inline constexpr int32_t kNativeAfValues[] = {0, 2, 4, 8, 16};
inline constexpr int32_t kSdkAfValues[] = {-1, 2, 3, 4, 5};

// The entry whose value is exactly `text`, else `fallback`.
int EntryOf(std::span<const Choice> choices, std::string_view text, int fallback);
// The display-mode entry: the first for "true", else the second.
inline int ModeEntry(std::string_view fullscreen) { return fullscreen == "true" ? 0 : 1; }
// The entry whose number equals `text` read as a decimal integer (leading blanks and a sign allowed, the
// rest ignored; `empty_value` for an empty text, 0 for text without digits), else the first.
int NumberEntry(std::span<const int32_t> values, std::string_view text, int32_t empty_value);
// A flag's text as a decimal integer: `empty_value` for "", 0 without digits, clamped to 64 bits.
int64_t ReadInteger(std::string_view text, int64_t empty_value = 0);

// Window sizes: native has seven rows (the first computed from the render height), the SDK variant six
// (the first 0 x 0); the last row of both is "Custom...".
inline constexpr const char* kNativeSizeLabels[] = {
    "Default (as tall as the render resolution)", "720p (1280x720)", "900p (1600x900)", "1080p (1920x1080)",
    "1440p (2560x1440)", "2160p (3840x2160)", "Custom..."};
inline constexpr const char* kSdkSizeLabels[] = {"Default (1280x720)", "900p (1600x900)", "1080p (1920x1080)",
                                                 "1440p (2560x1440)", "4K (3840x2160)", "Custom..."};
enum class Variant { kNative, kSdk };
int SizeRowCount(Variant variant);
// The shown row: "Custom..." while the custom flag is set; else the row of exactly this size (0 x 0 is the
// first); else "Custom...".
int WindowSizeEntry(Variant variant, std::string_view width, std::string_view height, bool custom);
// What choosing `row` does: the new custom flag, and the size to write (width first), if any. The native
// first row is (16 x H + 4) / 9 by H for the render height H; "Custom..." writes 1280 x 720 only when the
// current width is 0.
struct SizeChoice {
  bool custom = false;
  std::optional<std::pair<int32_t, int32_t>> write;
};
SizeChoice ChooseWindowSize(Variant variant, int row, std::string_view current_width, uint32_t render_height);
// The size of the display the window is on, in the window's own (logical) pixels; 0 x 0 when unknown.
struct DisplaySize {
  uint32_t width = 0;
  uint32_t height = 0;
};
// The committed pair of "Width x height": width within 640..7680, height within 360..4320, and, when the
// display is known, no wider or taller than it (but never below 640 x 360): a size typed by a slip of the
// hand must not push the centred menu off the screen, where nobody could reach it to undo the slip.
std::pair<int32_t, int32_t> ClampWindowSize(int64_t width, int64_t height, DisplaySize display = {});
// "Width x height" is one input over two fields (0 width, 1 height). What the player typed in a field is
// kept from frame to frame, a move to the other field or a click elsewhere included, until Enter in either
// field commits both, or until another size is chosen; nothing typed reaches the flags before that Enter.
// A field nothing was typed in shows its flag.
class SizePair {
 public:
  // The text the field shows: what was typed in it, else its flag as a number.
  std::string Shown(int field, std::string_view flag) const;
  // The field's text after the player had it this frame: kept as typed when it is not what it showed.
  void Edited(int field, std::string_view text, std::string_view shown);
  // Enter in either field: the size to write, width first, clamped (ClampWindowSize) within `display`. A
  // field takes its typed number, or its flag's when nothing, or no digit, was typed in it. What was typed
  // is forgotten.
  std::pair<int32_t, int32_t> Commit(std::string_view flag_width, std::string_view flag_height,
                                     DisplaySize display = {});
  // Another size chosen (or the pair no longer shown): what was typed is dropped.
  void Forget() { typed_ = {}; }
  bool typing() const { return typed_[0] || typed_[1]; }

 private:
  std::array<std::optional<std::string>, 2> typed_;
};
// The rows' labels as the list shows them: a row whose size is wider or taller than the display (when
// known) reads "<label> - larger than the display", since the window gets a smaller size there. The native
// first row's size is the render height's 16:9 size, the SDK's first row 1280 x 720.
std::vector<std::string> SizeRowLabels(Variant variant, uint32_t render_height, DisplaySize display);

// ---- the window on its display ----

// A rectangle of the desktop in the window's logical pixels (a display's usable area).
struct ScreenArea {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};
// The frame the window manager draws around a window, on each side (all 0 without one).
struct FrameBorders {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
};
// The room a window's client area has on `area` inside its frame (each side at least 1).
DisplaySize RoomFor(ScreenArea area, FrameBorders borders);
// The size a window asked to be width x height gets in `room`: as asked when it fits; else scaled down
// until it fits, its shape kept (a 16:9 size stays 16:9) and each side rounded to the nearest pixel, at
// least 1. A room of 0 (not known) leaves the size as asked.
DisplaySize FitWindowSize(uint32_t width, uint32_t height, DisplaySize room);
// Where a window's client area of `size`, now with its top-left corner at `at`, goes so that its frame lies
// wholly on `area`: centred on the area when `centre` is set (a window just opened) or when its frame
// crosses an edge of the area at `at`, else where it is (a place the player chose is kept). The frame's
// top-left corner is never before the area's.
std::pair<int32_t, int32_t> PlaceWindow(std::pair<int32_t, int32_t> at, DisplaySize size, ScreenArea area,
                                        FrameBorders borders, bool centre = false);

// The 16:9 width of a height, as the menu computes it.
inline uint32_t WidthFor(uint32_t height) { return uint32_t((16ull * height + 4) / 9); }

// Render resolution: five presets, "Auto - as the window (<H>p now)", and a seventh entry "<H>p (<x>x)"
// only when the flag is not "auto" (any case) and the render height is no preset's.
struct Preset {
  const char* label;
  uint32_t height;
  const char* value;
};
inline constexpr Preset kPresets[] = {{"720p - the console's image (1x)", 720, "720p"},
                                      {"900p (1.25x)", 900, "900p"},
                                      {"1080p - Full HD (1.5x)", 1080, "1080p"},
                                      {"1440p - Quad HD (2x)", 1440, "1440p"},
                                      {"2160p - 4K (3x)", 2160, "2160p"}};
inline constexpr int kAutoEntry = 5;
struct ResolutionEntries {
  std::vector<std::string> labels;
  int shown = 0;
};
ResolutionEntries RenderResolutionEntries(std::string_view value, uint32_t render_height);
// The text choosing `entry` writes: a preset's value, "auto", or nothing (the seventh entry).
std::optional<std::string> RenderResolutionValue(int entry);

// ---- the SDK presenter's output filter ----

// The presenter's configuration `base` with the flags' output filter: the effect ("fsr" FSR, "cas" CAS,
// else bilinear), CAS sharpness cas / 100 and FSR softness fsr / 10 (each 0 unless above 0, at most 1 and
// 2), dither exactly when "true". The other fields stay as in `base`.
rex::ui::Presenter::GuestOutputPaintConfig PaintConfig(rex::ui::Presenter::GuestOutputPaintConfig base,
                                                       std::string_view effect, int32_t cas, int32_t fsr,
                                                       std::string_view dither);
// "GFX output filter=<effect> cas=<cas>% fsr_softness=<fsr>/10 dither=<0|1>\n".
std::string PaintConfigLine(std::string_view effect, int32_t cas, int32_t fsr, std::string_view dither);

// ---- the footer ----

using FlagBackup = std::vector<std::pair<std::string, std::string>>;
// Fills `backup` (replacing what it held) with the text of each flag of kRestoreFlags (menu_settings.h),
// then resets them to their defaults in the same order.
void RestoreOriginals(FlagBackup* backup);
// Writes the backed-up texts back in backup order and empties it.
void UndoRestore(FlagBackup* backup);

// ZQ6_TEST_QUIT_YES: seconds of 0 or more; anything else (a text that is not wholly a number, a negative
// or not finite number, unset) means no automatic yes.
std::optional<double> QuitYesSeconds(const char* text);

// The footer's test aids, read once per process: ZQ6_TEST_CLOSE closes the menu on any frame later than
// 6 s after the footer's first draw; ZQ6_TEST_QUIT_POPUP opens the quit confirmation on the footer frame
// that finds 300 counted (the 301st) unless one was opened before; ZQ6_TEST_QUIT_YES answers "Yes, quit"
// once the confirmation has been open that long (0: in the frame it opened).
class FooterAids {
 public:
  FooterAids(bool test_close, bool quit_popup, std::optional<double> quit_yes)
      : test_close_(test_close), quit_popup_(quit_popup), quit_yes_(quit_yes) {}
  static FooterAids FromEnvironment();

  // Once per footer frame, in this order. `now` in seconds on any steady clock.
  bool CloseNow(double now);
  bool OpenQuitNow();
  // Any opening of the confirmation (the button's too) ends the frame count.
  void NoteQuitOpened() { test_opened_ = true; }
  bool YesNow(double opened_at, double now) const {
    return quit_yes_ && now - opened_at >= *quit_yes_;
  }

 private:
  bool test_close_;
  bool quit_popup_;
  std::optional<double> quit_yes_;
  std::optional<double> first_draw_;
  bool test_opened_ = false;
  int frames_ = 0;
};

}  // namespace zq6menu
