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

// The start of the line on which the document's first table begins (toml++ gives every table, the
// implicit ones of a dotted key or a [a.b] header included, the place where it begins), or nothing.
std::optional<size_t> FirstTableLineStart(const toml::table& root, const SourceOffsets& offsets) {
  uint32_t first = 0;
  for (auto&& [key, node] : root) {
    const uint32_t line = node.source().begin.line;
    if ((node.is_table() || node.is_array_of_tables()) && line > 0 && (!first || line < first)) first = line;
  }
  if (!first) return std::nullopt;
  return offsets.LineStart(first);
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
  // Levels as the parser builds the document: each part of a table header, each part of a key (the
  // tables a dotted key opens, then its value), and each value in an array or inline table one deeper
  // than its container. An array or inline table is the value of its key's last part, not a level of its
  // own besides; a scalar value is a level as well (the parser counts it with the arrays and inline tables
  // around it). Dots count only in keys and headers: in a value they belong to a number or a time.
  struct Open {
    int outer;    // the level around the array or inline table
    bool array;   // else an inline table
  };
  std::vector<Open> enclosing;
  int line = 1;
  int base = 0;       // the level of the table the last header opened (0: the root)
  int outer = 0;      // the level of the container the current key or value lies in
  int dots = 0;       // dots of the key or header being read
  int key_parts = 0;  // parts of the key whose "=" came last, 0 for an element of an array
  bool in_key = true;         // reading (or expecting) a key, else a value
  bool value_next = false;    // a value starts at the next token
  bool header = false;        // inside a table header's brackets
  bool line_start = true;     // only blanks so far on this line
  size_t i = 0;
  const auto starts = [&](std::string_view token) { return text.substr(i, token.size()) == token; };
  const auto value_level = [&] { return outer + (key_parts > 0 ? key_parts : 1); };
  while (i < text.size()) {
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (value_next && !blank && c != '\n' && c != '#' && c != ']') {
      // A value begins: an array or inline table opens a level, anything else is one.
      value_next = false;
      if (c == '[' || c == '{') {
        const int level = value_level();
        if (level > kZq6TomlMaxDepth) return line;
        enclosing.push_back({outer, c == '['});
        outer = level;
        key_parts = dots = 0;
        in_key = c == '{';
        value_next = c == '[';
        line_start = false;
        ++i;
        continue;
      }
      if (value_level() > kZq6TomlMaxDepth) return line;
    }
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
        if ((in_key || header) && (header ? 0 : outer) + ++dots + 1 > kZq6TomlMaxDepth) return line;
        break;
      case '=':
        if (in_key && !header) {
          key_parts = dots + 1;
          if (outer + key_parts > kZq6TomlMaxDepth) return line;
          in_key = false;
          value_next = true;
          dots = 0;
        }
        break;
      case '[':
      case '{':
        if (c == '[' && enclosing.empty() && in_key && (line_start || header)) {
          if (!header) dots = 0;  // "[[" for an array of tables: one header
          header = true;
          break;
        }
        // Out of place (a value where none belongs): counted as a value of the level around it.
        if (value_level() > kZq6TomlMaxDepth) return line;
        enclosing.push_back({outer, c == '['});
        outer = value_level();
        key_parts = dots = 0;
        in_key = c == '{';
        value_next = c == '[';
        break;
      case ']':
      case '}':
        if (header) {
          base = dots + 1;
          outer = base;
          header = false;
          dots = 0;
          break;
        }
        if (!enclosing.empty()) {
          outer = enclosing.back().outer;
          enclosing.pop_back();
        }
        // The value is done; what follows in the container is a comma or its end.
        in_key = false;
        value_next = false;
        key_parts = dots = 0;
        break;
      case ',':
        dots = key_parts = 0;
        if (!enclosing.empty()) {
          in_key = !enclosing.back().array;
          value_next = enclosing.back().array;
        }
        break;
      case '\n':
        ++line;
        line_start = true;
        if (enclosing.empty()) {
          outer = base;
          in_key = true;
          value_next = false;
          header = false;
          dots = key_parts = 0;
        }
        continue;
    }
    if (!blank) line_start = false;
  }
  return 0;
}

bool Zq6TomlReadable(std::string_view text) { return ParseToml(text).has_value(); }

std::optional<size_t> Zq6TopLevelInsertAt(std::string_view text) {
  const std::optional<toml::table> parsed = ParseToml(text);
  if (!parsed) return std::nullopt;
  return FirstTableLineStart(*parsed, SourceOffsets(text));
}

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
  if (!missing.empty()) {
    if (const std::optional<size_t> at = FirstTableLineStart(root, offsets)) {
      edits.push_back({*at, *at, std::move(missing)});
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
  // The next start reads no larger file: a merge that grows a file past it is refused, and the file kept.
  result.ok = zq6os::ReplaceFile(path.string(), built.text, &result.reason,
                                 {.user_file = true, .max_bytes = kZq6SettingsFileBytes});
  return result;
}
