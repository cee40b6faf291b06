// What a player reads when zq6 ends by an error nobody handled: each end runs in a child of its own (the
// reports are installed once per process) and is checked by the child's whole standard error, one
// "FATAL: " line, and by how the child ended.
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/thread_start.h"
#include "rt/fatal_end.h"
#include "support/stack_overflow.h"

namespace {

using zq6rt::InstallFatalReports;

// Each EXPECT_EXIT below runs its body in a child process, and the fatal reports are installed
// once per process. The "threadsafe" death-test style makes gtest start each child by running the
// test binary again instead of forking a process that may already hold threads, which matters
// because several cases start threads of their own.
class FatalEndTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// `text` as a regular expression matching exactly that text.
std::string LiterallyMatching(const std::string& text) {
  // Puts a backslash before each regular-expression metacharacter, so "0x10 (a.b)" becomes "0x10
  // \(a\.b\)" and matches only that text.
  std::string pattern;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The file a code address of this process lies in, as the system names it (links resolved).
std::string FileHoldingCode(const void* code) {
  // dladdr names the shared object or executable holding the address, or fails. The path is passed
  // through realpath so it can match the resolved path the report prints; "?" stands for any
  // failure.
  Dl_info info = {};
  if (dladdr(code, &info) == 0 || !info.dli_fname) return "?";
  char resolved[PATH_MAX];
  return realpath(info.dli_fname, resolved) ? resolved : "?";
}

std::string ThisExecutable() {
  char resolved[PATH_MAX];
  // /proc/self/exe is the link to the running executable, resolved the same way as in
  // FileHoldingCode.
  return realpath("/proc/self/exe", resolved) ? resolved : "?";
}

// Death by a signal counts as failure too, since WIFEXITED is then false.
bool EndedWithFailure(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

// Because this is noexcept, an exception thrown by body cannot leave it and std::terminate runs
// while the exception is still in flight, so the report can name that exception.
void RunWithoutUnwinding(void (*body)()) noexcept { body(); }

// An uncaught exception, on the main thread or another, ends with one line naming it and a failed status.
TEST_F(FatalEndTest, UncaughtExceptionEndsWithOneLineNamingIt) {
  const struct {
    const char* what;
    void (*end)();
    const char* line;
  } cases[] = {
      {"std::bad_alloc out of a function that may not throw",
       [] { RunWithoutUnwinding([] { throw std::bad_alloc(); }); }, "FATAL: out of memory (std::bad_alloc)"},
      {"std::bad_alloc on a thread of its own",
       [] { std::thread([] { throw std::bad_alloc(); }).join(); }, "FATAL: out of memory (std::bad_alloc)"},
      {"a vector larger than it can be",
       [] {
         RunWithoutUnwinding([] {
           // The volatile count keeps the size unknown at compile time. SIZE_MAX / 4 ints exceeds
           // max_size(), so the constructor throws the length error named in the expected line.
           volatile size_t count = SIZE_MAX / 4;
           std::vector<int> huge(count);
         });
       },
       "FATAL: uncaught exception: cannot create std::vector larger than max_size()"},
      {"a failure on a thread",
       [] { std::thread([] { throw std::runtime_error("the device went away"); }).join(); },
       "FATAL: uncaught exception: the device went away"},
      {"a text of several lines",
       [] { RunWithoutUnwinding([] { throw std::runtime_error("first\nsecond\r"); }); },
       "FATAL: uncaught exception: first second "},
      {"something that is no std::exception", [] { RunWithoutUnwinding([] { throw 7; }); },
       "FATAL: uncaught exception of an unknown kind"},
      {"std::terminate with nothing thrown", [] { std::terminate(); },
       "FATAL: std::terminate called without an exception"},
  };
  // Each case runs in its own child. _Exit(0) is reached only if c.end() returned, and
  // EndedWithFailure rejects that status. The pattern is anchored with ^ and \n$, so the child's
  // whole standard error must be exactly the one FATAL line.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          InstallFatalReports();
          c.end();
          std::_Exit(0);
        },
        EndedWithFailure, "^" + LiterallyMatching(c.line) + "\n$")
        << c.what;
  }
}

