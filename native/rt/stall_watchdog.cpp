// The watchdog thread wakes every 8 ms (2 ms when profiling) and sends SIGUSR2 to the threads to sample;
// each signalled thread writes its own stack from the handler.
//
// The handler interrupts threads anywhere, inside the allocator or stdio too, so it allocates nothing and
// takes no lock: the stack is captured once at the first heartbeat, before the handler is installed, so
// that the unwinder's library is loaded by then; the line is formatted by hand in a stack buffer and
// written with one write. The heartbeat thread is signalled by its kernel thread id with a
// thread-directed kill, which simply fails once that thread has ended. The watchdog runs until the
// process ends, so what it reads lives as long: its settings are allocated once and never freed.
#include "rt/stall_watchdog.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "os/switches.h"
#include "os/thread_start.h"
#include "rt/process_clock.h"

namespace zq6rt::hooks::detail {
namespace {

constexpr int64_t kStallPeriodMs = 8;
constexpr int64_t kProfilePeriodMs = 2;
constexpr int64_t kStallGapMs = 31;
constexpr int64_t kTrapGapMs = 41;
constexpr int32_t kSamplesPerStall = 40;
constexpr int32_t kPassesPerStallAll = 6;
constexpr int kMaxFrames = 96;
constexpr size_t kLineBytes = 2048;
constexpr size_t kLineAddressesUntil = 2000;

std::atomic<int64_t> g_beat_ms{0};
std::atomic<bool> g_watchdog_started{false};
// Kernel thread id of the first heartbeat's caller.
std::atomic<pid_t> g_heartbeat_tid{0};
// A stall sample was sent to the heartbeat thread and its handler has not run yet. Signals of one
// number merge while pending, so on a busy machine a second one would be lost, not written.
std::atomic<bool> g_sample_pending{false};
// The handler touches these.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

struct Settings {
  bool profile = false;
  bool has_prefix = false;  // ZQ6_PROFILE_THREAD present
  std::string prefix;
  bool has_trap = false;
  TrapWindow trap;
  bool all_threads = false;
};
// Made once by the first heartbeat, before the watchdog starts; never freed.
const Settings* g_settings = nullptr;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

pid_t CurrentTid() { return pid_t(syscall(SYS_gettid)); }

// False when the thread is gone (ESRCH), which is ignored.
bool SignalThread(pid_t tid) { return tid > 0 && syscall(SYS_tgkill, getpid(), tid, SIGUSR2) == 0; }

// A positive decimal thread id, or 0.
pid_t TaskId(const char* name) {
  if (*name < '1' || *name > '9') return 0;
  long id = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || id > 100000000) return 0;
    id = id * 10 + (*c - '0');
  }
  return pid_t(id);
}

// The first line of the thread's name file (at most 31 bytes), empty when unreadable.
std::string ThreadName(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", int(tid));
  char name[32] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = read(fd, name, sizeof name - 1);
  close(fd);
  if (n <= 0) return {};
  name[n] = 0;
  name[std::strcspn(name, "\n")] = 0;
  return name;
}

// Calls f(tid) for every thread of the process; nothing when the list cannot be read.
template <typename F>
void ForEachThread(F&& f) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    if (const pid_t tid = TaskId(entry->d_name)) f(tid);
  }
  closedir(dir);
}

