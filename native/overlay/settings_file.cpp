#include "overlay/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <toml++/toml.h>

#include <rex/cvar.h>

#include "os/zq6os.h"
#include "overlay/menu_settings.h"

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
  for (const zq6menu::MenuSetting& setting : zq6menu::kMenuSettings) {
    if (setting.saved != zq6menu::Saved::kNo) add(setting.key, setting.saved == zq6menu::Saved::kPlain);
  }
  return lines;
}

// The one road from text to toml++: nothing nested too deep reaches it.
std::optional<toml::table> ParseToml(std::string_view text) {
  if (Zq6TomlTooDeepLine(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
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

int Zq6TomlTooDeepLine(std::string_view text) {
  // `outer`: the levels around the current place (each open array or inline table counts itself and the
  // parts of the key it is the value of); `dots`: those of the key, header or value being read;
  // `key_parts`: the parts of the key whose "=" came last, until its value opens a level or ends.
  std::vector<int> enclosing;  // `outer` outside each open array or inline table
  int line = 1, outer = 0, dots = 0, key_parts = 0;
  bool line_start = true;  // only blanks so far on this line: a "[" there opens a table header
  bool header = false;
  size_t i = 0;
  const auto starts = [&](std::string_view token) { return text.substr(i, token.size()) == token; };
  while (i < text.size()) {
    const char c = text[i];
    if (starts("\"\"\"") || starts("'''")) {
      const std::string_view close = text.substr(i, 3);
      for (i += 3; i < text.size() && !starts(close); ++i) {
        if (text[i] == '\n') ++line;
        if (close[0] == '"' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
      }
      while (i < text.size() && text[i] == close[0]) ++i;  // up to two quotes may end the string's text
      line_start = false;
      continue;
    }
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
        if (c == '"' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
      }
      if (i < text.size() && text[i] == c) ++i;
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    ++i;
    switch (c) {
      case '.':
        if (outer + ++dots + 1 > kZq6TomlMaxDepth) return line;
        break;
      case '=':
        key_parts = dots + 1;
        dots = 0;
        break;
      case '[':
      case '{':
        if (c == '[' && enclosing.empty() && (line_start || header)) {
          header = true;  // a table header ("[[" for an array of tables): its parts count as a key's
          break;
        }
        enclosing.push_back(outer);
        outer += key_parts + 1;
        if (outer > kZq6TomlMaxDepth) return line;
        dots = key_parts = 0;
        break;
      case ']':
      case '}':
        if (!enclosing.empty()) {
          outer = enclosing.back();
          enclosing.pop_back();
        }
        header = false;
        dots = key_parts = 0;
        break;
      case ',':
        dots = key_parts = 0;
        break;
      case '\n':
        dots = key_parts = 0;
        ++line;
        line_start = true;
        continue;
    }
    if (c != ' ' && c != '\t') line_start = false;
  }
  return 0;
}

bool Zq6TomlReadable(std::string_view text) { return ParseToml(text).has_value(); }

Zq6SettingsText Zq6BuildSettingsText(std::string_view old_text,
                                     const std::function<std::string(const std::string&)>& value_of) {
  const std::vector<MenuLine> lines = MenuLines(value_of);
  // A file too deep for the parser is no file the loader reads either, but one the user may still want:
  // it is neither merged nor written afresh.
  if (const int line = Zq6TomlTooDeepLine(old_text)) {
    Zq6SettingsText refused;
    refused.refused = "line " + std::to_string(line) + " holds a key or value nested more than " +
                      std::to_string(kZq6TomlMaxDepth) + " levels deep; the file is kept as it is";
    return refused;
  }
  const std::optional<toml::table> parsed = ParseToml(old_text);
  if (!parsed) return Fresh(lines);
  const toml::table& root = *parsed;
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
  if (!built.refused.empty()) {
    result.reason = std::move(built.refused);
    return result;
  }
  result.left_out = std::move(built.left_out);
  result.ok = zq6os::ReplaceFile(path.string(), built.text, &result.reason, {.user_file = true});
  return result;
}