// Address 16 lies in the unmapped first page, and it is the "address 0x10" the expected lines
// name. The volatile globals below stop the compiler from folding the faulting reads and the
// division away.
void* volatile g_fatal_bad_pointer = reinterpret_cast<void*>(16);
volatile int g_fatal_zero = 0;
volatile int g_fatal_seven = 7;
volatile int g_fatal_sink = 0;
// A counter used as a barrier: each thread spins until all four have arrived, so their faults come
// as close together as possible, and still only one line may appear.
std::atomic<int> g_fatal_threads_ready{0};

// A crash names its signal and the file it happened in, then ends the process by that same signal.
TEST_F(FatalEndTest, FatalSignalEndsWithOneLineNamingItAndWhere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime keeps its own report of a fatal signal";
#endif
  // Calling strlen through a volatile pointer keeps the call real, so the fault happens inside the
  // C library and the report names libc's file.
  static size_t (*volatile string_length)(const char*) = std::strlen;
  const std::string libc = LiterallyMatching(FileHoldingCode(reinterpret_cast<const void*>(std::strlen)));
  const std::string executable = LiterallyMatching(ThisExecutable());
  // The offset is hexadecimal and varies from build to build, so only its form is checked.
  const std::string offset = " at \\+0x[0-9a-f]+";
  const struct {
    const char* what;
    void (*end)();
    int signal;
    std::string line;
  } cases[] = {
      {"a bad pointer handed to the C library",
       [] { g_fatal_sink = int(string_length(static_cast<const char*>(g_fatal_bad_pointer))); }, SIGSEGV,
       "FATAL: signal SIGSEGV \\(invalid memory access\\) in " + libc + offset + ", address 0x10"},
      {"four threads faulting at once",
       [] {
         std::vector<std::thread> threads;
         for (int i = 0; i < 4; ++i) {
           threads.emplace_back([] {
             g_fatal_threads_ready.fetch_add(1);
             while (g_fatal_threads_ready.load() < 4) std::this_thread::yield();
             g_fatal_sink = int(string_length(static_cast<const char*>(g_fatal_bad_pointer)));
           });
         }
         for (auto& thread : threads) thread.join();
       },
       SIGSEGV, "FATAL: signal SIGSEGV \\(invalid memory access\\) in " + libc + offset + ", address 0x10"},
      {"the main thread's stack overflowing",
       [] { g_fatal_sink = int(zq6test::OverflowTheStack()); },
       SIGSEGV,
       "FATAL: signal SIGSEGV \\(invalid memory access\\) in " + executable + offset + ", address 0x[0-9a-f]+"},
      {"the stack of a thread zq6 started overflowing",
       [] { zq6os::TryStartThread(nullptr, [] { g_fatal_sink = int(zq6test::OverflowTheStack()); }).join(); },
       SIGSEGV,
       "FATAL: signal SIGSEGV \\(invalid memory access\\) in " + executable + offset + ", address 0x[0-9a-f]+"},
      {"a read past the end of a mapped file",
       [] {
         // The memfd has size zero, so the mapped page has no file bytes behind it; reading
         // bytes[0] raises SIGBUS rather than SIGSEGV.
         const int fd = memfd_create("empty", 0);
         auto* bytes = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
         g_fatal_sink = bytes[0];
       },
       SIGBUS,
       "FATAL: signal SIGBUS \\(access beyond what a mapping holds\\) in " + executable + offset +
           ", address 0x[0-9a-f]+"},
      {"a division by zero", [] { g_fatal_sink = g_fatal_seven / g_fatal_zero; }, SIGFPE,
       "FATAL: signal SIGFPE \\(arithmetic error\\) in " + executable + offset},
      {"an illegal instruction", [] { __builtin_trap(); }, SIGILL,
       "FATAL: signal SIGILL \\(illegal instruction\\) in " + executable + offset},
      {"abort", [] { std::abort(); }, SIGABRT, "FATAL: signal SIGABRT \\(aborted\\)"},
      {"SIGSEGV sent by the process itself", [] { kill(getpid(), SIGSEGV); }, SIGSEGV,
       "FATAL: signal SIGSEGV \\(invalid memory access\\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          InstallFatalReports();
          c.end();
          std::_Exit(0);
        },
        testing::KilledBySignal(c.signal), "^" + c.line + "\n$")
        << c.what;
  }
}

