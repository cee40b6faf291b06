/*
 * Builds a plain-text problem report from several sources in a fixed order (install record,
 * system, flags, controllers, audio, frame rate, slowdown log, session logs), masks the home
 * folder, writes it whole to "logs", then packs it with an optional screenshot into a ZIP. The
 * screenshot comes through a function pointer that Zq6SetScreenshotFn stores and each report loads
 * once. LogFiles orders a folder's session logs newest first, ReadLogWindow streams one log with
 * bounded memory, and CurrentLogText and Tail format what it kept. All file names of one report
 * come from a single clock reading, so the text, picture and archive share one stamp.
 */
#include "overlay/problem_report.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include <rex/cvar.h>

#include "os/zq6os.h"
#include "overlay/fps_meter.h"
#include "overlay/menu_settings.h"
#include "overlay/zip_writer.h"
#include "platform/controllers.h"
#include "platform/keyboard.h"
#include "platform/native_audio.h"

namespace fs = std::filesystem;

namespace {

// Atomic because the setter and a report may run on different threads; null means no picture can
// be taken.
std::atomic<Zq6ScreenshotFn> g_screenshot_fn{nullptr};

// CurrentLogText also uses kLogHead and kLogTail to decide when to print "[...]", so the current
// log must be read with these same two counts.
constexpr size_t kLogHead = 70;
constexpr size_t kLogTail = 300;
constexpr size_t kPreviousLogTail = 200;
constexpr size_t kPerfLogTail = 40;

// The same reading of the clock for every name of one report.
struct ReportNames {
  std::string created;  // "%Y-%m-%d %H:%M:%S"
  std::string text;     // "report-%Y%m%d-%H%M%S.txt"
  std::string picture;
  std::string archive;
};

// Calls time() once, so every name of one report carries the same second.
ReportNames NamesNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char created[32], text[64];
  strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &local);
  strftime(text, sizeof text, "report-%Y%m%d-%H%M%S.txt", &local);
  // The picture and archive names start as copies of the text name; replacing the last four
  // characters turns ".txt" into ".png" and ".zip".
  ReportNames names{created, text, text, text};
  names.picture.replace(names.picture.size() - 4, 4, ".png");
  names.archive.replace(names.archive.size() - 4, 4, ".zip");
  return names;
}

std::string ControllersText() {
  std::string text;
  // Without an assignment no player line is written at all, not even "none"; only the keyboard
  // line follows.
  if (Zq6Assignment* assignment = Zq6GetAssignment()) {
    const std::vector<Zq6ControllerRow> rows = assignment->Snapshot();
    for (const Zq6ControllerRow& row : rows) {
      text += "player " + std::to_string(row.player) + ": " + row.kind + " - " + row.name + "\n";
    }
    if (rows.empty()) text += "none\n";
  }
  const int32_t slot = Zq6KeyboardSlot();
  // The slot is zero-based: slot 0 prints "player 1", and a negative slot means the keyboard is
  // not playing.
  text += slot < 0 ? std::string("keyboard: not playing\n") : "keyboard: plays as player " + std::to_string(slot + 1) + "\n";
  return text;
}

std::string FrameRateText() {
  Zq6FpsView view{};
  Zq6FpsRead(view);
  std::ostringstream line;  // the default stream format: six significant digits
  line << "fps " << view.fps << ", frame " << view.frame_ms << " ms, 1% low " << view.low1_fps
       << ", worst of the last 5 s " << view.worst_ms << " ms\n";
  return line.str();
}

// The session logs of the working directory's "logs", else of the program's own log folder (where the
// program writes them when it is started from another folder).
std::vector<std::string> SessionLogs() {
  std::vector<std::string> logs = problem_report::LogFiles("logs");
  if (logs.empty()) {
    const std::string own = zq6os::ExeDir() + "/logs";
    std::error_code ec;
    // The equivalence test keeps the same folder from being read twice; if it fails (for example
    // "logs" is missing), it yields false and the program's own folder is tried.
    if (!fs::equivalent("logs", own, ec)) logs = problem_report::LogFiles(own);
  }
  return logs;
}

