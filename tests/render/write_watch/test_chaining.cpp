// What the watch does to the rest of the process, each case in a fresh process of its own (the watch is
// started once per process and keeps the SIGSEGV action it found): faults that are not its own reach
// the action installed before it, and the switch that keeps it off.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "render/write_watch.h"
#include "render/write_watch/watched_arena.h"
#include "rt/fatal_end.h"
#include "support/stack_overflow.h"

namespace {

using zq6render::WriteWatch;

class WatchProcessTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A page no guest view shows, read-only.
void* ReadOnlyPage() {
  void* page = mmap(nullptr, 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::_Exit(90);
  return page;
}

void StartOrExit() {
  if (!WriteWatch::Start(zq6test::ArenaBase())) std::_Exit(91);
}

// Faults the watch does not own end the process as they would without it.
TEST_F(WatchProcessTest, ForeignFaultsReachTheDefaultAction) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports a fatal SIGSEGV itself and exits instead of being killed by it";
#endif
  const struct {
    const char* what;
    void (*fault)();
  } cases[] = {
      {"write to an unrelated read-only mapping",
       [] {
         StartOrExit();
         *static_cast<volatile uint32_t*>(ReadOnlyPage()) = 1;
       }},
      {"second write fault at an unarmed page of the views",
       [] {
         StartOrExit();
         // Read-only for a reason of somebody else's (set with the raw call, which releases nothing).
         syscall(SYS_mprotect, zq6test::ArenaBase() + 0xA0300000, 0x1000, PROT_READ);
         zq6test::GuestStore(0xA0300000, 1);
       }},
      {"read fault in the views",
       [] {
         StartOrExit();
         syscall(SYS_mprotect, zq6test::ArenaBase() + 0xC0300000, 0x1000, PROT_NONE);
         (void)*reinterpret_cast<volatile uint32_t*>(zq6test::ArenaBase() + 0xC0300000);
       }},
      {"write to an armed page's host-only view made read-only elsewhere",
       [] {
         StartOrExit();
         if (!WriteWatch::Arm(0x300000, 0x1000)) std::_Exit(92);
         uint8_t* host = zq6test::ArenaBase() + zq6k::mem::kPhysicalViewOffset + 0x300000;
         syscall(SYS_mprotect, host, 0x1000, PROT_READ);
         *reinterpret_cast<volatile uint32_t*>(host) = 1;
       }},
      {"SIGSEGV sent by the process itself", [] {
         StartOrExit();
         kill(getpid(), SIGSEGV);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT({ c.fault(); std::_Exit(0); }, testing::KilledBySignal(SIGSEGV), "") << c.what;
  }
}

// The watch handles its own faults without the previous action ever seeing them.
sigjmp_buf g_escape;
volatile sig_atomic_t g_calls;
void* volatile g_address;

void RecordingHandler(int, siginfo_t* info, void*) {
  g_calls = g_calls + 1;
  g_address = info->si_addr;
  siglongjmp(g_escape, 1);
}

void PlainRecordingHandler(int signal_number) {
  if (signal_number == SIGSEGV) g_calls = g_calls + 1;
  siglongjmp(g_escape, 1);
}

// Installs `previous`, starts the watch, makes one armed write (the watch's own) and one foreign
// fault, and exits 0 when the previous action saw exactly the foreign one.
[[noreturn]] void ChainTo(const struct sigaction& previous, bool check_address) {
  if (sigaction(SIGSEGV, &previous, nullptr) != 0) std::_Exit(93);
  StartOrExit();
  if (!WriteWatch::Arm(0x300000, 0x1000)) std::_Exit(94);
  zq6test::GuestStore(0xA0300000, 1);
  if (g_calls != 0) std::_Exit(95);
  void* foreign = ReadOnlyPage();
  if (sigsetjmp(g_escape, 1) == 0) {
    *static_cast<volatile uint32_t*>(foreign) = 1;
    std::_Exit(96);  // the write went through?
  }
  if (g_calls != 1) std::_Exit(97);
  if (check_address && g_address != foreign) std::_Exit(98);
  // The watch still works after a chained fault.
  if (!WriteWatch::Arm(0x300000, 0x1000)) std::_Exit(99);
  zq6test::GuestStore(0xC0300000, 2);
  std::_Exit(g_calls == 1 && zq6test::PhysicalLoad(0x300000) == 2 ? 0 : 100);
}

TEST_F(WatchProcessTest, PreviousHandlerIsCalled) {
  EXPECT_EXIT(
      {
        struct sigaction previous = {};
        previous.sa_sigaction = RecordingHandler;
        previous.sa_flags = SA_SIGINFO;
        sigemptyset(&previous.sa_mask);
        ChainTo(previous, true);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        struct sigaction previous = {};
        previous.sa_handler = PlainRecordingHandler;
        sigemptyset(&previous.sa_mask);
        ChainTo(previous, false);
      },
      testing::ExitedWithCode(0), "");
}

// A previous action that ignores the fault would make it repeat forever: it ends the process as the
// default action does instead. A signal merely sent stays ignored.
TEST_F(WatchProcessTest, IgnoredFaultEndsTheProcess) {
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_IGN);
        StartOrExit();
        *static_cast<volatile uint32_t*>(ReadOnlyPage()) = 1;
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        // SA_SIGINFO without a handler.
        struct sigaction previous = {};
        previous.sa_flags = SA_SIGINFO;
        sigemptyset(&previous.sa_mask);
        sigaction(SIGSEGV, &previous, nullptr);
        StartOrExit();
        *static_cast<volatile uint32_t*>(ReadOnlyPage()) = 1;
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_IGN);
        StartOrExit();
        kill(getpid(), SIGSEGV);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// As the program starts: the fatal reports first, the watch later, chaining to them. The watch keeps
// its own faults (an armed guest page takes the write), and every other fault still ends with the
// report's line and by SIGSEGV, the main thread's stack overflowing included.
TEST_F(WatchProcessTest, FaultsNotItsOwnReachTheFatalReport) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime keeps its own report of a fatal signal";
#endif
  const struct {
    const char* what;
    void (*fault)();
  } cases[] = {
      {"write to an unrelated read-only mapping", [] { *static_cast<volatile uint32_t*>(ReadOnlyPage()) = 1; }},
      {"the main thread's stack overflowing",
       [] { std::_Exit(int(zq6test::OverflowTheStack())); }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          zq6rt::InstallFatalReports();
          StartOrExit();
          if (!WriteWatch::Arm(0x300000, 0x1000)) std::_Exit(92);
          const uint32_t epoch = WriteWatch::Epoch();
          zq6test::GuestStore(0xA0300000, 7);
          if (zq6test::PhysicalLoad(0x300000) != 7 || !WriteWatch::Written(0x300000, 0x1000, epoch)) {
            std::_Exit(93);
          }
          c.fault();
          std::_Exit(0);
        },
        testing::KilledBySignal(SIGSEGV),
        "^FATAL: signal SIGSEGV \\(invalid memory access\\) in [^\n]* at \\+0x[0-9a-f]+, address 0x[0-9a-f]+\n$")
        << c.what;
  }
}

