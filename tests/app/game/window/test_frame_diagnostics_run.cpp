// Whole runs of zq6 on the demo with the frame diagnostics on: the stall watchdog sampling a late demo
// frame, the profiler, the stall trap, and the native-thread self-test with its report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One line of stall or profiler output: its time value t, the sampled thread's name and the
// addresses taken from that thread's stack.
struct Sample {
  long long t = 0;
  std::string thread;
  std::vector<uint64_t> addresses;
};

// Parsed from a whole run's output in one pass: STALLBT lines become samples, STALLBASE lines are
// only counted, and LIBBASE lines map a library's file name to where it was loaded.
struct Samples {
  std::vector<Sample> lines;
  size_t bases = 0;
  std::map<std::string, uint64_t> libs;  // file name -> load address

  explicit Samples(const std::string& output) {
    // regex_match needs the whole line to fit; the thread name may be empty, and at least one
    // address must follow. For example, "STALLBT t=12 th=zq6-main 0x1000 0x2040" gives t 12,
    // thread zq6-main and the addresses 0x1000 and 0x2040.
    static const std::regex kSample(R"(STALLBT t=(\d+) th=(\S*)((?: 0x[0-9a-f]+)+))");
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kSample)) {
        Sample s{std::stoll(m[1]), m[2], {}};
        std::istringstream words(m[3].str());
        for (std::string w; words >> w;) s.addresses.push_back(std::stoull(w, nullptr, 16));
        lines.push_back(s);
      } else if (line.rfind("STALLBASE ", 0) == 0) {
        ++bases;
      } else if (line.rfind("LIBBASE ", 0) == 0) {
        // Eight characters skip "LIBBASE ", leaving the path and then a hex load address.
        std::istringstream words(line.substr(8));
        std::string path, address;
        words >> path >> address;
        // The key is the bare file name, so a lookup does not depend on where the library was
        // loaded from; a later line for the same name overwrites an earlier one.
        libs[std::filesystem::path(path).filename().string()] = std::stoull(address, nullptr, 16);
      }
    }
  }
  size_t Of(const std::string& thread) const {
    return std::count_if(lines.begin(), lines.end(), [&](const Sample& s) { return s.thread == thread; });
  }
  // A sample of the thread has an address inside the demo module's file.
  bool InGame(const std::string& thread) const {
    // With no LIBBASE line for the demo module, no address can be placed in it.
    const auto lib = libs.find("libzq6game.so");
    if (lib == libs.end()) return false;
    // The module's range runs from its load address for as many bytes as the file beside ZQ6_PATH
    // has. With a load address of 0x7f0000000000 and a size of 0x200000, an address counts if it
    // is below 0x7f0000200000.
    const uint64_t size = std::filesystem::file_size(std::filesystem::path(ZQ6_PATH).parent_path() / "libzq6game.so");
    for (const Sample& s : lines) {
      if (s.thread != thread) continue;
      for (uint64_t a : s.addresses) {
        if (a >= lib->second && a < lib->second + size) return true;
      }
    }
    return false;
  }
};

class FrameDiagnosticsRun : public Zq6Run {};

// The demo is asked to stall one frame for 1000 ms, once with each main thread.
TEST_F(FrameDiagnosticsRun, ALateFrameIsSampledOnTheThreadThatPresents) {
  struct Case {
    const char* main_thread;
    bool native;
  };
  for (const Case& c : {Case{"native", true}, Case{"sdk", false}}) {
    SCOPED_TRACE(c.main_thread);
    const auto run = RunZq6({{"ZQ6_STALL_TRACE", "1"}, {"ZQ6_DEMO_STALL_MS", "1000"}},
                            {DemoRoot(), std::string("--main_thread=") + c.main_thread});
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
    EXPECT_THAT(run.output, HasSubstr("demo: frame 2 is late by 1000 ms"));
    const Samples s(run.output);
    // Exactly one STALLBASE line is expected for the single late frame.
    EXPECT_EQ(s.bases, 1u);
    EXPECT_TRUE(s.libs.count("libzq6game.so") && s.libs.count("librexruntime.so")) << run.output;
    ASSERT_FALSE(s.lines.empty()) << run.output;
    // Only the heartbeat thread is sampled: the one that presents the frames.
    const std::string presenter = s.lines.front().thread;
    EXPECT_EQ(s.Of(presenter), s.lines.size()) << run.output;
    // Only the native main thread has the name zq6-main; with sdk the presenter must be named
    // otherwise.
    EXPECT_EQ(presenter == "zq6-main", c.native) << presenter;
    // A 1000 ms stall must give at least 40 samples.
    EXPECT_GE(s.lines.size(), 40u) << run.output;
    EXPECT_TRUE(s.InGame(presenter)) << run.output;
  }
}

