// The whole content of a file, and what a write left beside it, for tests that check what a program wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace zq6test {

// Empty when the file cannot be read. Read in one piece into a string of the file's size (a file that
// grows meanwhile, or one that names no size such as those of /proc, is read on to its end): tests
// compare whole installed programs this way, and a stream copy costs several times the file in
// reallocations, more so under AddressSanitizer.
inline std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (!in) return text;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (!error) {
    text.resize(size);
    in.read(text.data(), static_cast<std::streamsize>(size));
    text.resize(static_cast<size_t>(in.gcount()));
  }
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return text;
}

// The files beside `file` named as its temporaries ("<name>.tmp" and "<name>.tmp-<pid>-<n>"): what a
// replace that failed, or was cut short, could leave.
inline std::vector<std::string> TemporariesOf(const std::filesystem::path& file) {
  std::vector<std::string> found;
  const std::string stem = file.filename().string() + ".tmp";
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().rfind(stem, 0) == 0) found.push_back(entry.path().filename());
  }
  return found;
}

}  // namespace zq6test
