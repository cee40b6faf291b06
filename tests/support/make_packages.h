// Content packages for tests, made by the package tool (standins/tools/make_package.py): several in one
// interpreter, since starting Python costs more than writing a pack.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zq6test {

// Runs the tool once per argument list (its command-line arguments, OUT first); false when any failed.
inline bool MakePackages(const std::string& tool, const std::vector<std::vector<std::string>>& runs) {
  const TempDir dir("zq6-make-packages");
  std::string json = "[";
  for (const auto& argv : runs) {
    json += json.size() > 1 ? ",[" : "[";
    for (size_t i = 0; i < argv.size(); ++i) {
      json += i ? ",\"" : "\"";
      for (const char c : argv[i]) {
        if (c == '"' || c == '\\') json += '\\';
        json += c;
      }
      json += '"';
    }
    json += ']';
  }
  json += "]";
  std::ofstream(dir.path() / "runs.json") << json;
  std::ofstream(dir.path() / "run.py") << "import json, sys\n"
                                          "sys.path.insert(0, sys.argv[1])\n"
                                          "import make_package\n"
                                          "for argv in json.load(open(sys.argv[2])):\n"
                                          "    make_package.main(argv)\n";
  const std::string command = "python3 -B " + (dir.path() / "run.py").string() + " " +
                              std::filesystem::path(tool).parent_path().string() + " " +
                              (dir.path() / "runs.json").string();
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0;
}

}  // namespace zq6test
