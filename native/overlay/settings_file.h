// The settings file zq6.toml as the options menu's Save writes it: the menu's 30 flags (the saved rows of
// menu_settings.h, in its order) as TOML lines, merged into what the file already holds.
//
// The file is shared: the SDK's flag registry loads it at start, the launcher edits it key by key and the
// user may edit it by hand. So Save rewrites only the values of the menu's own keys, wherever the file
// defines them (a line of their own, a dotted key, an inline table), adds the missing ones at the top
// level, and keeps every other byte. A new file, an empty one or one that is
// not readable TOML (which the registry could not load either) is written afresh: the header, then the
// 30 lines in the menu's order. Values are written so that both TOML readers give back exactly the
// flag's text: quoted as basic strings with escapes, unquoted only for decimal integers and booleans.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// zq6.toml is read whole (at start, by the launcher and before a Save): a larger file is refused, kept as
// it is, and never replaced by a Save. Real ones hold some dozen lines.
inline constexpr uint64_t kZq6SettingsFileBytes = 1 << 20;

inline constexpr std::string_view kZq6SettingsHeader = "# ZQ6 graphics settings (written by the in-game menu, F2)";

// A flag's text as a TOML value. With `plain`, a decimal integer that fits 64 bits (no leading zeros) or
// exactly "true" / "false" stays as it is; everything else becomes a basic string in double quotes with
// "\\" and "\"" escaped and U+0000..U+001F and U+007F as \uXXXX. Nothing for a text that is not UTF-8.
std::optional<std::string> Zq6TomlValue(std::string_view text, bool plain);

// toml++ builds the document on the calling thread's stack, a level of the tree at a time: a file of some
// kilobytes nested tens of thousands deep (a key of that many parts, or inline tables each under a long
// key) would overflow the UI thread's. No text deeper than this many levels reaches it (a real file has
// two or three). It is the parser's own bound on nested values, so a file it reads for its nesting alone
// is never refused here.
inline constexpr int kZq6TomlMaxDepth = 256;
// Line (from 1) of the first place in the text nested more than kZq6TomlMaxDepth levels deep, 0 when
// there is none. Levels are counted as the parser nests the document: each part of a table header, each
// part of a key under that table (the tables a dotted key opens, then its value), and each value in an
// array or inline table one deeper than its container; an array or inline table is the value of its
// key's last part, a scalar value is a level too. Dots in values (numbers, times), strings and comments
// do not count.
int Zq6TomlTooDeepLine(std::string_view text);

// Whether toml++ (the SDK's loader) reads the text as a TOML document; a text too deep is not handed to it.
bool Zq6TomlReadable(std::string_view text);

// Where a key added at the top level of the text goes: the start of the line on which its first table
// begins (a [table] or [[array of tables]] header, a dotted key's first part, an inline table). A line
// added at the end would be read as a key of the table above it, which the SDK's loader never reads as a
// flag in "log", in an array of tables or deeper. Nothing when the text holds no table, or is not a TOML
// document (which the loader does not read at all): the end is the top level then.
std::optional<size_t> Zq6TopLevelInsertAt(std::string_view text);

struct Zq6SettingsText {
  std::string text;
  // Why the old text cannot be merged nor replaced (nested too deep to be read safely); `text` is then
  // empty and the file must stay as it is.
  std::string refused;
  // Keys whose value cannot be written (not UTF-8, or the file uses the name for a table); an old line of
  // such a key is kept as it was.
  std::vector<std::string> left_out;
};
// The file's new text from its old text (empty: none) and each flag's current text.
Zq6SettingsText Zq6BuildSettingsText(std::string_view old_text,
                                     const std::function<std::string(const std::string&)>& value_of);

struct Zq6SaveResult {
  bool ok = false;
  std::string reason;  // why not, when !ok
  std::vector<std::string> left_out;
};
// Save: reads the file at `path` (a missing one counts as empty), builds the text from the flag registry
// and replaces the file as one step, or rewrites it in place when its folder takes no new file
// (zq6os::ReplaceFile for a user's file). On failure the file (or whatever stands at the path) is left
// as it was: a file too large or too deep to read, one the user may not write, a new text larger than
// the next start reads (kZq6SettingsFileBytes).
Zq6SaveResult Zq6SaveSettings(const std::filesystem::path& path);
