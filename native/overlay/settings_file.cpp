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

// Byte offsets of the positions toml++ gives (lines and columns from 1, columns counted in code points)
// in the text it parsed.
class SourceOffsets {
 public:
  explicit SourceOffsets(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }
  size_t Lines() const { return line_starts_.size(); }
  size_t LineStart(uint32_t line) const { return line_starts_[std::min<size_t>(line, Lines()) - 1]; }
  size_t At(const toml::source_position& position) const {
    size_t at = LineStart(position.line);
    for (uint32_t column = 1; column < position.column && at < text_.size() && text_[at] != '\n'; ++column) {
      ++at;
      while (at < text_.size() && (uint8_t(text_[at]) & 0xC0) == 0x80) ++at;  // the rest of a code point
    }
    return at;
  }

 private:
  std::string_view text_;
  std::vector<size_t> line_starts_;
};

struct MenuLine {
  std::string key;
  std::optional<std::string> value;  // as TOML, or nothing when it cannot be written
};

std::vector<MenuLine> MenuLines(const std::function<std::string(const std::string&)>& value_of) {
  std::vector<MenuLine> lines;
  const auto add = [&](const char* key, bool plain) {
    lines.push_back({key, Zq6TomlValue(value_of(key), plain)});
  };
  for (const char* key : kZq6SettingsQuoted) add(key, false);
  for (const char* key : kZq6SettingsPlain) add(key, true);
  return lines;
}

Zq6SettingsText Fresh(const std::vector<MenuLine>& lines) {
  Zq6SettingsText out;
  out.text = std::string(kZq6SettingsHeader) + "\n";
  for (const MenuLine& line : lines) {
    if (line.value) {
      out.text += line.key + " = " + *line.value + "\n";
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
  if (std::all_of(old_text.begin(), old_text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return Fresh(lines);
  }

  // The SDK's loader reads a flag from a top-level key and from a key of any first-level table but "log",
  // however the file spells it (a line of its own, a dotted key, an inline table). Every such definition
  // gets the saved value in place of its old one, so whichever the loader meets last, it reads what was
  // saved; the rest of each line (a trailing comment, the other keys of an inline table) stays.
  const SourceOffsets offsets(old_text);
  struct Edit {
    size_t begin, end;
    std::string text;
  };
  std::vector<Edit> edits;
  Zq6SettingsText out;
  std::string missing;
  for (const MenuLine& line : lines) {
    std::vector<const toml::node*> definitions;
    bool blocked = false;
    if (const toml::node* node = root.get(line.key)) {
      if (node->is_table() || node->is_array_of_tables()) {
        blocked = true;
      } else {
        definitions.push_back(node);
      }
    }
    for (auto&& [table_key, table_node] : root) {
      const toml::table* table = table_node.as_table();
      if (!table || table_key.str() == "log") continue;
      const toml::node* node = table->get(line.key);
      if (node && !node->is_table() && !node->is_array_of_tables()) definitions.push_back(node);
    }
    if (blocked || !line.value) {
      out.left_out.push_back(line.key);  // its old definitions stay as they are
      continue;
    }
    if (definitions.empty()) {
      missing += line.key + " = " + *line.value + "\n";
      continue;
    }
    for (const toml::node* node : definitions) {
      edits.push_back({offsets.At(node->source().begin), offsets.At(node->source().end), *line.value});
    }
  }

  // Missing keys go at the top level: before the first table, else at the end.
  uint32_t first_table_line = 0;
  for (auto&& [key, node] : root) {
    const uint32_t line = node.source().begin.line;
    if ((node.is_table() || node.is_array_of_tables()) && line > 0 && (!first_table_line || line < first_table_line)) {
      first_table_line = line;
    }
  }
  if (!missing.empty()) {
    if (first_table_line) {
      const size_t at = offsets.LineStart(first_table_line);
      edits.push_back({at, at, std::move(missing)});
    } else {
      if (!old_text.ends_with('\n')) missing = "\n" + missing;
      edits.push_back({old_text.size(), old_text.size(), std::move(missing)});
    }
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  size_t kept = 0;
  for (const Edit& edit : edits) {
    out.text.append(old_text.substr(kept, edit.begin - kept));
    out.text += edit.text;
    kept = edit.end;
  }
  out.text.append(old_text.substr(kept));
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