// A fatal signal that already had a handler when the reports were installed keeps it.
TEST_F(FatalEndTest, EarlierHandlerIsKept) {
  // The earlier handler writes its own line and exits with 42. That status, together with the
  // absence of any FATAL line, shows that InstallFatalReports left the existing SIGSEGV handler in
  // place.
  EXPECT_EXIT(
      {
        struct sigaction earlier = {};
        earlier.sa_handler = [](int) {
          constexpr char kLine[] = "earlier handler\n";
          (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
          _exit(42);
        };
        sigemptyset(&earlier.sa_mask);
        sigaction(SIGSEGV, &earlier, nullptr);
        InstallFatalReports();
        *static_cast<volatile int*>(g_fatal_bad_pointer) = 1;
        std::_Exit(0);
      },
      testing::ExitedWithCode(42), "^earlier handler\n$");
}

// The lines of /proc/self/maps the report reads to name the file of a faulting instruction.
TEST(FatalEndMaps, MappingOfLine) {
  // The start address is inclusive and the end exclusive: 0x7f0a12360000 is outside the first
  // mapping and 0x7f0a1233ffff lies below it. The path is the rest of the line after the inode,
  // spaces and " (deleted)" included, with the trailing newline dropped; it is empty when absent.
  // A line missing the range, offset, device or inode fields holds nothing.
  const struct {
    const char* line;
    uint64_t address;
    bool holds;
    uint64_t start, file_offset;
    const char* path;
  } cases[] = {
      {"7f0a12340000-7f0a12360000 r-xp 00028000 08:01 1234567                    /usr/lib/libc.so.6",
       0x7f0a12345678, true, 0x7f0a12340000, 0x28000, "/usr/lib/libc.so.6"},
      {"7f0a12340000-7f0a12360000 r-xp 00028000 08:01 1234567 /usr/lib/libc.so.6", 0x7f0a12360000, false, 0, 0, ""},
      {"7f0a12340000-7f0a12360000 r-xp 00028000 08:01 1234567 /usr/lib/libc.so.6", 0x7f0a1233ffff, false, 0, 0, ""},
      {"00400000-00452000 r-xp 00000000 fd:00 42 /opt/my games/zq6 (deleted)\n", 0x400010, true, 0x400000, 0,
       "/opt/my games/zq6 (deleted)"},
      {"7ffd1c000000-7ffd1c021000 rw-p 00000000 00:00 0                          [stack]", 0x7ffd1c000100,
       true, 0x7ffd1c000000, 0, "[stack]"},
      {"7f0000000000-7f0000100000 rwxp 00000000 00:00 0", 0x7f0000000010, true, 0x7f0000000000, 0, ""},
      {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]", 0xffffffffff600400, true,
       0xffffffffff600000, 0, "[vsyscall]"},
      {"", 0, false, 0, 0, ""},
      {"7f0a12340000 r-xp 00028000 08:01 1234567 /usr/lib/libc.so.6", 0x7f0a12340000, false, 0, 0, ""},
      {"7f0a12340000-7f0a12360000 r-xp", 0x7f0a12340000, false, 0, 0, ""},
      {"7f0a12340000-7f0a12360000 r-xp 00028000 08:01", 0x7f0a12340000, false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    // mapping is checked only when MappingOfLine reports that the line holds the address.
    zq6rt::detail::MappingAt mapping;
    ASSERT_EQ(zq6rt::detail::MappingOfLine(c.line, c.address, &mapping), c.holds) << c.line;
    if (!c.holds) continue;
    EXPECT_EQ(mapping.start, c.start) << c.line;
    EXPECT_EQ(mapping.file_offset, c.file_offset) << c.line;
    EXPECT_EQ(mapping.path, c.path) << c.line;
  }
}

}  // namespace