void SleepMs(int64_t ms) {
  timespec left = {0, long(ms * 1000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

// ---- the sample line, built without the C library's formatting ----

struct Line {
  char text[kLineBytes];
  size_t length = 0;

  void Text(const char* s) {
    while (*s && length < kLineBytes - 1) text[length++] = *s++;
  }
  void Decimal(int64_t v) {
    if (v < 0) {
      Text("-");
      v = -v;
    }
    char digits[24];
    int n = 0;
    do {
      digits[n++] = char('0' + v % 10);
      v /= 10;
    } while (v);
    while (n && length < kLineBytes - 1) text[length++] = digits[--n];
  }
  // As "%p" writes it: "0x" and lower-case hexadecimal digits, "(nil)" for null.
  void Pointer(const void* p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    if (!v) return Text("(nil)");
    char digits[2 * sizeof v];
    int n = 0;
    for (; v; v >>= 4) digits[n++] = "0123456789abcdef"[v & 15];
    Text("0x");
    while (n && length < kLineBytes - 1) text[length++] = digits[--n];
  }
};

// ---- the first heartbeat ----

int PrintLibraryBase(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name && std::strstr(info->dlpi_name, ".so")) {
    std::fprintf(stderr, "LIBBASE %s 0x%lx\n", info->dlpi_name, static_cast<unsigned long>(info->dlpi_addr));
  }
  return 0;
}

const Settings* ReadSettings() {
  auto* s = new Settings();
  s->profile = zq6os::SwitchSet("ZQ6_PROFILE");
  if (const char* prefix = zq6os::SwitchText("ZQ6_PROFILE_THREAD")) {
    s->has_prefix = true;
    s->prefix = prefix;
  }
  if (const char* trap = zq6os::SwitchText("ZQ6_STALL_TRAP")) {
    s->has_trap = true;
    s->trap = ParseTrapWindow(trap);
  }
  s->all_threads = zq6os::SwitchSet("ZQ6_STALL_ALL");
  return s;
}

void FirstHeartbeat() {
  g_heartbeat_tid.store(CurrentTid());
  // The first capture may load the unwinder's library (and allocate): done here, never in the handler.
  void* warm[4];
  backtrace(warm, 4);
  struct sigaction action = {};
  action.sa_handler = &StallSampleHandler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
  std::fprintf(stderr, "STALLBASE %p\n", reinterpret_cast<void*>(&Heartbeat));
  dl_iterate_phdr(&PrintLibraryBase, nullptr);
  g_settings = ReadSettings();
  zq6os::DetachOptionalThread("STALL watchdog", &StallWatchdog);
}

}  // namespace

TrapWindow ParseTrapWindow(const char* text) {
  TrapWindow window;
  if (!text) return window;
  char* end = nullptr;
  const double lo = std::strtod(text, &end);
  if (end == text) return window;
  window.lo = lo;
  if (*end != ':') return window;
  const char* rest = end + 1;
  const double hi = std::strtod(rest, &end);
  if (end != rest) window.hi = hi;
  return window;
}

bool TrapDue(int64_t gap_ms, bool trapped, const TrapWindow& window, double since_start_s) {
  return !trapped && gap_ms >= kTrapGapMs && window.lo <= since_start_s && since_start_s <= window.hi;
}

StallStep StepStall(int64_t gap_ms, int32_t count, bool all_threads) {
  if (gap_ms < kStallGapMs) return {StallSample::kNone, 0};
  if (count >= kSamplesPerStall) return {StallSample::kNone, count};
  if (all_threads) {
    return {count < kPassesPerStallAll ? StallSample::kAllThreads : StallSample::kNone, count + 1};
  }
  return {StallSample::kHeartbeatThread, count + 1};
}

void Heartbeat() {
  static const bool on = zq6os::SwitchSet("ZQ6_STALL_TRACE") || zq6os::SwitchSet("ZQ6_PROFILE");
  if (!on) return;
  g_beat_ms.store(NowMs(), std::memory_order_relaxed);
  if (g_watchdog_started.load(std::memory_order_relaxed) || g_watchdog_started.exchange(true)) return;
  FirstHeartbeat();
}

void StallWatchdog() {
  const Settings& s = *g_settings;
  const pid_t self = CurrentTid();
  const pid_t heartbeat_thread = g_heartbeat_tid.load();
  int32_t count = 0;
  bool trapped = false;
  // The first heartbeat's start lines and this thread's start take a while on a slow machine: that is no
  // stall of the game's.
  g_beat_ms.store(NowMs(), std::memory_order_relaxed);
  for (;;) {
    SleepMs(s.profile ? kProfilePeriodMs : kStallPeriodMs);
    if (s.profile) {
      if (!s.has_prefix) {
        SignalThread(heartbeat_thread);
        continue;
      }
      ForEachThread([&](pid_t tid) {
        if (ThreadName(tid).compare(0, s.prefix.size(), s.prefix) == 0) SignalThread(tid);
      });
      continue;
    }
    const int64_t gap = NowMs() - g_beat_ms.load(std::memory_order_relaxed);
    if (s.has_trap && TrapDue(gap, trapped, s.trap, SinceStart())) {
      trapped = true;
      raise(SIGTRAP);
    }
    const StallStep step = StepStall(gap, count, s.all_threads);
    if (step.sample == StallSample::kHeartbeatThread) {
      if (g_sample_pending.load()) continue;  // the last sample is not written yet: this wake-up waits
      g_sample_pending.store(true);
      if (!SignalThread(heartbeat_thread)) g_sample_pending.store(false);
    }
    if (step.sample == StallSample::kAllThreads) {
      ForEachThread([&](pid_t tid) {
        if (tid != self) SignalThread(tid);
      });
    }
    count = step.count;
  }
}

void StallSampleHandler(int) {
  const int saved_errno = errno;
  if (CurrentTid() == g_heartbeat_tid.load()) g_sample_pending.store(false);
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  char name[32] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  Line line;
  line.Text("STALLBT t=");
  line.Decimal(NowMs());
  line.Text(" th=");
  line.Text(name);
  for (int i = 0; i < n && line.length < kLineAddressesUntil; ++i) {
    line.Text(" ");
    line.Pointer(frames[i]);
  }
  line.Text("\n");
  ssize_t ignored = write(STDERR_FILENO, line.text, line.length);
  (void)ignored;
  errno = saved_errno;
}

}  // namespace zq6rt::hooks::detail