TEST_F(FrameDiagnosticsRun, TheProfilerSamplesTheNamedThreadEveryTwoMilliseconds) {
  const auto run = RunZq6({{"ZQ6_PROFILE", "1"}, {"ZQ6_PROFILE_THREAD", "zq6-main"}, {"ZQ6_DEMO_FRAMES", "30"}},
                          {DemoRoot()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  const Samples s(run.output);
  ASSERT_GT(s.Of("zq6-main"), 40u) << run.output;
  EXPECT_EQ(s.Of("zq6-main"), s.lines.size());
  std::vector<long long> gaps;
  // Each gap is the difference between neighbouring samples' t values. nth_element puts the median
  // at the middle index: the gaps 2,2,3,2,0 sort to 0,2,2,2,3, so the median is 2. The assertion
  // of more than 40 samples guarantees the list is not empty.
  for (size_t i = 1; i < s.lines.size(); ++i) gaps.push_back(s.lines[i].t - s.lines[i - 1].t);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  // One thread sampled every 2 ms; several threads of that name would come in bursts of gap 0.
  EXPECT_GE(gaps[gaps.size() / 2], 1) << "median gap between samples, ms";
  EXPECT_LE(gaps[gaps.size() / 2], 4) << "median gap between samples, ms";
}

TEST_F(FrameDiagnosticsRun, AStallInTheTrapWindowEndsTheGameBySigtrap) {
  // No core file of a 4 GiB address space: the child inherits the limit.
  const rlimit no_core = {0, 0};
  rlimit saved;
  getrlimit(RLIMIT_CORE, &saved);
  setrlimit(RLIMIT_CORE, &no_core);
  // The empty ZQ6_STALL_TRACE keeps sampling off, and the 1000 ms stall falls inside the trap
  // window "0:1000000000".
  const auto run = RunZq6({{"ZQ6_STALL_TRACE", ""}, {"ZQ6_DEMO_STALL_MS", "1000"}, {"ZQ6_STALL_TRAP", "0:1000000000"}},
                          {DemoRoot()});
  setrlimit(RLIMIT_CORE, &saved);
  // The run's status is expected to be the negated signal number, and the demo's "done" line must
  // never appear.
  EXPECT_EQ(run.status, -SIGTRAP) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("demo: done")));
}

// ---- the native-thread self-test ----

// Checks the report: no errors, the guest counters ahead of the host's by at most the operations in
// flight, and both comparison entries complete.
constexpr const char* kReportCheck = R"(
import json, sys
d = json.load(open(sys.argv[1]))
w = d['threads']
assert w == 4, w
assert d['seconds'] == 10 and d['iterations'] > 0, d
assert d['copy_errors'] == 0 and d['tls_errors'] == 0 and d['irql_errors'] == 0, d
assert abs(d['guest_memcpy_calls'] - d['iterations']) <= w, d
assert 0 <= d['shared_counter_in_guest_memory'] - d['critical_section_enters'] <= w, d
assert 0 <= d['shared_spin_counter_in_guest_memory'] - d['spin_lock_sections'] <= w, d
for name, words in (('pcr', 182), ('kthread', 684)):
    e = d['live_comparison'][name]
    assert e['words'] == words, e
    assert e['identical'] + e['same_relative_pointer'] + e['live_only'] + e['different'] == words, e
)";

// Run once for each main-thread value given at instantiation.
class SelfTestRun : public Zq6Run, public ::testing::WithParamInterface<const char*> {};

TEST_P(SelfTestRun, FourWorkersReportNoErrorsAfterTenSeconds) {
  const std::filesystem::path report = home() / "threads.json";
  // The run is ended once the ten-second line is printed and the report is whole JSON; the demo's
  // 12 s leaves room for that to happen first.
  const auto run = RunZq6({{"ZQ6_NATIVE_THREADS", "4"},
                           {"ZQ6_DEMO_FRAMES", "130"},
                           {"ZQ6_DEMO_RUN_SECONDS", "12"},
                           {"ZQ6_THREADS_REPORT", report.string()}},
                          {DemoRoot(), std::string("--main_thread=") + GetParam()},
                          EndTheRunWhen([&](const std::string& output) {
                            return output.find("NTHREADS T+10s iterations ") != std::string::npos && WholeJson(report);
                          }));
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output,
              HasSubstr("NTHREADS started 4 native guest threads (PCR/KTHREAD/TLS/stack from zq6k::mem)\n"));
  // The line must show a nonzero iteration count and zero copy, TLS and IRQL errors.
  EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(NTHREADS T\+10s iterations [1-9]\d*, guest memcpy \d+ \([0-9.]+ MB, errors 0\), critical sections \d+, tls errors 0, irql errors 0, spin sections \d+\n)")))
      << run.output;
  const std::filesystem::path script = home() / "check_report.py";
  // The Python check exits with a nonzero status when any assert fails, so a status of 0 means the
  // whole report passed.
  std::ofstream(script) << kReportCheck;
  const std::string command = "python3 " + script.string() + " " + report.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

INSTANTIATE_TEST_SUITE_P(MainThread, SelfTestRun, ::testing::Values("native", "sdk"));

TEST_F(FrameDiagnosticsRun, WithoutTheNativeHeapsTheSelfTestOnlySaysSo) {
  const auto run = RunZq6({{"ZQ6_NATIVE_THREADS", "4"}, {"ZQ6_DEMO_FRAMES", "130"}, {"ZQ6_DEMO_UNPACED", "1"}},
                          {DemoRoot(), "--heaps=sdk"});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  // Exactly one NTHREADS line may appear: the refusal, with no counters after it.
  const std::regex line("NTHREADS[^\n]*\n");
  const auto count = std::distance(std::sregex_iterator(run.output.begin(), run.output.end(), line),
                                   std::sregex_iterator());
  EXPECT_EQ(count, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("NTHREADS needs the native heaps (--heaps=native): not starting\n"));
}

}  // namespace
}  // namespace game_test
