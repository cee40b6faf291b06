/*
 * Works out the launcher's data and prefix folders from the environment and reads the installer's
 * install.json into an InstallInfo by scanning for keys, not by parsing JSON. ReadInstall uses the
 * others in turn: Prefix picks the folder, ReadFile reads the record under the size cap, JsonValue
 * pulls out each field, and the presence of the game's app folder decides `installed`.
 */
#include "launcher/install_record.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "os/switches.h"
#include "os/zq6os.h"

std::string DataHome() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home) return data_home;
  return zq6os::HomeDir() + "/.local/share";
}

std::string Prefix() {
  if (const char* prefix = zq6os::SwitchNonEmpty("ZQ6_PREFIX")) return prefix;
  return DataHome() + "/zq6-recomp";
}

std::string ReadFile(const std::string& path, bool* refused, std::string* reason) {
  // A pipe or device in the file's place could block the UI thread for ever, a huge file hold it for
  // long: the safe open refuses both.
  std::string text;
  const bool read = zq6os::ReadWholeFile(path, kLauncherFileBytes, &text, reason);
  // errno comes from the failed read, so a missing file or folder is no refusal; anything else
  // that failed, such as a permission error, is.
  if (refused) *refused = !read && errno != ENOENT && errno != ENOTDIR;
  return text;
}

std::string JsonValue(std::string_view text, const char* key) {
  const std::string needle = std::string("\"") + key + "\"";
  const size_t at = text.find(needle);
  if (at == std::string_view::npos) return {};
  const size_t colon = text.find(':', at + needle.size());
  if (colon == std::string_view::npos) return {};
  size_t i = colon + 1;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
  if (i == text.size()) return {};
  if (text[i] == '"') {
    const size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(i + 1, close - i - 1));
  }
  // An unquoted value runs to its terminator or to the end of the text: in {"size": 12, "x": 1}
  // the key size gives "12".
  const size_t end = text.find_first_of("\n,}", i);
  return std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}

InstallInfo ReadInstall() {
  InstallInfo info;
  const std::string prefix = Prefix();
  const std::string text = ReadFile(prefix + "/install.json");
  std::error_code error;
  // The error_code overload keeps a failing check, such as a permission error, from throwing; any
  // error counts as not installed.
  info.installed = !text.empty() && std::filesystem::exists(prefix + "/app/zq6", error) && !error;
  info.version = JsonValue(text, "version");
  info.xex_sha1 = JsonValue(text, "xex_sha1").substr(0, 8);
  info.installed_time = JsonValue(text, "installed").substr(0, 16);
  info.game_dir = JsonValue(text, "game_dir");
  return info;
}

std::string DisplayPath(const std::string& path) { return path; }
