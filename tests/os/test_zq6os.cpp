/*
 * Tests the platform layer of zq6. It covers folder lookup from HOME and the XDG variables, the
 * executable's own path, file identity, and the parsers behind the five-line system description.
 * It also covers process counts, ids and environment, thread names and CPU time, sleeping, waiting
 * and waking on a 32-bit word, and thread priorities. Tests that change per-thread state such as
 * names or priorities run the change on a short-lived thread of their own. Tests that touch
 * environment variables set them through ScopedEnv. The priority cases depend on the user's
 * privileges and resource limits, and skip themselves when these do not fit.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "os/zq6os.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zq6test::ScopedEnv;

// Reads in binary so the NUL separators of /proc/self/cmdline survive; a file that cannot be
// opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// getline drops each '\n', so text ending in a newline gives no empty last line: "a\nb\n" gives
// {"a", "b"}.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs fn on a thread of its own, so that names and priorities it sets die with that thread.
void OnOwnThread(const std::function<void()>& fn) { std::thread(fn).join(); }

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---------------------------------------------------------------------------------------------------
// Folders

using Env = std::optional<std::string>;

// Each variable is an optional so that unset (nullopt) and set to empty ("") are separate inputs.
struct FolderCase {
  const char* what;
  Env home, data, cache, config, runtime;
  const char* expect_home;
  const char* expect_data;
  const char* expect_cache;
  const char* expect_config;
  const char* expect_runtime;
};

class Zq6osFolders : public testing::TestWithParam<FolderCase> {};

TEST_P(Zq6osFolders, FollowTheEnvironment) {
  const FolderCase& c = GetParam();
  ScopedEnv env;
  env.Set("HOME", c.home);
  env.Set("XDG_DATA_HOME", c.data);
  env.Set("XDG_CACHE_HOME", c.cache);
  env.Set("XDG_CONFIG_HOME", c.config);
  env.Set("XDG_RUNTIME_DIR", c.runtime);
  EXPECT_EQ(zq6os::HomeDir(), c.expect_home);
  EXPECT_EQ(zq6os::DataDir(), c.expect_data);
  EXPECT_EQ(zq6os::CacheDir(), c.expect_cache);
  EXPECT_EQ(zq6os::ConfigDir(), c.expect_config);
  EXPECT_EQ(zq6os::RuntimeDir(), c.expect_runtime);
}

const Env kUnset = std::nullopt;

// The rows show that an empty variable counts as unset ("all_empty" matches "all_unset"). They
// show that an XDG variable wins over HOME, and that without HOME only the data folder still has a
// value ("/.local/share/zq6") while cache and config are empty. They show that the runtime folder
// falls back to "/tmp".
INSTANTIATE_TEST_SUITE_P(
    Table, Zq6osFolders,
    testing::Values(
        FolderCase{"all_unset", kUnset, kUnset, kUnset, kUnset, kUnset, "", "/.local/share/zq6", "", "", "/tmp"},
        FolderCase{"all_empty", "", "", "", "", "", "", "/.local/share/zq6", "", "", "/tmp"},
        FolderCase{"home_only", "/home/u", kUnset, kUnset, kUnset, kUnset, "/home/u", "/home/u/.local/share/zq6",
                   "/home/u/.cache/zq6", "/home/u/.config/zq6", "/tmp"},
        FolderCase{"home_with_empty_xdg", "/home/u", "", "", "", "", "/home/u", "/home/u/.local/share/zq6",
                   "/home/u/.cache/zq6", "/home/u/.config/zq6", "/tmp"},
        FolderCase{"xdg_win_over_home", "/home/u", "/d", "/c", "/k", "/run/user/7", "/home/u", "/d/zq6", "/c/zq6",
                   "/k/zq6", "/run/user/7"},
        FolderCase{"xdg_without_home", kUnset, "/d", "/c", "/k", "/run/user/7", "", "/d/zq6", "/c/zq6", "/k/zq6",
                   "/run/user/7"},
        FolderCase{"empty_home_empty_xdg_cache", "", "/d", "", kUnset, kUnset, "", "/d/zq6", "", "", "/tmp"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.what); });

TEST(Zq6osExe, PathNamesThisProgramAndDirIsItsFolder) {
  const std::string path = zq6os::ExePath();
  ASSERT_FALSE(path.empty());
  // SameFile against /proc/self/exe checks identity, not text, so a path reached through a
  // different spelling still passes.
  EXPECT_TRUE(zq6os::SameFile(path, "/proc/self/exe"));
  // ExeDir joined with the last "/name" of the path must rebuild the path exactly, e.g. "/a/b" +
  // "/zq6".
  EXPECT_EQ(zq6os::ExeDir() + path.substr(path.rfind('/')), path);
}

TEST(Zq6osExe, DirOfTable) {
  struct Case {
    const char* path;
    const char* dir;
  };
  // ExeDirOf keeps what precedes the last '/': "/zq6" gives "" (not "/"), a path without '/' gives
  // "", and "/a/b/" gives "/a/b".
  for (const Case& c : {Case{"/zq6", ""}, Case{"/a/b/zq6", "/a/b"}, Case{"/a/zq6", "/a"}, Case{"zq6", ""},
                        Case{"", ""}, Case{"a/zq6", "a"}, Case{"/a/b/", "/a/b"}}) {
    EXPECT_EQ(zq6os::ExeDirOf(c.path), c.dir) << c.path;
  }
}

TEST(Zq6osFiles, SameFileByDeviceAndInode) {
  char dir_template[] = "/tmp/zq6os_same_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string a = dir + "/a", b = dir + "/b", link = dir + "/link";
  std::ofstream(a) << "x";
  std::ofstream(b) << "x";
  ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);

  EXPECT_TRUE(zq6os::SameFile(a, a));
  EXPECT_TRUE(zq6os::SameFile(a, link));
  // A folder and its "/." entry are one inode, so they count as the same file.
  EXPECT_TRUE(zq6os::SameFile(dir, dir + "/."));
  EXPECT_FALSE(zq6os::SameFile(a, b));  // same contents, other inode
  EXPECT_FALSE(zq6os::SameFile(a, dir + "/missing"));
  // A missing file is never the same as anything, even itself.
  EXPECT_FALSE(zq6os::SameFile(dir + "/missing", dir + "/missing"));

  // Entries are removed before rmdir, which only removes an empty folder.
  for (const std::string& p : {link, a, b}) unlink(p.c_str());
  rmdir(dir.c_str());
}

// ---------------------------------------------------------------------------------------------------
// System description

TEST(Zq6osDescribe, PrettyNameTable) {
  struct Case {
    const char* text;
    const char* name;
  };
  // Only the first line beginning exactly with "PRETTY_NAME=" counts, and the key is
  // case-sensitive. Every double quote is removed from the value. An empty value gives "", while
  // no such line gives "?".
  for (const Case& c : {
           Case{"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
                "Debian GNU/Linux 12 (bookworm)"},
           Case{"PRETTY_NAME=\"Arch \"Rolling\" Linux\"", "Arch Rolling Linux"},  // inner quotes dropped too
           Case{"PRETTY_NAME=Plain Name\n", "Plain Name"},
           Case{"PRETTY_NAME=\n", ""},
           Case{"PRETTY_NAME=first\nPRETTY_NAME=second\n", "first"},
           Case{"NAME=Foo\nID=foo\n", "?"},
           Case{" PRETTY_NAME=indented\n", "?"},
           Case{"pretty_name=lower\n", "?"},
           Case{"", "?"},
       }) {
    EXPECT_EQ(zq6os::PrettyNameOf(c.text), c.name) << c.text;
  }
}

TEST(Zq6osDescribe, FirstValueTable) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  // The first line whose key matches exactly wins. Its value is what follows the first colon, with
  // one blank removed and later colons kept. "?" means no line matched.
  for (const Case& c : {
           Case{"MemTotal:       16 kB\nMemFree: 1 kB\n", "MemTotal", "      16 kB"},  // one blank dropped
           Case{"processor\t: 0\nmodel name\t: Some CPU @ 3GHz\n", "model name", "Some CPU @ 3GHz"},
           Case{"model name\t: A\nmodel name\t: B\n", "model name", "A"},
           Case{"MemTotal:\n", "MemTotal", ""},
           Case{"MemTotal:x", "MemTotal", ""},
           Case{"MemTotal 5 kB\n", "MemTotal", "MemTotal 5 kB"},
           Case{"a: b: c\n", "a", "b: c"},
           Case{"memtotal: 5\n", "MemTotal", "?"},
           Case{"processor\t: 0\n", "model name", "?"},
           Case{"", "MemAvailable", "?"},
       }) {
    EXPECT_EQ(zq6os::FirstValueOf(c.text, c.key), c.value) << c.text;
  }
}

TEST(Zq6osDescribe, FiveLinesFromThisMachine) {
  ScopedEnv env;
  // The desktop is unset and the display empty, so both must print as "-" in the session line.
  env.Set("XDG_SESSION_TYPE", "wayland");
  env.Set("XDG_CURRENT_DESKTOP", std::nullopt);
  env.Set("WAYLAND_DISPLAY", "");
  const std::string text = zq6os::DescribeSystem();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 5u) << text;

  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  const std::string meminfo = ReadText("/proc/meminfo");
  // The OS line is checked against the same parser run over the same file, so this tests the
  // wiring, not the parsing.
  EXPECT_EQ(lines[0], "OS: " + zq6os::PrettyNameOf(ReadText("/etc/os-release")));
  EXPECT_EQ(lines[1], std::string("Kernel: ") + names.release + " " + names.machine);
  EXPECT_EQ(lines[2], "Session: wayland, desktop -, Wayland display -");
  EXPECT_EQ(lines[3], "CPU: " + zq6os::FirstValueOf(ReadText("/proc/cpuinfo"), "model name") + " (" +
                          std::to_string(std::thread::hardware_concurrency()) + " threads)");
  // The available memory moves between two reads: compare its form only.
  const std::string ram = "RAM: total " + zq6os::FirstValueOf(meminfo, "MemTotal") + ", available ";
  // Only the fixed prefix and the " kB" endings are compared, since the available memory can
  // change between the two reads.
  EXPECT_EQ(lines[4].substr(0, ram.size()), ram);
  EXPECT_TRUE(lines[4].ends_with(" kB")) << lines[4];
  EXPECT_NE(lines[4].find(" kB, available "), std::string::npos) << lines[4];
}

TEST(Zq6osDescribe, SessionLineNamesEverySetVariable) {
  ScopedEnv env;
  env.Set("XDG_SESSION_TYPE", "x11");
  env.Set("XDG_CURRENT_DESKTOP", "KDE");
  env.Set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(SplitLines(zq6os::DescribeSystem()).at(2), "Session: x11, desktop KDE, Wayland display wayland-0");
}

// ---------------------------------------------------------------------------------------------------
// Process

TEST(Zq6osProcess, CommandLineJoinsArgumentsAndEndsWithABlank) {
  const std::string line = zq6os::CommandLine();
  ASSERT_FALSE(line.empty());
  // Each argument is followed by one blank, so the line ends with one.
  EXPECT_EQ(line.back(), ' ');
  EXPECT_EQ(line.find('\0'), std::string::npos);
  // The first argument is this program, by whatever path it was started.
  const std::string first = line.substr(0, line.find(' '));
  const std::string exe = zq6os::ExePath();
  // Only the last path part is compared, since the test may be started through a relative path or
  // a link that differs from ExePath.
  EXPECT_EQ(first.substr(first.rfind('/') + 1), exe.substr(exe.rfind('/') + 1)) << line;
  std::string raw = ReadText("/proc/self/cmdline");
  // Equal sizes follow from each NUL terminator in /proc/self/cmdline becoming exactly one blank.
  EXPECT_EQ(line.size(), raw.size());
}

TEST(Zq6osProcess, StatsCountDescriptorsAndThreads) {
  zq6os::ProcessStats before;
  ASSERT_TRUE(zq6os::QueryProcessStats(&before));
  EXPECT_GT(before.resident_mib, 0.0);
  EXPECT_GE(before.virtual_mib, before.resident_mib);
  EXPECT_GE(before.threads, 1);
  EXPECT_GE(before.open_fds, 3);

  // The open stream adds exactly one descriptor and the thread below adds one thread, both alive
  // during the second query.
  FILE* file = std::fopen("/proc/self/status", "r");
  ASSERT_NE(file, nullptr);
  std::atomic<bool> release{false};
  std::thread extra([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  zq6os::ProcessStats during;
  ASSERT_TRUE(zq6os::QueryProcessStats(&during));
  release = true;
  extra.join();
  std::fclose(file);
  // Compared with the count after the join too: a sanitizer may start a helper thread of its own
  // along with the first thread the test makes.
  zq6os::ProcessStats after;
  ASSERT_TRUE(zq6os::QueryProcessStats(&after));

  EXPECT_EQ(during.open_fds, before.open_fds + 1);
  EXPECT_EQ(during.threads, after.threads + 1);
  EXPECT_GE(during.threads, before.threads + 1);
}

TEST(Zq6osProcess, IdsAndEnvironment) {
  EXPECT_EQ(zq6os::CurrentProcessId(), getpid());
  // On Linux the main thread's kernel task id equals the process id.
  EXPECT_EQ(zq6os::CurrentThreadId(), getpid());  // the main thread of the test

  ScopedEnv env;
  env.Set("ZQ6OS_TEST_VAR", std::nullopt);
  zq6os::SetEnv("ZQ6OS_TEST_VAR", "first", false);
  EXPECT_STREQ(std::getenv("ZQ6OS_TEST_VAR"), "first");
  zq6os::SetEnv("ZQ6OS_TEST_VAR", "second", false);
  // With the overwrite flag false an existing value is kept; only true replaces it.
  EXPECT_STREQ(std::getenv("ZQ6OS_TEST_VAR"), "first");
  zq6os::SetEnv("ZQ6OS_TEST_VAR", "third", true);
  EXPECT_STREQ(std::getenv("ZQ6OS_TEST_VAR"), "third");
}

// ---------------------------------------------------------------------------------------------------
// Threads and time

std::string CommOf(int tid) {
  // The comm file holds the thread's name followed by a newline.
  return ReadText("/proc/self/task/" + std::to_string(tid) + "/comm");
}

TEST(Zq6osThreads, NameIsCutToFifteenBytes) {
  struct Case {
    const char* name;
    const char* comm;
  };
  // The kernel keeps at most 15 bytes of a thread name: the 16-byte "zq6-123456789012" becomes
  // "zq6-12345678901", and a name of exactly 15 bytes is kept whole.
  for (const Case& c : {Case{"zq6-audio", "zq6-audio\n"}, Case{"zq6-123456789012", "zq6-12345678901\n"},
                        Case{"fifteen-chars-x", "fifteen-chars-x\n"}}) {
    OnOwnThread([&] {
      zq6os::SetCurrentThreadName(c.name);
      EXPECT_EQ(CommOf(zq6os::CurrentThreadId()), c.comm);
    });
  }
}

TEST(Zq6osThreads, ThreadIdIsTheKernelTaskOfTheCaller) {
  OnOwnThread([] {
    const int tid = zq6os::CurrentThreadId();
    // Run off the main thread, so its task id must differ from the process id yet still appear
    // under this process's tasks.
    EXPECT_NE(tid, getpid());
    struct stat st {};
    EXPECT_EQ(stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st), 0);
  });
}

TEST(Zq6osThreads, CpuTimeGrowsWithWork) {
  const int64_t start = zq6os::CurrentThreadCpuNs();
  volatile uint64_t sink = 0;
  while (zq6os::CurrentThreadCpuNs() - start < 5000000) sink = sink + 1;  // 5 ms of work
  EXPECT_GE(zq6os::CurrentThreadCpuNs() - start, 5000000);
  // The thread has already used CPU time before the loop, so even the first reading is positive.
  EXPECT_GT(start, 0);
}

TEST(Zq6osTime, SleepNsSleepsTheWholeTime) {
  const auto start = Clock::now();
  zq6os::SleepNs(1500000000);
  const double slept = SecondsSince(start);
  // 1,500,000,000 ns must take at least 1.5 s; the 10 s upper bound only guards against a sleep
  // that never ends.
  EXPECT_GE(slept, 1.5);
  EXPECT_LT(slept, 10.0);
}

TEST(Zq6osTime, SleepNsOfZeroOrLessReturns) {
  const auto start = Clock::now();
  zq6os::SleepNs(0);
  // Zero and negative durations must return without sleeping.
  zq6os::SleepNs(-5);
  zq6os::YieldThread();
  EXPECT_LT(SecondsSince(start), 5.0);
}

TEST(Zq6osFutex, WaitReturnsAtOnceWhenTheWordDiffers) {
  std::atomic<uint32_t> word{1};
  const auto start = Clock::now();
  // The word holds 1 while 0 is expected, so the wait must return at once rather than wait out its
  // 20 s timeout.
  zq6os::WaitOnWord(&word, 0, 20000000000);
  EXPECT_LT(SecondsSince(start), 10.0);
}

TEST(Zq6osFutex, WaitEndsNearItsTimeout) {
  std::atomic<uint32_t> word{0};
  const auto start = Clock::now();
  zq6os::WaitOnWord(&word, 0, 300000000);
  const double waited = SecondsSince(start);
  // A 300,000,000 ns timeout; the 0.25 s lower bound leaves margin for clock granularity.
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 10.0);
}

TEST(Zq6osFutex, WakeReleasesAWaiterWhoseWordDidNotChange) {
  std::atomic<uint32_t> word{0};
  std::atomic<bool> returned{false};
  const auto start = Clock::now();
  std::thread waiter([&] {
    zq6os::WaitOnWord(&word, 0, 60000000000);
    returned = true;
  });
  // The waiter may not sleep yet when the first wake comes: wake until it has returned.
  while (!returned.load() && SecondsSince(start) < 30.0) {
    zq6os::WakeWord(&word, 1);
    std::this_thread::sleep_for(10ms);
  }
  waiter.join();
  EXPECT_LT(SecondsSince(start), 30.0);
}

TEST(Zq6osFutex, WaitersLoopUntilTheirConditionHolds) {
  std::atomic<uint32_t> word{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each waiter rechecks the word after every return, so both a wake that comes before it sleeps
    // and a return without a change end correctly.
    waiters.emplace_back([&] {
      while (word.load() == 0) zq6os::WaitOnWord(&word, 0, 60000000000);
    });
  }
  // Gives the waiters time to start sleeping, though the loop above keeps the test correct if they
  // have not.
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  word = 1;
  // The word is changed before the wake, so a waiter that checks it afterward sees 1 and does not
  // wait again.
  zq6os::WakeWord(&word, 3);
  for (std::thread& t : waiters) t.join();
  EXPECT_LT(SecondsSince(start), 30.0);
}

// ---------------------------------------------------------------------------------------------------
// Priorities. The cases that need an unprivileged user run again from CTest as user 65534 with
// prlimit-chosen limits; in any other situation they are skipped.

int NiceOf(int tid) { return getpriority(PRIO_PROCESS, tid); }

// The getrlimit result is not checked; on failure the zero-initialised limit gives 0.
rlim_t SoftLimit(int resource) {
  rlimit limit{};
  getrlimit(resource, &limit);
  return limit.rlim_cur;
}

// Returns -1 when pthread_getschedparam fails and leaves the policy unset.
int PolicyOfThisThread() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// Lowering the nice value to -8 is allowed when RLIMIT_NICE is at least 20 - (-8).
constexpr rlim_t kNiceLimitForMinus8 = 28;

// Not root, and RLIMIT_RTPRIO 0 forbids any real-time priority.
bool Unprivileged() { return geteuid() != 0 && SoftLimit(RLIMIT_RTPRIO) == 0; }

TEST(Zq6osPriority, LowerSetsNiceTenOfTheCallingThreadOnly) {
  const int main_nice = NiceOf(zq6os::CurrentThreadId());
  OnOwnThread([] {
    zq6os::LowerCurrentThreadPriority();
    EXPECT_EQ(NiceOf(zq6os::CurrentThreadId()), 10);
  });
  // Nice values on Linux belong to each thread, so the main thread keeps its own.
  EXPECT_EQ(NiceOf(zq6os::CurrentThreadId()), main_nice);
}

TEST(Zq6osPriority, RootGetsRealTime) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  OnOwnThread([] {
    EXPECT_EQ(zq6os::RaiseCurrentThreadForAudio(), "real-time round-robin priority 4");
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_RR);
    EXPECT_EQ(param.sched_priority, 4);
  });
  // The real-time policy was set on the other thread only, so the main thread stays SCHED_OTHER.
  EXPECT_EQ(PolicyOfThisThread(), SCHED_OTHER);
}

TEST(Zq6osPriority, RealTimeCpuLimitIsCappedAtOneSecond) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "needs an unlimited hard RLIMIT_RTTIME";
  struct Case {
    rlim_t soft;
    rlim_t expect;
  };
  // RLIMIT_RTTIME is in microseconds: soft limits above one second (infinite, 2,000,000) become
  // 1,000,000, and limits at or below it are kept.
  for (const Case& c : {Case{RLIM_INFINITY, 1000000}, Case{2000000, 1000000}, Case{1000000, 1000000},
                        Case{500000, 500000}}) {
    rlimit limit{c.soft, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_RTTIME, &limit), 0);
    // The limit is process-wide, so it is read back after the raising thread has ended.
    OnOwnThread([] { zq6os::RaiseCurrentThreadForAudio(); });
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &now), 0);
    EXPECT_EQ(now.rlim_cur, c.expect) << c.soft;
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
  }
  // Restores the original soft limit so later tests run with it.
  ASSERT_EQ(setrlimit(RLIMIT_RTTIME, &saved), 0);
}

TEST(Zq6osPriority, UnprivilegedWithNiceLimitGetsNiceMinus8) {
  if (!Unprivileged() || SoftLimit(RLIMIT_NICE) < kNiceLimitForMinus8) {
    GTEST_SKIP() << "needs an unprivileged user with RLIMIT_RTPRIO 0 and RLIMIT_NICE >= 28";
  }
  OnOwnThread([] {
    // RLIMIT_NICE n allows lowering nice to 20 - n, so 28 or more allows -8 when real time is
    // refused.
    EXPECT_EQ(zq6os::RaiseCurrentThreadForAudio(), "nice -8 (no real-time permission)");
    EXPECT_EQ(NiceOf(zq6os::CurrentThreadId()), -8);
    EXPECT_EQ(PolicyOfThisThread(), SCHED_OTHER);
  });
}

TEST(Zq6osPriority, UnprivilegedWithoutLimitsKeepsPriority) {
  if (!Unprivileged() || SoftLimit(RLIMIT_NICE) >= kNiceLimitForMinus8) {
    GTEST_SKIP() << "needs an unprivileged user with RLIMIT_RTPRIO 0 and RLIMIT_NICE < 28";
  }
  OnOwnThread([] {
    const int before = NiceOf(zq6os::CurrentThreadId());
    // Without real-time or nice permission the raise returns an empty description and changes
    // nothing.
    EXPECT_EQ(zq6os::RaiseCurrentThreadForAudio(), "");
    EXPECT_EQ(NiceOf(zq6os::CurrentThreadId()), before);
    EXPECT_EQ(PolicyOfThisThread(), SCHED_OTHER);
  });
}

}  // namespace
