#include "launcher/settings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "launcher/install_record.h"
#include "os/zq6os.h"
#include "overlay/settings_file.h"

namespace {

constexpr std::string_view kHeader = "# ZQ6 settings (written by the launcher and the in-game menu, F2)\n";

// Trailing blanks, tabs and carriage returns first, then leading blanks and tabs.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Calls `visit` with each line of `text` split at '\n', like getline: "a\n" is one line, "a" too.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The key of a key line; false for an empty line, a comment (a '#' in the first column) or a line with
// no '='.
bool KeyOf(std::string_view line, std::string_view* key) {
  if (line.empty() || line.front() == '#') return false;
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  *key = Trim(line.substr(0, equals));
  return true;
}

// Every key line of `text` into `values`; a later line of a key replaces the earlier value.
void ReadKeyLines(std::string_view text, std::map<std::string, std::string>* values) {
  ForEachLine(text, [&](std::string_view line) {
    std::string_view key;
    if (!KeyOf(line, &key)) return;
    std::string_view value = Trim(line.substr(line.find('=') + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    (*values)[std::string(key)] = value;
  });
}

}  // namespace

void Settings::Load() {
  path = Prefix() + "/app/zq6.toml";
  values.clear();
  ReadKeyLines(ReadFile(path), &values);
}

bool Settings::Set(const std::string& key, const std::string& value, bool quoted, std::string* reason) {
  // One line on standard error, and the reason for the window.
  const auto refuse = [&](std::string why) {
    std::fprintf(stderr, "LAUNCHER: cannot save %s: %s\n", path.c_str(), why.c_str());
    if (reason) *reason = std::move(why);
    return false;
  };
  // A line break would split the key line in two and leave a line the game reads differently.
  if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
    return refuse("the setting " + key + " holds a line break");
  }
  const std::string new_line = key + " = " + (quoted ? "\"" + value + "\"" : value);
  bool refused = false;
  std::string why;
  const std::string text = ReadFile(path, &refused, &why);
  if (refused) return refuse(why);
  std::string out;
  bool found = false;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view line_key;
    if (!found && KeyOf(line, &line_key) && line_key == key) {
      out += new_line;
      found = true;
    } else {
      out += line;
    }
    out += '\n';
  });
  if (out.empty()) out = kHeader;
  if (!found) {
    // At the top level, where the game reads its flags: after the last line a key would belong to the
    // table that ends the file (the SDK's [log] levels, say), which the game does not read.
    const std::optional<size_t> at = Zq6TopLevelInsertAt(out);
    out.insert(at ? *at : out.size(), new_line + '\n');
  }

  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // Neither the game's start nor the launcher's next Load reads a larger file.
  const uint64_t readers_bound = std::min(kZq6SettingsFileBytes, kLauncherFileBytes);
  if (!zq6os::ReplaceFile(path, out, &why, {.user_file = true, .max_bytes = readers_bound})) {
    // The screen shows what the game will read: the file's own value of the key, if it has one.
    std::map<std::string, std::string> file_values;
    ReadKeyLines(text, &file_values);
    if (const auto it = file_values.find(key); it != file_values.end()) {
      values[key] = it->second;
    } else {
      values.erase(key);
    }
    return refuse(why);
  }
  values[key] = value;
  return true;
}

bool Settings::GetBool(const std::string& key, bool default_value) const {
  const auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return default_value;
  return it->second == "true";
}
