// The settings the options menu saves, restores or reports, in one table: each row says how the menu's
// Save writes the key to zq6.toml (or that it does not), its place in "Restore originals" and in the
// problem report's settings section, and, for the keys the launcher's settings screen shows, the value that
// screen reads when the file names none. Every list of these keys comes from here, so a key added to the
// menu is saved, restored and reported where its row says, and nowhere else by accident.
//
// The rows are in the settings file's order; the restore list and the report keep orders of their own,
// given by each row's place in them (-1: not in that list). The places are checked when this is compiled:
// each list's places run from 0 without a gap or a repeat.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zq6menu {

// How Save writes a key's value: not at all, as a TOML string, or as it is (booleans and integers).
enum class Saved { kNo, kQuoted, kPlain };

struct MenuSetting {
  const char* key;
  Saved saved;
  int restore;  // place in "Restore originals", -1: left alone
  int report;   // place in the problem report's settings section, -1: not listed
  // The launcher's settings screen shows the key and reads this when the file holds no value for it (the
  // flag's own default); null: not on that screen.
  const char* launcher_default;
};

inline constexpr MenuSetting kMenuSettings[] = {
    // key                       saved            restore report launcher_default
    {"present_effect",           Saved::kQuoted,  0,      0,     nullptr},
    {"startup_mode",             Saved::kQuoted,  11,     16,    "normal"},
    {"swap_post_effect",         Saved::kQuoted,  14,     7,     nullptr},
    {"render_resolution",        Saved::kQuoted,  15,     -1,    "720p"},
    {"msaa",                     Saved::kQuoted,  16,     -1,    "auto"},
    {"present_mode",             Saved::kQuoted,  18,     -1,    nullptr},
    {"keyboard_player",          Saved::kQuoted,  12,     17,    nullptr},
    {"keyboard_strum",           Saved::kQuoted,  13,     18,    nullptr},
    // The keyboard actions' keys, in the actions' order.
    {"kb_green",                 Saved::kQuoted,  19,     -1,    nullptr},
    {"kb_red",                   Saved::kQuoted,  20,     -1,    nullptr},
    {"kb_yellow",                Saved::kQuoted,  21,     -1,    nullptr},
    {"kb_blue",                  Saved::kQuoted,  22,     -1,    nullptr},
    {"kb_orange",                Saved::kQuoted,  23,     -1,    nullptr},
    {"kb_strum_up",              Saved::kQuoted,  24,     -1,    nullptr},
    {"kb_strum_down",            Saved::kQuoted,  25,     -1,    nullptr},
    {"kb_start",                 Saved::kQuoted,  26,     -1,    nullptr},
    {"kb_select",                Saved::kQuoted,  27,     -1,    nullptr},
    {"kb_whammy",                Saved::kQuoted,  28,     -1,    nullptr},
    {"present_dither",           Saved::kPlain,   1,      1,     nullptr},
    {"fullscreen",               Saved::kPlain,   -1,     8,     "false"},
    {"native_2x_msaa",           Saved::kPlain,   6,      6,     nullptr},
    {"anisotropic_override",     Saved::kPlain,   2,      4,     nullptr},
    {"resolution_scale",         Saved::kPlain,   3,      5,     nullptr},
    {"render_anisotropy",        Saved::kPlain,   17,     -1,    nullptr},
    {"window_width",             Saved::kPlain,   4,      9,     nullptr},
    {"window_height",            Saved::kPlain,   5,      10,    nullptr},
    {"gfx_cas_sharpness",        Saved::kPlain,   7,      3,     nullptr},
    {"gfx_fsr_softness",         Saved::kPlain,   8,      2,     nullptr},
    {"controller_guitars_first", Saved::kPlain,   9,      20,    "true"},
    {"show_fps",                 Saved::kPlain,   10,     19,    "false"},
    // Not the menu's: set on the command line or by the program, and named in the report.
    {"vsync",                    Saved::kNo,      -1,     11,    nullptr},
    {"audio_latency",            Saved::kNo,      -1,     12,    nullptr},
    {"audio_maxqframes",         Saved::kNo,      -1,     13,    nullptr},
    {"audio_output",             Saved::kNo,      -1,     14,    nullptr},
    {"input_reader",             Saved::kNo,      -1,     15,    nullptr},
};

// The row of a key; at compile time, a key that has none does not compile.
constexpr const MenuSetting& MenuSettingOf(std::string_view key) {
  for (const MenuSetting& setting : kMenuSettings) {
    if (key == setting.key) return setting;
  }
  throw "no menu setting of that name";
}

namespace menu_settings_detail {

constexpr size_t CountPlaced(int MenuSetting::*place) {
  size_t count = 0;
  for (const MenuSetting& setting : kMenuSettings) count += setting.*place >= 0 ? 1 : 0;
  return count;
}

// The keys at their places; places that leave a gap, repeat or run past the end stop the compile.
template <size_t N>
constexpr std::array<const char*, N> InPlaceOrder(int MenuSetting::*place) {
  std::array<const char*, N> keys{};
  for (const MenuSetting& setting : kMenuSettings) {
    const int at = setting.*place;
    if (at < 0) continue;
    if (size_t(at) >= N || keys[size_t(at)]) throw "a place out of range, or taken twice";
    keys[size_t(at)] = setting.key;
  }
  return keys;
}

// Save writes the quoted keys first, then the plain ones.
constexpr bool QuotedBeforePlain() {
  bool plain_seen = false;
  for (const MenuSetting& setting : kMenuSettings) {
    if (setting.saved == Saved::kPlain) plain_seen = true;
    if (setting.saved == Saved::kQuoted && plain_seen) return false;
  }
  return true;
}

}  // namespace menu_settings_detail

static_assert(menu_settings_detail::QuotedBeforePlain(), "the settings file holds its quoted keys first");

// The flags "Restore originals" resets, in order.
inline constexpr auto kRestoreFlags = menu_settings_detail::InPlaceOrder<menu_settings_detail::CountPlaced(
    &MenuSetting::restore)>(&MenuSetting::restore);
// The flags the problem report lists, in order.
inline constexpr auto kReportedFlags = menu_settings_detail::InPlaceOrder<menu_settings_detail::CountPlaced(
    &MenuSetting::report)>(&MenuSetting::report);

}  // namespace zq6menu
