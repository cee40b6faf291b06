// zq6os over Linux and POSIX.
#include "os/zq6os.h"

#include <dirent.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace zq6os {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// RLIMIT_RTTIME is counted in microseconds, so this is one second of CPU time.
constexpr rlim_t kRealTimeLimitUs = 1000000;
// Priority for SCHED_RR. It is kept low in the real-time range so that it only has to beat
// ordinary threads.
constexpr int kAudioRtPriority = 4;
constexpr int kBackgroundNice = 10;
constexpr int kAudioNice = -8;
constexpr double kBytesPerMib = 1048576.0;

// Splits a nanosecond count into whole seconds and the rest: 1500000000 gives 1 second and
// 500000000 nanoseconds.
timespec ToTimespec(int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return ts;
}

// The variable's value, or "" when it is unset.
std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The variable's value followed by suffix when it is set and not empty, otherwise "".
std::string EnvWithSuffix(const char* name, const char* suffix) {
  std::string value = EnvText(name);
  return value.empty() ? value : value + suffix;
}

// Reports write "-" for a variable that is unset or empty, so that no field is left blank.
std::string EnvOrDash(const char* name) {
  std::string value = EnvText(name);
  return value.empty() ? "-" : value;
}

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

// A null File means the open failed. The deleter closes the file when the handle leaves scope.
File OpenFile(const char* path) { return File(std::fopen(path, "rb"), &std::fclose); }

// The file's bytes, read with fread in 1024-byte pieces until a read returns nothing (/proc files
// report no size, so they cannot be read in one piece).
std::string ReadWhole(FILE* file) {
  std::string text;
  char piece[1024];
  size_t got;
  while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) text.append(piece, got);
  return text;
}

std::string ReadFileText(const char* path) {
  File file = OpenFile(path);
  return file ? ReadWhole(file.get()) : std::string();
}

// Calls fn with each line of text (split at line feeds, without them) until fn returns true.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Returns -1 when the folder cannot be opened. Otherwise the count includes every entry readdir
// returns, "." and ".." among them.
int CountFolderEntries(const char* path) {
  DIR* dir = opendir(path);
  if (!dir) return -1;
  int count = 0;
  while (readdir(dir)) ++count;
  closedir(dir);
  return count;
}

// Scans /proc/self/status line by line for the "Threads:" line. Returns 0 when the file cannot be
// read or holds no such line.
int ReadThreadCount() {
  File file = OpenFile("/proc/self/status");
  if (!file) return 0;
  char line[256];
  int threads = 0;
  while (std::fgets(line, sizeof line, file.get())) {
    if (std::sscanf(line, "Threads: %d", &threads) == 1) return threads;
  }
  return 0;
}

}  // namespace

// Linux needs no setup before the other calls.
void InitProcess() {}

void SetCurrentThreadName(std::string_view name) {
  // Linux thread names hold at most 15 bytes plus the terminator, and a longer name makes the call
  // fail. The name is therefore cut: "PROCESS reaper thread" becomes "PROCESS reaper ".
  char cut[16] = {};
  name.copy(cut, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

// The kernel's thread id. Unlike pthread_self, Linux's setpriority accepts it to act on this one
// thread.
int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Returns 0 when the clock cannot be read.
int64_t CurrentThreadCpuNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// With a thread id, setpriority changes the nice value of that thread alone, not of the whole
// process.
void LowerCurrentThreadPriority() { setpriority(PRIO_PROCESS, CurrentThreadId(), kBackgroundNice); }

std::string RaiseCurrentThreadForAudio() {
  // A real-time thread that never blocks would freeze its CPU. With the soft RLIMIT_RTTIME at one
  // second the kernel sends SIGXCPU after that much CPU time without a blocking call, which ends the
  // process: a runaway time-critical thread is a fault, and ending is better than freezing the desktop.
  rlimit limit{};
  // The soft limit is only ever lowered, and never above the hard limit. A soft limit already at
  // or under one second stays as it is.
  if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_cur > kRealTimeLimitUs) {
    limit.rlim_cur = std::min(limit.rlim_max, kRealTimeLimitUs);
    setrlimit(RLIMIT_RTTIME, &limit);
  }
  sched_param param{};
  param.sched_priority = kAudioRtPriority;
  // This fails without real-time permission (capability or RLIMIT_RTPRIO). The nice fallback may
  // need permission too. The returned text names what was obtained, and "" means neither step
  // succeeded.
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) {
    return "real-time round-robin priority 4";
  }
  if (setpriority(PRIO_PROCESS, CurrentThreadId(), kAudioNice) == 0) {
    return "nice -8 (no real-time permission)";
  }
  return "";
}

void SleepNs(int64_t ns) {
  timespec ts = ToTimespec(ns);
  // A signal can end the sleep early; the time left over is not slept.
  nanosleep(&ts, nullptr);
}

void YieldThread() { sched_yield(); }

void WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  timespec timeout = ToTimespec(timeout_ns);
  // Returns at once when the word no longer holds expected. The timeout is relative. Wakeups can
  // also come from signals or a timeout, so callers check the word again. The private futex is
  // only shared within this process.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void WakeWord(std::atomic<uint32_t>* word, int32_t count) {
  // Wakes up to count threads waiting on the word.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

