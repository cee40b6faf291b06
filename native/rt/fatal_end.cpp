#include "rt/fatal_end.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "os/signal_stack.h"

namespace zq6rt {
namespace detail {
namespace {

// Reads a hexadecimal number at the front of `text` and drops it; false when there is none.
bool TakeHex(std::string_view* text, uint64_t* value) {
  uint64_t result = 0;
  size_t digits = 0;
  for (; digits < text->size() && digits < 16; ++digits) {
    const char c = (*text)[digits];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    result = result << 4 | uint64_t(digit);
  }
  if (digits == 0) return false;
  text->remove_prefix(digits);
  *value = result;
  return true;
}

bool TakeChar(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

void SkipBlanks(std::string_view* text) {
  while (!text->empty() && (text->front() == ' ' || text->front() == '\t')) text->remove_prefix(1);
}

// Drops one field and the blanks after it; false when the field is missing.
bool SkipField(std::string_view* text) {
  size_t n = 0;
  while (n < text->size() && (*text)[n] != ' ' && (*text)[n] != '\t') ++n;
  if (n == 0) return false;
  text->remove_prefix(n);
  SkipBlanks(text);
  return true;
}

}  // namespace

bool MappingOfLine(std::string_view line, uint64_t address, MappingAt* mapping) {
  uint64_t start = 0, end = 0, offset = 0;
  if (!TakeHex(&line, &start) || !TakeChar(&line, '-') || !TakeHex(&line, &end)) return false;
  if (address < start || address >= end) return false;
  SkipBlanks(&line);
  if (!SkipField(&line) || !TakeHex(&line, &offset)) return false;  // permissions, offset
  SkipBlanks(&line);
  if (!SkipField(&line)) return false;  // device
  // The inode; the path follows after blanks (it may hold blanks itself, and is missing for anonymous
  // memory).
  size_t n = 0;
  while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
  if (n == 0) return false;
  line.remove_prefix(n);
  SkipBlanks(&line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  mapping->start = start;
  mapping->file_offset = offset;
  mapping->path = line;
  return true;
}

}  // namespace detail

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A line built in a fixed buffer, without allocation; what does not fit is cut.
class LineBuffer {
 public:
  void Put(std::string_view text) {
    const size_t n = std::min(text.size(), sizeof text_ - 1 - size_);
    std::memcpy(text_ + size_, text.data(), n);
    size_ += n;
  }
  void PutHex(uint64_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value != 0);
    Put("0x");
    while (n > 0) Put(std::string_view(&digits[--n], 1));
  }
  void PutDecimal(uint64_t value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = char('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Put(std::string_view(&digits[--n], 1));
  }
  // Text from elsewhere (an exception's what()): control characters become blanks, so that the report
  // stays one line.
  void PutOneLine(std::string_view text) {
    for (char c : text) Put(std::string_view(static_cast<unsigned char>(c) < 0x20 ? " " : &c, 1));
  }
  // Ends the line and writes it to standard error with the raw system call, resuming a short write.
  void WriteLine() {
    text_[size_++] = '\n';
    for (size_t done = 0; done < size_;) {
      const long n = syscall(SYS_write, STDERR_FILENO, text_ + done, size_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
  }

 private:
  char text_[1536];
  size_t size_ = 0;
};

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (access beyond what a mapping holds)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGABRT: return "SIGABRT (aborted)";
    default: return "(unexpected)";
  }
}

// /proc/self/maps is read in pieces into this buffer (a handler has no heap); the path found is copied
// out before the next piece overwrites it. Only the one thread that reports uses them.
char g_maps[16384];
char g_path[4096];

// The mapping holding `address`, read from /proc/self/maps with raw system calls (the program's own
// `read` does more than a handler may). False when the file cannot be read (no descriptor left) or no
// mapping holds the address.
bool FindMapping(uint64_t address, detail::MappingAt* found) {
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;
  bool hit = false;
  size_t filled = 0;
  bool skipping = false;  // inside a line longer than the buffer
  for (;;) {
    const long n = syscall(SYS_read, fd, g_maps + filled, sizeof g_maps - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += size_t(n);
    size_t begin = 0;
    for (size_t end; (end = std::string_view(g_maps, filled).find('\n', begin)) != std::string_view::npos;
         begin = end + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      detail::MappingAt mapping;
      if (detail::MappingOfLine(std::string_view(g_maps + begin, end - begin), address, &mapping)) {
        const size_t length = std::min(mapping.path.size(), sizeof g_path - 1);
        std::memcpy(g_path, mapping.path.data(), length);
        g_path[length] = '\0';
        mapping.path = std::string_view(g_path, length);
        *found = mapping;
        hit = true;
        break;
      }
    }
    if (hit) break;
    if (begin == 0 && filled == sizeof g_maps) {
      // One line fills the buffer: drop it up to its end.
      skipping = true;
      filled = 0;
    } else {
      std::memmove(g_maps, g_maps + begin, filled - begin);
      filled -= begin;
    }
  }
  syscall(SYS_close, fd);
  return hit;
}

void PutPlace(LineBuffer* line, const siginfo_t* info, const ucontext_t* context) {
  if (info->si_code <= 0) {
    // Sent (kill, raise, abort): no instruction faulted, so there is no place to name.
    if (info->si_pid != static_cast<pid_t>(syscall(SYS_getpid))) {
      line->Put(" sent by process ");
      line->PutDecimal(uint64_t(info->si_pid));
    }
    return;
  }
  const uint64_t pc = uint64_t(context->uc_mcontext.gregs[REG_RIP]);
  detail::MappingAt mapping;
  if (FindMapping(pc, &mapping) && !mapping.path.empty()) {
    line->Put(" in ");
    line->Put(mapping.path);
    line->Put(" at +");
    line->PutHex(pc - mapping.start + mapping.file_offset);
  } else {
    line->Put(" at ");
    line->PutHex(pc);
  }
  if (info->si_signo == SIGSEGV || info->si_signo == SIGBUS) {
    line->Put(", address ");
    line->PutHex(reinterpret_cast<uint64_t>(info->si_addr));
  }
}

// The thread telling the end (its kernel id; 0 while none), and whether its line is out.
std::atomic<long> g_reporter{0};
std::atomic<bool> g_reported{false};

// Whether the calling thread is the one to tell the end: the first to ask. One line is enough, so a
// second thread ending at the same time waits for the first one's line to be out (a generous bound, in
// case that thread never finishes) and then ends the process its own way, without a line; so does a
// fault inside the report itself.
bool ClaimTheReport() {
  const long self = syscall(SYS_gettid);
  long expected = 0;
  if (g_reporter.compare_exchange_strong(expected, self)) return true;
  if (expected == self) return false;
  for (int waited = 0; !g_reported.load() && waited < 5000; ++waited) {
    const struct timespec pause = {0, 1000000};
    syscall(SYS_nanosleep, &pause, nullptr);
  }
  return false;
}

// Ends the process by the signal as its default action would.
void EndBySignal(int signal_number, const siginfo_t* info) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  if (info->si_code > 0) return;  // the instruction runs again, faults, and the default action ends us
  // Sent: nothing runs again, so send it once more. It is delivered now, or (blocked while this handler
  // runs) as the handler returns.
  syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal_number);
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (ClaimTheReport()) {
    LineBuffer line;
    line.Put("FATAL: signal ");
    line.Put(SignalName(signal_number));
    PutPlace(&line, info, static_cast<const ucontext_t*>(context));
    line.WriteLine();
    g_reported.store(true);
  }
  EndBySignal(signal_number, info);
  errno = saved_errno;
}

// A stack for the main thread's signal handlers, for when its own stack is what failed. Made once and
// kept for the life of the process: the main thread may run exit handlers (and crash in them) after
// any object of this file would be gone.
void GiveMainThreadASignalStack() {
  static zq6os::ThreadSignalStack* const kept = new zq6os::ThreadSignalStack;
  (void)kept;
}

// The sanitizers' runtimes report these signals themselves, with more than a line.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void InstallSignalReports() {
  if (kSanitized) return;
  GiveMainThreadASignalStack();
  for (int signal_number : kFatalSignals) {
    struct sigaction current = {};
    if (sigaction(signal_number, nullptr, &current) != 0) continue;
    const bool with_info = (current.sa_flags & SA_SIGINFO) != 0;
    if (with_info || current.sa_handler != SIG_DFL) continue;  // somebody's handler (or SIG_IGN) stays
    struct sigaction action = {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Every fatal signal is held while one is reported, so that a second one on this thread (an abort
    // inside a library while the report runs) cannot cut the line.
    for (int other : kFatalSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal_number, &action, nullptr);
  }
}

// The line of an end by std::terminate: what was thrown and not caught.
void TellTermination() {
  LineBuffer line;
  if (std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      line.Put("FATAL: out of memory (std::bad_alloc)");
    } catch (const std::exception& error) {
      line.Put("FATAL: uncaught exception: ");
      line.PutOneLine(error.what());
    } catch (...) {
      line.Put("FATAL: uncaught exception of an unknown kind");
    }
  } else {
    line.Put("FATAL: std::terminate called without an exception");
  }
  line.WriteLine();
}

[[noreturn]] void OnTerminate() {
  if (ClaimTheReport()) {
    TellTermination();
    g_reported.store(true);
  }
  // End as the library's own end would, by SIGABRT, without the signal's report after this one.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGABRT, &fallback, nullptr);
  std::abort();
}

}  // namespace

void InstallFatalReports() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  std::set_terminate(OnTerminate);
  InstallSignalReports();
}

}  // namespace zq6rt
