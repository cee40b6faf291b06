// Problem reports: a plain-text account of the running session (install record, machine, settings,
// controllers, audio, frame rate, slowdown log and session logs, with the home folder shown as "~"),
// optionally a PNG of the game's own picture, both packed into a ZIP in "logs" of the working directory
// for the user to attach to an issue.
//
// Runs on the calling thread and takes no lock of its own; every source it reads is safe to read from
// another thread. A report may block for as long as reading the logs and taking the picture takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Writes the game's current picture as a PNG at the path; true when it did.
using Zq6ScreenshotFn = bool (*)(const std::string& path);
// Set once by the options menu before any report runs.
void Zq6SetScreenshotFn(Zq6ScreenshotFn fn);

// Writes a report. Returns the absolute path of the ZIP, or of the text file when only the text was
// written; "" when the text could not be written whole, with `error` set to "could not write " and the
// text file's path (and no cut file left behind). `error` is not touched otherwise. `screenshot_taken`
// (may be null) tells whether a picture went in.
std::string Zq6WriteProblemReport(std::string& error, bool with_screenshot, bool* screenshot_taken);

// The pieces of the text, apart for tests.
namespace problem_report {

// "\n===== <title> =====\n"
std::string Section(std::string_view title);
// The whole file; "" when it cannot be opened.
std::string ReadFile(const std::string& path);
// The lines without their newline: a last line without one is kept, a final newline adds no empty line,
// a carriage return stays part of its line.
std::vector<std::string> Lines(std::string_view text);
// The last n lines, each followed by "\n".
std::string Tail(const std::vector<std::string>& lines, size_t n);
// The session logs ("zq6_*" regular files, links followed) of a folder, newest first; a file whose time
// cannot be read counts as oldest. A missing folder gives none.
std::vector<std::string> LogFiles(const std::string& folder);

// A file read line by line with bounded memory: its line count, its first `head` lines and its last
// `tail` lines. A line longer than kMaxKeptLine is kept as its first kMaxKeptLine bytes (a log of a few
// GiB without line breaks stays a bounded report).
inline constexpr size_t kMaxKeptLine = 1 << 20;
struct LogWindow {
  bool opened = false;
  uint64_t lines = 0;
  std::vector<std::string> head;
  std::vector<std::string> tail;  // the last lines after the head, oldest first
};
LogWindow ReadLogWindow(const std::string& path, size_t head, size_t tail);

// "file: <name>, <n> lines", the first 70 lines, "[...]" when more than 370, then the last 300 of the
// lines after the first 70.
std::string CurrentLogText(const std::string& name, const LogWindow& window);
// Every occurrence of home replaced by "~", then of its slash form; nothing for "" and "/".
std::string MaskHome(std::string text, const std::string& home);

}  // namespace problem_report
