// The whole content of a file, for tests that check what a program wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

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

}  // namespace zq6test
