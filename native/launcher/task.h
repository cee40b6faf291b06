// One run of the outside installer (or of the game through it): the child, the reader thread that turns
// its output into lines, progress and status, and its end. The UI thread never waits for a task while it
// runs: it reads the atomics and copies the texts under `mutex`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/process.h"

struct Task;

// Dropping a task: a Play task's game keeps running (the reader stops waiting for it); any other child
// is asked to stop with SIGTERM, and killed when it has not ended about 2 s later. Joins the reader, so
// it returns in bounded time whatever the child does.
template <>
struct std::default_delete<Task> {
  void operator()(Task* task) const;
};

struct Task {
  enum class Kind : int { Build = 0, Rebuild = 1, Update = 2, Report = 3, UpdateCheck = 4, Play = 5 };

  // Builds the command line and starts the child and its reader. A child that cannot be started leaves
  // the task done at once, with exit code -1 and the reason as the last line of `tail`.
  Task(Kind kind, std::vector<std::string> args);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Stores one output line; a "[N%] text" line also sets `progress` and `status` (reader thread).
  void Line(const std::string& line);
  // Records the end: a non-zero code appends `message` to `tail`; then exit_code, end and done, in that
  // order (reader thread, or the constructor on a failed start).
  void Finish(int code, const std::string& message);
  // The newest line of `log` that holds `text`; "" when none does. Any thread.
  std::string find_line(const char* text);

  Kind kind;
  zq6os::Process process;
  std::thread reader;
  std::mutex mutex;              // guards tail, log and status
  std::deque<std::string> tail;  // the newest 200 lines, then the end message of a failed run
  std::vector<std::string> log;  // lines for searching: never more than 4000
  std::string status;            // text of the newest progress line
  std::atomic<float> progress{0.0f};
  std::atomic<bool> done{false};
  std::atomic<bool> cancelled{false};  // Cancel on the task screen: the reader escalates to SIGKILL
  std::atomic<bool> stop{false};       // set when the task is dropped: the reader stops waiting
  std::atomic<int> exit_code{0};       // exit status, -signal, or -1 when the child could not start
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end{};

 private:
  void ReadOutput();
};

// The child's whole argument list for a task: the installer command (APPDIR + "/AppRun" when that
// exists, else the words of ZQ6_INSTALLER_CMD, else "python3" "-m" "zq6install") and `args`; for Play the
// shell wrapper that sends the game's output to ZQ6_GAME_OUTPUT comes first.
std::vector<std::string> TaskArguments(Task::Kind kind, std::vector<std::string> args);

// `text` split at runs of blanks, tabs, line feeds, vertical tabs, form feeds and carriage returns.
std::vector<std::string> SplitWords(std::string_view text);

// A progress line: '[', a percentage of plain decimal digits that fits in 32 bits, "%]", blanks, and a
// non-empty text, of which `status` receives at most 511 bytes (up to a NUL byte).
bool ParseProgress(std::string_view line, uint32_t* percent, std::string* status);

// Cuts a byte stream into lines ended by '\n' or '\r'. A line longer than kMaxLine is delivered cut to
// that length and the rest of it, up to its end byte, is dropped, so memory stays bounded whatever the
// child writes. Empty lines are delivered too (Task::Line drops them).
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 16 * 1024;

  template <typename Deliver>
  void Feed(std::string_view bytes, Deliver deliver) {
    while (!bytes.empty()) {
      const size_t end = FindLineEnd(bytes);
      const std::string_view piece = bytes.substr(0, end);
      if (!dropping_) {
        const size_t room = kMaxLine - pending_.size();
        pending_.append(piece.substr(0, room));
        if (piece.size() >= room && end == std::string_view::npos) {
          // The line reached the cap without its end byte: deliver what fits, drop the rest.
          deliver(pending_);
          pending_.clear();
          dropping_ = true;
        } else if (end != std::string_view::npos) {
          deliver(pending_);
          pending_.clear();
        }
      } else if (end != std::string_view::npos) {
        dropping_ = false;
      }
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
    }
  }

  // A last line without an end byte.
  template <typename Deliver>
  void Flush(Deliver deliver) {
    if (!pending_.empty()) deliver(pending_);
    pending_.clear();
    dropping_ = false;
  }

 private:
  // The first '\n' or '\r': two vectorised searches rather than a byte-by-byte set lookup, since every
  // byte of the output passes here.
  static size_t FindLineEnd(std::string_view bytes) {
    const void* line_feed = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t limit = line_feed ? size_t(static_cast<const char*>(line_feed) - bytes.data()) : bytes.size();
    const void* carriage_return = std::memchr(bytes.data(), '\r', limit);
    if (carriage_return) return size_t(static_cast<const char*>(carriage_return) - bytes.data());
    return line_feed ? limit : std::string_view::npos;
  }

  std::string pending_;
  bool dropping_ = false;
};
