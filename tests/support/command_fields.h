// The commands the test drivers take on their command line: fields separated by colons, numbers in
// C notation (decimal, 0x hex or 0 octal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq6test {

inline std::vector<std::string> Fields(const std::string& command) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t colon; (colon = command.find(':', start)) != std::string::npos; start = colon + 1) {
    fields.push_back(command.substr(start, colon - start));
  }
  fields.push_back(command.substr(start));
  return fields;
}

inline uint32_t Number(const std::string& text) { return static_cast<uint32_t>(std::stoull(text, nullptr, 0)); }

}  // namespace zq6test
