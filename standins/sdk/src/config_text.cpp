#include "config_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace rex::config {

int FirstOverlongKeyLine(std::string_view text) {
  // A chain is what lies between two of , = [ ] { } or a line break: a dotted key, a table name, or a
  // value (a number or date has one dot at most). Only its dots outside strings are counted.
  int line = 1, dots = 0;
  size_t i = 0;
  const auto starts = [&](std::string_view token) { return text.substr(i, token.size()) == token; };
  while (i < text.size()) {
    const char c = text[i];
    if (starts("\"\"\"") || starts("'''")) {
      const std::string_view close = text.substr(i, 3);
      i += 3;
      while (i < text.size() && !starts(close)) {
        if (text[i] == '\n') ++line;
        if (close[0] == '"' && text[i] == '\\') ++i;
        ++i;
      }
      while (i < text.size() && text[i] == close[0]) ++i;  // up to two quotes may end the string's text
      continue;
    }
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
        if (c == '"' && text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '.' && ++dots >= kMaxKeyParts) return line;
    if (c == '\n' || c == ',' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}') dots = 0;
    if (c == '\n') ++line;
    ++i;
  }
  return 0;
}

bool ParseFile(const std::string& path, toml::table* table, std::string* error) {
  *table = toml::table{};
  // Like the SDK's own reader: a FIFO or device in the file's place must not hold the caller, nor a huge
  // file fill its memory.
  constexpr off_t kMaxConfigBytes = 16 << 20;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxConfigBytes) {
    if (fd >= 0) close(fd);
    *error = "cannot be read";
    return false;
  }
  std::string contents;
  char buffer[65536];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || contents.size() + size_t(got) > size_t(kMaxConfigBytes)) {
      close(fd);
      *error = "cannot be read";
      return false;
    }
    contents.append(buffer, size_t(got));
  }
  close(fd);
  if (const int line = FirstOverlongKeyLine(contents)) {
    *error = fmt::format("a key with more than {} parts (line {})", kMaxKeyParts, line);
    return false;
  }
  try {
    *table = toml::parse(contents, path);
  } catch (const toml::parse_error& e) {
    *error = fmt::format("{} (line {})", e.description(), e.source().begin.line);
    return false;
  }
  return true;
}

}  // namespace rex::config
