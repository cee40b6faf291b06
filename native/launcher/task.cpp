#include "launcher/task.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "launcher/install_record.h"
#include "os/switches.h"
#include "os/thread_start.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kReadSize = 4096;
constexpr int kReadWaitMs = 200;
constexpr auto kPollPeriod = 20ms;
// After the child has been collected, output is read for one more wait: a helper it left behind may
// hold the pipe open for ever.
constexpr auto kAfterEndRead = 200ms;
// A child asked to stop (dropped or cancelled) that has not ended this long after SIGTERM is killed.
constexpr auto kKillAfter = 2s;
// A child that SIGKILL did not end within this is handed to a background reaper.
constexpr auto kGiveUpAfterKill = 1s;
constexpr size_t kTailLines = 200;
constexpr size_t kLogLines = 4000;
constexpr size_t kLogTrim = 1000;
constexpr size_t kStatusBytes = 511;

constexpr const char* kWhiteSpace = " \t\n\v\f\r";
// The game's output goes to the file named by ZQ6_GAME_OUTPUT, its input comes from /dev/null; the shell
// then becomes the installer's "launch" (its first word is $0).
constexpr const char* kPlayScript = R"(exec "$0" "$@" >"$ZQ6_GAME_OUTPUT" 2>&1 </dev/null)";

// The launcher's own selectors: the game started through "launch" must start as the game, not as
// another launcher (and with the automatic Play, not as an endless chain of them).
const std::vector<std::string> kLauncherSelectors = {"ZQ6_LAUNCHER", "ZQ6_LAUNCHER_SCREEN", "ZQ6_TEST_LAUNCHER_PLAY",
                                                     "ZQ6_TEST_MAPPER", "ZQ6_TEST_MAPPER_ONLY"};

std::string GameLogFolder() { return Prefix() + "/app/logs"; }

std::vector<std::string> InstallerCommand() {
  if (const char* appdir = std::getenv("APPDIR"); appdir && *appdir) {
    const std::string app_run = std::string(appdir) + "/AppRun";
    struct stat info;
    if (lstat(app_run.c_str(), &info) == 0) return {app_run};
  }
  // A value of white space only names no program: the sub-command's own word would be run from PATH.
  if (const char* command = zq6os::SwitchNonEmpty("ZQ6_INSTALLER_CMD")) {
    std::vector<std::string> words = SplitWords(command);
    if (!words.empty()) return words;
  }
  return {"python3", "-m", "zq6install"};
}

}  // namespace

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(kWhiteSpace, at)) != std::string_view::npos) {
    const size_t end = text.find_first_of(kWhiteSpace, at);
    words.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end;
  }
  return words;
}

std::vector<std::string> TaskArguments(Task::Kind kind, std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (kind == Task::Kind::Play) argv = {"/bin/sh", "-c", kPlayScript};
  for (std::string& word : InstallerCommand()) argv.push_back(std::move(word));
  for (std::string& word : args) argv.push_back(std::move(word));
  return argv;
}

bool ParseProgress(std::string_view line, uint32_t* percent, std::string* status) {
  if (line.size() < 2 || line[0] != '[') return false;
  size_t i = 1;
  uint64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = value * 10 + uint64_t(line[i] - '0');
    if (value > UINT32_MAX) return false;
  }
  if (i == 1 || line.substr(i, 2) != "%]") return false;
  i += 2;
  while (i < line.size() && std::string_view(kWhiteSpace).find(line[i]) != std::string_view::npos) ++i;
  std::string_view text = line.substr(std::min(i, line.size()));
  text = text.substr(0, std::min({text.find('\0'), text.size(), kStatusBytes}));
  if (text.empty()) return false;
  *percent = uint32_t(value);
  status->assign(text);
  return true;
}

