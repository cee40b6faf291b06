// JSON as a reader outside this project takes it: python3's json module, strict as it is by default (no
// control character inside a string, the file read as UTF-8).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace zq6test {

// The file's value written again by python3 with every non-ASCII character as \uXXXX, members in their
// order ("[\"a\\nb\"]" for a file holding a list of one string with a line feed), or "ERROR: " and the
// reader's reason when the file is not JSON.
inline std::string JsonAsPython(const std::filesystem::path& file) {
  const std::string command =
      "python3 -c 'import json,sys\n"
      "try:\n"
      "  print(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), ensure_ascii=True), end=\"\")\n"
      "except Exception as e:\n"
      "  print(\"ERROR: %s\" % e, end=\"\")' '" +
      file.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

}  // namespace zq6test