std::string HomeDir() { return EnvText("HOME"); }

std::string DataDir() {
  std::string dir = EnvWithSuffix("XDG_DATA_HOME", "/zq6");
  // Without XDG_DATA_HOME, the fallback is HOME's .local/share/zq6.
  return dir.empty() ? EnvText("HOME") + "/.local/share/zq6" : dir;
}

std::string CacheDir() {
  std::string dir = EnvWithSuffix("XDG_CACHE_HOME", "/zq6");
  // Returns "" when neither variable is set.
  return dir.empty() ? EnvWithSuffix("HOME", "/.cache/zq6") : dir;
}

std::string ConfigDir() {
  std::string dir = EnvWithSuffix("XDG_CONFIG_HOME", "/zq6");
  return dir.empty() ? EnvWithSuffix("HOME", "/.config/zq6") : dir;
}

std::string RuntimeDir() {
  std::string dir = EnvText("XDG_RUNTIME_DIR");
  return dir.empty() ? "/tmp" : dir;
}

std::string ExePath() {
  char path[4096];
  // readlink writes no terminator, so the returned length alone marks the end. Returns "" when the
  // link cannot be read.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string ExeDir() { return ExeDirOf(ExePath()); }

// "/usr/bin/zq6" gives "/usr/bin". A path with no slash, or with its only slash at the start such
// as "/zq6", gives "".
std::string ExeDirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  return std::string(path.substr(0, slash));
}

// Compares device and inode, so two spellings, links or hard links of one file match. Returns
// false when either path cannot be examined.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool QueryProcessStats(ProcessStats* out) {
  unsigned long total_pages = 0;
  unsigned long resident_pages = 0;
  if (File statm = OpenFile("/proc/self/statm")) {
    // statm's first two fields are total and resident sizes counted in pages. An unreadable file
    // leaves both at zero.
    if (std::fscanf(statm.get(), "%lu %lu", &total_pages, &resident_pages) != 2) {
      total_pages = resident_pages = 0;
    }
  }
  const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  // For example, 25600 resident pages of 4096 bytes give 100 MiB.
  out->resident_mib = static_cast<double>(resident_pages) * page_size / kBytesPerMib;
  out->virtual_mib = static_cast<double>(total_pages) * page_size / kBytesPerMib;
  out->threads = ReadThreadCount();
  // The listing counts "." and ".." as well.
  const int entries = CountFolderEntries("/proc/self/fd");
  out->open_fds = entries >= 2 ? entries - 2 : 0;
  // Always true. A failed read shows up as zeroes in the affected fields.
  return true;
}

void SetEnv(const char* name, const char* value, bool overwrite) { setenv(name, value, overwrite ? 1 : 0); }

int CurrentProcessId() { return static_cast<int>(getpid()); }

std::string CommandLine() {
  File file = OpenFile("/proc/self/cmdline");
  if (!file) return "";
  std::string text = ReadWhole(file.get());
  // Arguments are NUL-separated, and the last one also ends in a NUL. "zq6\0--x\0" therefore
  // becomes "zq6 --x ", ending in a space.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::string PrettyNameOf(std::string_view os_release) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::string name = "?";
  ForEachLine(os_release, [&](std::string_view line) {
    // Only the first PRETTY_NAME line counts; returning true stops the scan. With no such line the
    // name stays "?".
    if (!line.starts_with(kKey)) return false;
    name.clear();
    for (char c : line.substr(kKey.size())) {
      // Every double quote is dropped, not only the enclosing pair.
      if (c != '"') name.push_back(c);
    }
    return true;
  });
  return name;
}

std::string FirstValueOf(std::string_view text, std::string_view key) {
  std::string value = "?";
  ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with(key)) return false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A matching line with no colon is returned whole.
      value = line;
    } else {
      // Skips the colon and the one character after it. The cpuinfo line "model name\t: X" gives
      // "X". Meminfo's "MemTotal:   1234 kB" keeps its column padding before the number.
      value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view();
    }
    return true;
  });
  return value;
}

std::string DescribeSystem() {
  utsname names{};
  // On failure the kernel fields are written as empty text.
  const bool have_names = uname(&names) == 0;
  const std::string cpuinfo = ReadFileText("/proc/cpuinfo");
  const std::string meminfo = ReadFileText("/proc/meminfo");
  std::string text;
  text += "OS: " + PrettyNameOf(ReadFileText("/etc/os-release")) + "\n";
  text += "Kernel: " + std::string(have_names ? names.release : "") + " " +
          std::string(have_names ? names.machine : "") + "\n";
  text += "Session: " + EnvOrDash("XDG_SESSION_TYPE") + ", desktop " + EnvOrDash("XDG_CURRENT_DESKTOP") +
          ", Wayland display " + EnvOrDash("WAYLAND_DISPLAY") + "\n";
  text += "CPU: " + FirstValueOf(cpuinfo, "model name") + " (" +
          std::to_string(std::thread::hardware_concurrency()) + " threads)\n";
  text += "RAM: total " + FirstValueOf(meminfo, "MemTotal") + ", available " +
          FirstValueOf(meminfo, "MemAvailable") + "\n";
  return text;
}

}  // namespace zq6os