std::string LogsText() {
  const std::vector<std::string> logs = SessionLogs();
  std::string text = problem_report::Section("This session's log (first 70 lines, then the last 300)");
  if (logs.empty()) {
    text += "no log file found\n";
    return text;
  }
  // logs[0] is the newest file, because LogFiles sorts newest first; it is taken as this session's
  // log.
  text += problem_report::CurrentLogText(fs::path(logs[0]).filename().string(),
                                         problem_report::ReadLogWindow(logs[0], kLogHead, kLogTail));
  if (logs.size() >= 2) {
    text += problem_report::Section("Previous session's log (last 200 lines; useful after a crash)");
    text += "file: " + fs::path(logs[1]).filename().string() + "\n";
    // With a head of 0, every line goes to the tail, which keeps only the last 200.
    text += problem_report::Tail(problem_report::ReadLogWindow(logs[1], 0, kPreviousLogTail).tail, kPreviousLogTail);
  }
  return text;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  // If the absolute path cannot be formed, the path is returned exactly as given.
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

void Zq6SetScreenshotFn(Zq6ScreenshotFn fn) { g_screenshot_fn = fn; }

namespace problem_report {

std::string Section(std::string_view title) { return "\n===== " + std::string(title) + " =====\n"; }

std::string ReadFile(const std::string& path) {
  // Only the install record is read whole: some hundred bytes.
  constexpr uint64_t kRecordBytes = 1 << 20;
  std::unique_ptr<FILE, int (*)(FILE*)> file(zq6os::OpenStream(path, "rb", nullptr, kRecordBytes), &std::fclose);
  if (!file) return {};
  std::string text;
  char buffer[65536];
  // Reads in 64 KiB pieces until fread returns 0, at end of file or on error; a read error leaves
  // whatever text was already read.
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) text.append(buffer, got);
  return text;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop stops once start reaches the end, so a final newline adds no empty line, while
  // "a\n\nb" gives "a", "" and "b".
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Tail(const std::vector<std::string>& lines, size_t n) {
  std::string text;
  // Starts at size - n when there are more than n lines, else at 0; n = 0 yields "".
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

std::vector<std::string> LogFiles(const std::string& folder) {
  struct Entry {
    std::string path;
    bool timed;
    fs::file_time_type time;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // rfind at position 0 is a prefix test: only names that begin with "zq6_" pass.
    if (name.rfind("zq6_", 0) != 0) continue;
    std::error_code type_error;
    if (!fs::is_regular_file(it->path(), type_error)) continue;  // follows links: a dangling one is not
    std::error_code time_error;
    const fs::file_time_type time = fs::last_write_time(it->path(), time_error);
    entries.push_back({it->path().string(), !time_error, time});
  }
  // Timed entries come before untimed ones, and newer before older among the timed; two untimed
  // entries compare equal, so stable_sort keeps their directory order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.timed != b.timed) return a.timed;
    return a.timed && a.time > b.time;
  });
  std::vector<std::string> paths;
  for (Entry& entry : entries) paths.push_back(std::move(entry.path));
  return paths;
}

LogWindow ReadLogWindow(const std::string& path, size_t head, size_t tail) {
  LogWindow window;
  std::unique_ptr<FILE, int (*)(FILE*)> file(zq6os::OpenStream(path, "rb"), &std::fclose);
  if (!file) return window;
  window.opened = true;
  std::deque<std::string> last;
  std::string line;
  bool in_line = false;
  // Every line is counted, even one dropped from the middle. The first `head` lines fill the head;
  // later lines enter the deque only when tail > 0, and the oldest is dropped once it exceeds
  // `tail`.
  const auto finish = [&] {
    ++window.lines;
    if (window.head.size() < head) {
      window.head.push_back(std::move(line));
    } else if (tail > 0) {
      last.push_back(std::move(line));
      if (last.size() > tail) last.pop_front();
    }
    line.clear();
    in_line = false;
  };
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
    for (size_t at = 0; at < got;) {
      const char* newline = static_cast<const char*>(std::memchr(buffer + at, '\n', got - at));
      const size_t end = newline ? size_t(newline - buffer) : got;
      // Bytes beyond kMaxKeptLine are skipped but still scanned for the newline, so an overlong
      // line still counts as one line.
      if (line.size() < kMaxKeptLine) line.append(buffer + at, std::min(end - at, kMaxKeptLine - line.size()));
      in_line = true;
      at = end;
      if (newline) {
        finish();
        ++at;
      }
    }
  }
  // A last line without a newline is still counted; an empty file gives 0 lines and nothing kept.
  if (in_line) finish();
  window.tail.assign(std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  return window;
}

std::string CurrentLogText(const std::string& name, const LogWindow& window) {
  std::string text = "file: " + name + ", " + std::to_string(window.lines) + " lines\n";
  for (const std::string& line : window.head) text += line + "\n";
  // More than 370 lines means some lines between the head and the tail were dropped.
  if (window.lines > kLogHead + kLogTail) text += "[...]\n";
  text += Tail(window.tail, kLogTail);
  return text;
}

std::string MaskHome(std::string text, const std::string& home) {
  // An empty home would match at every position, and "/" would turn every slash into "~".
  if (home.empty() || home == "/") return text;
  std::string slashes = home;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  for (const std::string& form : {home, slashes}) {
    // The search resumes one past the "~" it just placed; for example, home "/home/u" turns
    // "/home/u/x" into "~/x".
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
      text.replace(at, form.size(), "~");
    }
  }
  return text;
}

}  // namespace problem_report

