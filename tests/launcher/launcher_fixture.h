// The launcher's tests against the stand-in installer as a real child: a prefix folder of the test's own,
// the installer reached as "python3 -m zq6install" from the build folder, and what the installer logged.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/task.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: the test machine may have two cores and run many tests at once.
constexpr auto kDeadline = 60s;

// The stand-in installer through the interpreter the build found, so that the logged argument list is
// the one the launcher gave (a version-manager shim on PATH would rewrite it).
inline std::string InstallerCommand() { return std::string(PYTHON3) + " -m zq6install"; }

// Waits for the task to be done; false when the deadline came first.
inline bool WaitDone(const Task& task, std::chrono::steady_clock::duration deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!task.done) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until the task has stored at least `lines` lines.
inline bool WaitLines(Task& task, size_t lines) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(task.mutex);
      if (task.log.size() >= lines) return true;
    }
    if (task.done) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

inline std::vector<std::string> Tail(Task& task) {
  std::lock_guard lock(task.mutex);
  return {task.tail.begin(), task.tail.end()};
}

inline std::string TailText(Task& task) {
  std::string text;
  for (const std::string& line : Tail(task)) text += line + "\n";
  return text;
}

// One fact the stand-in logged: "<pid> <key> <value>".
struct LogEntry {
  int pid = 0;
  std::string key;
  std::string value;
};

inline std::vector<LogEntry> ReadInstallerLog(const fs::path& path) {
  std::vector<LogEntry> entries;
  std::istringstream lines(zq6test::ReadWhole(path));
  for (std::string line; std::getline(lines, line);) {
    LogEntry entry;
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    entry.pid = std::atoi(line.substr(0, first).c_str());
    entry.key = line.substr(first + 1, second - first - 1);
    entry.value = line.substr(second + 1);
    entries.push_back(entry);
  }
  return entries;
}

// The values of one key in the log, in order, with their pids.
inline std::vector<LogEntry> Entries(const std::vector<LogEntry>& log, const std::string& key) {
  std::vector<LogEntry> found;
  for (const LogEntry& entry : log) {
    if (entry.key == key) found.push_back(entry);
  }
  return found;
}

// True when the process no longer exists, not even as a zombie waiting to be collected.
inline bool Gone(int pid) {
  struct stat info;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0;
}

inline bool WaitGone(int pid, std::chrono::steady_clock::duration deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A folder made the current one for the life of a test, the previous one restored afterwards: the
// launcher started from a folder of the user's.
class CurrentFolder {
 public:
  explicit CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;
  ~CurrentFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// A prefix of the test's own with the stand-in installer reachable and no switch of the machine set.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* python_path = std::getenv("PYTHONPATH");
    env_.Set("PYTHONPATH", std::string(INSTALLER_DIR) + (python_path && *python_path ? std::string(":") + python_path : ""));
    env_.Set("ZQ6_PREFIX", prefix().string());
    env_.Set("ZQ6_INSTALLER_CMD", InstallerCommand());
    env_.Set("ZQ6INSTALL_LOG", log_path().string());
    for (const char* name : {"APPDIR", "ZQ6INSTALL_FAULT", "ZQ6INSTALL_NEW_VERSION", "ZQ6INSTALL_DELAY_MS",
                             "ZQ6_LAUNCHER_GAME_ARGS", "PYTHONFAULTHANDLER"}) {
      env_.Set(name, std::nullopt);
    }
    // A game these tests start runs the demo's short default run: "launch" starts the played scene, held
    // for an hour, only when no scene is named (a test of that start unsets it).
    env_.Set("ZQ6_DEMO_SCENE", "");
  }

  fs::path prefix() const { return dir_.path() / "prefix"; }
  fs::path log_path() const { return dir_.path() / "installer.log"; }
  fs::path scratch() const { return dir_.path(); }
  std::vector<LogEntry> InstallerLog() const { return ReadInstallerLog(log_path()); }

  zq6test::TempDir dir_{"zq6-launcher"};
  zq6test::ScopedEnv env_;
};

// A game copy: the demo game's data folder plus files in nested folders whose names hold blanks and
// letters beyond ASCII.
inline fs::path MakeGameCopy(const fs::path& folder) {
  fs::create_directories(folder / "media" / "Bühne 2");
  fs::copy_file(fs::path(DEMO_GAME_DIR) / "default.xex", folder / "default.xex");
  std::ofstream(folder / "media" / "Bühne 2" / "ñote chart.bin", std::ios::binary) << std::string("chart\0data", 10);
  std::ofstream(folder / "media" / "intro video.bik", std::ios::binary) << std::string(70000, 'v');
  std::ofstream(folder / "read me.txt", std::ios::binary) << "a game\n";
  return folder;
}

// Runs a program to its end and gives its exit status (the tests' own helpers: tar, chmod).
inline int RunProgram(std::vector<std::string> argv) {
  zq6os::SpawnOptions options;
  options.argv = std::move(argv);
  zq6os::Process process;
  if (!process.Start(options)) return -1;
  char buffer[4096];
  while (process.ReadOutput(buffer, sizeof buffer, 100) >= 0) {
  }
  int code = -1;
  while (!process.Poll(&code)) std::this_thread::sleep_for(5ms);
  return code;
}

}  // namespace launcher_test
