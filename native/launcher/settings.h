// The launcher's key and value view of the built game's settings file, prefix + "/app/zq6.toml". The
// file is shared with the in-game options menu: the launcher reads `key = value` lines and, to change one
// key, rewrites the file keeping every other line byte for byte.
#pragma once

#include <map>
#include <string>

struct Settings {
  std::string path;                          // set by Load
  std::map<std::string, std::string> values;  // the file's keys as last read or set

  // path = Prefix() + "/app/zq6.toml"; values = the file's key lines (a later duplicate wins). A missing,
  // unreadable or folder path gives an empty map.
  void Load();

  // Replaces the first line of `key` with `key = value` (the value in double quotes when `quoted`), or
  // adds that line at the top level: before the line on which the file's first table begins, else after
  // the last line; a missing or empty file first gets the header naming both writers. The file is
  // replaced as one step, or rewritten in place when its folder takes no new file or it is a mount point of
  // its own (zq6os::ReplaceFile for a user's file). When that fails, the file cannot be read whole, the
  // user may not write it, the new text would be larger than the game's start or the next Load reads, or
  // the key or value holds a line break, the file stays as it was, `values` keeps the file's value, one
  // "LAUNCHER: cannot save" line says why, and so does `reason` (when given) for the window: false then.
  bool Set(const std::string& key, const std::string& value, bool quoted, std::string* reason = nullptr);

  // True exactly when the key's value is "true"; an absent or empty value gives `default_value`.
  bool GetBool(const std::string& key, bool default_value) const;
};