std::string Zq6WriteProblemReport(std::string& error, bool with_screenshot, bool* screenshot_taken) {
  namespace pr = problem_report;
  std::error_code ignored;
  // Errors are ignored here; if the folder is still missing, the text write below fails and
  // reports why.
  fs::create_directories("logs", ignored);
  if (screenshot_taken) *screenshot_taken = false;
  const ReportNames names = NamesNow();
  const std::string text_path = "logs/" + names.text;
  const std::string picture_path = "logs/" + names.picture;

  bool taken = false;
  if (with_screenshot) {
    // The function is loaded once; when none is set, taken stays false and the text says the
    // screenshot could not be taken.
    if (const Zq6ScreenshotFn fn = g_screenshot_fn.load()) taken = fn(picture_path);
  }
  if (screenshot_taken) *screenshot_taken = taken;

  std::string text = "Velmora problem report\n";
  text += "Created: " + names.created + "\n";
  text += "Screenshot: ";
  if (taken) {
    text += names.picture + " (the game's picture only, no desktop)\n";
  } else {
    text += with_screenshot ? "could not be taken\n" : "not requested\n";
  }
  text += "Attach the .zip (it holds this file and the screenshot) to a GitHub issue and say what you were doing when "
          "the problem happened.\n";

  text += pr::Section("Install");
  const std::string install = pr::ReadFile("../install.json");
  text += install.empty() ? std::string("(no install.json: a development build)\n") : install + "\n";

  text += pr::Section("System");
  text += zq6os::DescribeSystem();

  text += pr::Section("Settings in use");
  for (const char* flag : zq6menu::kReportedFlags) {
    text += std::string(flag) + " = " + rex::cvar::GetFlagByName(flag) + "\n";
  }

  text += pr::Section("Controllers");
  text += ControllersText();

  text += pr::Section("Audio");
  const std::string audio = Zq6AudioStatsLine();
  text += (audio.empty() ? std::string("audio: played by the SDK's driver (or not started yet)") : audio) + "\n";

  text += pr::Section("Frame rate of the game right now");
  text += FrameRateText();

  text += pr::Section("Slowdown log (logs/perf.log, last 40 lines)");
  text += pr::Tail(pr::ReadLogWindow("logs/perf.log", 0, kPerfLogTail).tail, kPerfLogTail);

  text += LogsText();

  // Masking runs once over the whole text, so install record, settings and log lines are all
  // covered.
  text = pr::MaskHome(std::move(text), zq6os::HomeDir());

  // Each file reaches its name whole or not at all (a full disk leaves no cut report).
  std::string why;
  // On failure an empty path is returned; a screenshot already taken stays in "logs" as its own
  // file.
  if (!zq6os::ReplaceFile(text_path, text, &why)) {
    error = "could not write " + text_path + ": " + why;
    return {};
  }
  std::vector<std::pair<std::string, std::string>> entries = {{names.text, text_path}};
  if (taken) entries.emplace_back(names.picture, picture_path);
  const std::string archive_path = "logs/" + names.archive;
  // The ZIP stores each file under its bare name; the text and picture files also stay in "logs".
  if (Zq6WriteZip(archive_path, entries, &why)) return Absolute(archive_path);
  // A ZIP failure does not fail the report: error is set, yet the text file's path is still
  // returned.
  error = "could not write " + archive_path + ": " + why + "; the report is the text file alone";
  return Absolute(text_path);
}
