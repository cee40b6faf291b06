// The launcher's folders and the install record that the outside installer leaves in the prefix folder.
// The launcher only reads the record; nothing here writes, creates or deletes a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// XDG_DATA_HOME when set and not empty, else the home folder followed by "/.local/share" (just that when
// HOME is unset). Read from the environment on every call.
std::string DataHome();

// ZQ6_PREFIX when set and not empty, else the data home followed by "/zq6-recomp". Nothing is normalised:
// a trailing "/" of the variable stays.
std::string Prefix();

// The records and settings the launcher reads whole (install.json, zq6.toml) hold some hundred bytes; a
// larger file is refused with one line and left as it is.
inline constexpr uint64_t kLauncherFileBytes = 1 << 20;

// The whole file as raw bytes; "" when it cannot be opened or read (missing, unreadable, a folder, anything
// but a regular file, or above kLauncherFileBytes). `refused` (may be null) is set when something stands
// at the path that could not be read whole: a writer must not replace it. With `reason`, the refusal is
// said there rather than in a line of its own.
std::string ReadFile(const std::string& path, bool* refused = nullptr, std::string* reason = nullptr);

// The text of the value of `key` in JSON text, found by a scan rather than a parse: the first quoted
// occurrence of the key anywhere (nested, or as another key's value), the first ':' after it, then only
// blanks and line feeds skipped. A quoted value ends at the next '"' (no escapes are read); an unquoted
// one at a line feed, ',' or '}' and keeps trailing blanks and carriage returns. "" when not found.
std::string JsonValue(std::string_view text, const char* key);

// What the launcher knows of the installed game.
struct InstallInfo {
  bool installed = false;      // the record is not empty and prefix + "/app/zq6" exists
  std::string version;         // "version", whole
  std::string xex_sha1;        // "xex_sha1", its first 8 characters
  std::string installed_time;  // "installed", its first 16 characters
  std::string game_dir;        // "game_dir", whole: the folder a rebuild starts from

  InstallInfo() = default;
  InstallInfo(InstallInfo&&) = default;
  InstallInfo& operator=(InstallInfo&&) = default;
};

// The record at Prefix() + "/install.json". A missing or empty record gives an empty one; a record whose
// game is missing is read all the same, with `installed` false.
InstallInfo ReadInstall();

// A path as shown to the user: byte for byte the text given (paths are UTF-8 on this platform).
std::string DisplayPath(const std::string& path);