// ZQ6_TEX_WATCH beginning with "0" keeps the watch off for the process.
TEST_F(WatchProcessTest, SwitchedOffByTheEnvironment) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"0", false}, {"0ff", false}, {"1", true}, {"", true}, {"off", true}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          setenv("ZQ6_TEX_WATCH", c.value, 1);
          const bool started = WriteWatch::Start(zq6test::ArenaBase());
          const bool usable = WriteWatch::Active() && WriteWatch::Arm(0x300000, 0x1000);
          std::_Exit(started == c.on && usable == c.on ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "ZQ6_TEX_WATCH=" << c.value;
  }
}

// Before a successful start nothing is protected; a null base does not start it.
TEST_F(WatchProcessTest, NothingIsArmedBeforeTheStart) {
  EXPECT_EXIT(
      {
        unsetenv("ZQ6_TEX_WATCH");
        uint8_t* base = zq6test::ArenaBase();
        if (WriteWatch::Arm(0x300000, 0x1000)) std::_Exit(1);
        if (WriteWatch::Start(nullptr) || WriteWatch::Active()) std::_Exit(2);
        zq6test::GuestStore(0xA0300000, 1);  // not protected
        if (!WriteWatch::Start(base) || !WriteWatch::Start(base) || !WriteWatch::Active()) std::_Exit(3);
        std::_Exit(WriteWatch::Arm(0x300000, 0x1000) ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
