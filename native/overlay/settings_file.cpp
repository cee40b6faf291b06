#include "overlay/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <toml++/toml.h>

#include <rex/cvar.h>

#include "os/zq6os.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = uint8_t(text[i]);
    size_t length;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = uint8_t(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// A TOML decimal integer that fits 64 bits: an optional sign, then 0 or digits without a leading zero.
bool IsTomlInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (digits.size() > 1 && digits.front() == '0') return false;
  const std::string copy(text);
  errno = 0;
  std::strtoll(copy.c_str(), nullptr, 10);
  return errno != ERANGE;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = uint8_t(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Whether a line defines `key` itself: the key bare or in quotes, then "=" (a dotted key or an inline
// table defines something else).
bool DefinesKey(std::string_view line, std::string_view key) {
  line = TrimLeft(line);
  for (const std::string_view quote : {"", "\"", "'"}) {
    std::string_view rest = line;
    if (!rest.starts_with(quote)) continue;
    rest.remove_prefix(quote.size());
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    if (!rest.starts_with(quote)) continue;
    rest.remove_prefix(quote.size());
    if (TrimLeft(rest).starts_with('=')) return true;
  }
  return false;
}

struct MenuLine {
  std::string key;
  std::optional<std::string> line;  // "key = value", or nothing when the value cannot be written
};

std::vector<MenuLine> MenuLines(const std::function<std::string(const std::string&)>& value_of) {
  std::vector<MenuLine> lines;
  const auto add = [&](const char* key, bool plain) {
    MenuLine line{key, std::nullopt};
    if (std::optional<std::string> value = Zq6TomlValue(value_of(key), plain)) line.line = line.key + " = " + *value;
    lines.push_back(std::move(line));
  };
  for (const char* key : kZq6SettingsQuoted) add(key, false);
  for (const char* key : kZq6SettingsPlain) add(key, true);
  return lines;
}

Zq6SettingsText Fresh(const std::vector<MenuLine>& lines) {
  Zq6SettingsText out;
  out.text = std::string(kZq6SettingsHeader) + "\n";
  for (const MenuLine& line : lines) {
    if (line.line) {
      out.text += *line.line + "\n";
    } else {
      out.left_out.push_back(line.key);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> Zq6TomlValue(std::string_view text, bool plain) {
  if (!IsUtf8(text)) return std::nullopt;
  if (plain && (text == "true" || text == "false" || IsTomlInteger(text))) return std::string(text);
  return Quote(text);
}

bool Zq6TomlReadable(std::string_view text) {
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

Zq6SettingsText Zq6BuildSettingsText(std::string_view old_text,
                                     const std::function<std::string(const std::string&)>& value_of) {
  const std::vector<MenuLine> lines = MenuLines(value_of);
  toml::table root;
  try {
    root = toml::parse(old_text);
  } catch (const toml::parse_error&) {
    return Fresh(lines);
  }
  const std::vector<std::string_view> old_lines = SplitLines(old_text);
  if (std::all_of(old_lines.begin(), old_lines.end(), [](std::string_view l) { return TrimLeft(l).empty() || l == "\r"; })) {
    return Fresh(lines);
  }

  // Each old line is kept, replaced by a menu line, or dropped (the rest of a replaced multi-line value).
  std::vector<std::optional<std::string>> replaced(old_lines.size());
  std::vector<bool> dropped(old_lines.size(), false);
  uint32_t first_table_line = uint32_t(old_lines.size()) + 1;
  for (auto&& [key, node] : root) {
    if (node.is_table() || node.is_array_of_tables()) {
      first_table_line = std::min(first_table_line, node.source().begin.line);
    }
  }

  Zq6SettingsText out;
  std::vector<const MenuLine*> missing;
  for (const MenuLine& line : lines) {
    bool found = false, blocked = false;
    const auto place = [&](const toml::node& node) {
      const uint32_t begin = node.source().begin.line, end = node.source().end.line;
      if (begin == 0 || begin > old_lines.size() || !DefinesKey(old_lines[begin - 1], line.key)) return;
      found = true;
      if (!line.line) return;  // the old line stays
      replaced[begin - 1] = *line.line;
      for (uint32_t l = begin + 1; l <= end && l <= old_lines.size(); ++l) dropped[l - 1] = true;
    };
    if (const toml::node* node = root.get(line.key)) {
      if (node->is_table() || node->is_array_of_tables()) {
        blocked = true;
      } else {
        place(*node);
      }
    }
    for (auto&& [table_key, table_node] : root) {
      const toml::table* table = table_node.as_table();
      if (!table || table_key.str() == "log") continue;
      if (const toml::node* node = table->get(line.key); node && node->is_value()) place(*node);
    }
    if (blocked || !line.line) {
      out.left_out.push_back(line.key);
    } else if (!found) {
      missing.push_back(&line);
    }
  }

  for (size_t i = 0; i < old_lines.size(); ++i) {
    if (i + 1 == first_table_line) {
      for (const MenuLine* line : missing) out.text += *line->line + "\n";
      missing.clear();
    }
    if (dropped[i]) continue;
    out.text += replaced[i] ? std::string_view(*replaced[i]) : old_lines[i];
    out.text += '\n';
  }
  for (const MenuLine* line : missing) out.text += *line->line + "\n";
  // The merge keeps what it does not own byte for byte; should the result still not read as TOML, the
  // menu's own lines alone are better than a file the game cannot load.
  if (!Zq6TomlReadable(out.text)) return Fresh(lines);
  return out;
}

Zq6SaveResult Zq6SaveSettings(const std::filesystem::path& path) {
  // Only a regular file (or a link to one) has text to keep; whatever else stands there is left to the
  // replace, which refuses it.
  std::string old_text;
  std::error_code error;
  std::string why;
  if (std::filesystem::is_regular_file(path, error) &&
      !zq6os::ReadWholeFile(path.string(), kZq6SettingsFileBytes, &old_text, &why) &&
      (errno == EFBIG || errno == EINVAL)) {
    Zq6SaveResult refused;  // its settings could not be carried over: the file stays as it is
    refused.reason = why;
    return refused;
  }
  Zq6SettingsText built = Zq6BuildSettingsText(old_text, [](const std::string& name) {
    return rex::cvar::GetFlagByName(name);
  });
  Zq6SaveResult result;
  result.left_out = std::move(built.left_out);
  result.ok = zq6os::ReplaceFile(path.string(), built.text, &result.reason);
  return result;
}