Task::Task(Kind kind, std::vector<std::string> args) : kind(kind) {
  zq6os::SpawnOptions options;
  options.argv = TaskArguments(kind, std::move(args));
  if (kind == Kind::Play) {
    const std::string logs = GameLogFolder();
    std::error_code ignored;  // a folder that cannot be made shows as the shell's failed redirection
    std::filesystem::create_directories(logs, ignored);
    options.env.emplace_back("ZQ6_GAME_OUTPUT", logs + "/game-output.log");
    options.unset_env = kLauncherSelectors;
  }
  std::string error;
  if (!process.Start(options, &error)) {
    Finish(-1, "could not start " + options.argv.front() + ": " + error);
    return;
  }
  std::string reason;
  reader = zq6os::TryStartThread(&reason, &Task::ReadOutput, this);
  // Nothing would read the output and see the end: the task ends now, its program left to run or end.
  if (!reader.joinable()) Finish(-1, "could not read the output of " + options.argv.front() + ": " + reason);
}

Task::~Task() {
  // A Play task's game runs on: only its reader is told to stop waiting.
  if (kind != Kind::Play && process.running()) process.Terminate();
  stop = true;
  if (reader.joinable()) reader.join();
}

void Task::ReadOutput() {
  const bool play = kind == Kind::Play;
  LineSplitter splitter;
  auto deliver = [this](const std::string& line) { Line(line); };
  char buffer[kReadSize];
  int code = 0;
  std::string message;
  bool ended = false;  // the child has been collected: code and message hold its end
  Clock::time_point ended_at{};
  Clock::time_point next_poll = Clock::now() + kPollPeriod;
  std::optional<Clock::time_point> kill_at;
  std::optional<Clock::time_point> give_up_at;

  // A child asked to stop that goes on is killed, and one that outlives even that is left to a reaper.
  // False when the reader is to give up at once.
  auto keep_waiting = [&](Clock::time_point now) {
    if (play) return !stop;
    if (!kill_at && (stop || cancelled)) kill_at = now + kKillAfter;
    if (kill_at && !give_up_at && now >= *kill_at) {
      process.Kill();
      give_up_at = now + kGiveUpAfterKill;
    }
    return !(give_up_at && now >= *give_up_at);
  };

  bool waiting = true;
  while (waiting) {
    const int32_t n = process.ReadOutput(buffer, sizeof buffer, kReadWaitMs);
    if (n < 0) break;
    splitter.Feed(std::string_view(buffer, size_t(n)), deliver);
    const Clock::time_point now = Clock::now();
    waiting = keep_waiting(now);
    if (!ended && now >= next_poll) {
      next_poll = now + kPollPeriod;
      if (process.Poll(&code, &message)) {
        ended = true;
        ended_at = now;
      }
    }
    if (ended && (n == 0 || now - ended_at >= kAfterEndRead)) break;
  }
  splitter.Flush(deliver);

  while (waiting && !ended) {
    if (process.Poll(&code, &message)) {
      ended = true;
      break;
    }
    waiting = keep_waiting(Clock::now());
    if (waiting) std::this_thread::sleep_for(kPollPeriod);
  }
  if (!ended) {
    // Dropped while the child runs on: nothing will watch it, but it must not stay a zombie.
    process.ReapInBackground();
    return;
  }
  Finish(code, message);
}

void Task::Line(const std::string& line) {
  if (line.empty()) return;
  std::lock_guard lock(mutex);
  uint32_t percent = 0;
  if (ParseProgress(line, &percent, &status)) progress = std::min(float(percent) / 100.0f, 1.0f);
  if (tail.size() < kTailLines) {
    tail.push_back(line);
  } else {
    // The oldest line gives up its place and its storage (no allocation for a line of its size or less).
    std::string reused = std::move(tail.front());
    tail.pop_front();
    reused.assign(line);
    tail.push_back(std::move(reused));
  }
  log.push_back(line);
  if (log.size() > kLogLines) log.erase(log.begin(), log.begin() + kLogTrim);
}

void Task::Finish(int code, const std::string& message) {
  {
    std::lock_guard lock(mutex);
    if (code != 0 && !message.empty()) tail.push_back(message);
  }
  exit_code = code;
  end = Clock::now();
  done = true;
}

std::string Task::find_line(const char* text) {
  std::lock_guard lock(mutex);
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->find(text) != std::string::npos) return *it;
  }
  return {};
}

// The task's destructor does the dropping, so that a task ends the same way in any owner.
void std::default_delete<Task>::operator()(Task* task) const { delete task; }
