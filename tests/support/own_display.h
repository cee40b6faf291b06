// An X display of the test's own (Xvfb), so that windows of parallel tests never meet. The server ends
// with the test, however the test ends (EndingWithTest): Start it from the thread that Stops it, or from
// one that outlives it (a test's own thread).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "os/process.h"
#include "support/child_run.h"

namespace zq6test {

class OwnDisplay {
 public:
  ~OwnDisplay() { Stop(); }

  // Starts the server (again, after Stop) with one screen of `screen` ("WxHxDepth") and waits for its
  // display number; false (with a test failure) when it gives none.
  bool Start(const std::string& screen = "1280x720x24") {
    // A display started again (after Stop) has a number of its own, which the server tells anew.
    name_.clear();
    zq6os::SpawnOptions options;
    // SIGTERM lets the server remove its lock file and socket on the way out.
    options.argv = EndingWithTest({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, "TERM");
    std::string error;
    if (!server_.Start(options, &error)) {
      ADD_FAILURE() << "cannot start Xvfb: " << error;
      return false;
    }
    // Xvfb writes the display's number as a line of its own; its diagnostics share the pipe.
    std::string output;
    std::array<char, 256> buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (name_.empty() && std::chrono::steady_clock::now() < deadline) {
      const int32_t n = server_.ReadOutput(buffer.data(), buffer.size(), 100);
      if (n < 0) break;
      output.append(buffer.data(), size_t(std::max(n, 0)));
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line) && !lines.eof();) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) name_ = ":" + line;
      }
    }
    if (name_.empty()) ADD_FAILURE() << "Xvfb gave no display:\n" << output;
    return !name_.empty();
  }

  void Stop() {
    server_.Terminate();
    int status = 0;
    while (!server_.Poll(&status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // ":N"; empty before Start.
  const std::string& name() const { return name_; }

  // The names of the display's top-level windows, as xwininfo lists them.
  std::string WindowTree() const {
    std::string tree;
    const std::string command = "DISPLAY=" + name_ + " xwininfo -root -tree 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      std::array<char, 4096> buffer;
      while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) tree.append(buffer.data(), n);
      pclose(pipe);
    }
    return tree;
  }

 private:
  zq6os::Process server_;
  std::string name_;
};

}  // namespace zq6test
