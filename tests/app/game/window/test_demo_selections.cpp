// Whole runs of zq6 on the demo game under each selection of the native kernel services: the demo's
// checks of the service hold whichever implementation answers, the selection line shows exactly when
// the native one was taken, and the run ends through the orderly path (with the demo's threads left
// behind, one of them parked on a critical section).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/text_search.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSyncLine =
    "SYNC native: IRQL, spin locks, critical sections and TLS slots are answered by zq6k::sync\n";
constexpr const char* kObjectsLine =
    "OBJECTS native: events, semaphores and their waits are answered by zq6k::sync\n";
constexpr const char* kObjectsNeedHeaps =
    "OBJECTS native needs the native heaps (--heaps=native): staying with the runtime's\n";
// The demo's wait on an event and a runtime thread: while threads are the runtime's, the host hands it on.
constexpr const char* kMixedWait =
    "OBJECTS WARNING: KeWaitForMultipleObjects mixes native objects with others (count 2); forwarded to the "
    "runtime\n";
constexpr const char* kThreadsLine =
    "THREADS native: the game's threads are created, scheduled and waited for by zq6k (PCR/KTHREAD/TLS/stack from "
    "zq6k::thread)\n";
constexpr const char* kHeaderLine =
    "THREADS: XEX header: default stack 0x40000, TLS slots 64, static data 0 (template 0 bytes at 00000000)\n";
constexpr const char* kMainThreadLine =
    "THREADS: the game's main thread (xstart) runs on a native thread; the runtime's main thread waits for it\n";
constexpr const char* kThreadsFallbackLine =
    "THREADS native needs the native heaps and --objects=native: staying with the runtime's\n";

struct Selection {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::vector<std::string> present;  // lines the run prints
  // Lines it does not. The native objects' periodic report names the thread counts too ("THREADS T+10s
  // native threads created 0", a run past 10 s): the threads' own lines are "THREADS native" and "THREADS:".
  std::vector<std::string> absent;
};

void PrintTo(const Selection& s, std::ostream* os) { *os << s.name; }

using zq6test::Occurrences;

class DemoSelections : public Zq6Run, public ::testing::WithParamInterface<Selection> {};

TEST_P(DemoSelections, TheDemoPassesAndTheRunEndsInOrder) {
  const Selection& s = GetParam();
  std::vector<std::string> args = {DemoRoot()};
  args.insert(args.end(), s.args.begin(), s.args.end());
  const zq6test::ChildRun run = RunZq6(s.env, args);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("demo: sync scenarios passed"));
  EXPECT_THAT(run.output, HasSubstr("demo: object scenarios passed"));
  EXPECT_THAT(run.output, HasSubstr("demo: two threads stay behind"));
  EXPECT_THAT(run.output, HasSubstr("demo: thread scenarios passed"));
  EXPECT_THAT(run.output, HasSubstr("demo: three threads stay behind"));
  EXPECT_THAT(run.output, HasSubstr("Execution complete")) << "the orderly path";
  for (const std::string& line : s.present) EXPECT_THAT(run.output, HasSubstr(line));
  EXPECT_LE(Occurrences(run.output, "OBJECTS WARNING"), 1u) << "the mixed wait warns once";
  for (const std::string& line : s.absent) EXPECT_THAT(run.output, Not(HasSubstr(line)));
}

INSTANTIATE_TEST_SUITE_P(
    , DemoSelections,
    ::testing::Values(Selection{"AllNative", {}, {}, {kSyncLine, kObjectsLine, kThreadsLine, kHeaderLine, kMainThreadLine}, {}},
                      Selection{"SyncSdk", {"--sync=sdk"}, {}, {}, {"SYNC native"}},
                      Selection{"SyncSdkByEnvironment", {}, {{"ZQ6_SYNC", "sdk"}}, {}, {"SYNC native"}},
                      Selection{"ObjectsSdk", {"--objects=sdk"}, {}, {kSyncLine, kThreadsFallbackLine}, {"OBJECTS", kThreadsLine, kMainThreadLine}},
                      Selection{"ObjectsSdkByEnvironment", {}, {{"ZQ6_OBJECTS", "sdk"}}, {}, {"OBJECTS", kThreadsLine}},
                      Selection{"HeapsSdk", {"--heaps=sdk"}, {}, {kObjectsNeedHeaps, kThreadsFallbackLine}, {kObjectsLine, "OBJECTS WARNING"}},
                      Selection{"ThreadsSdk", {"--threads=sdk"}, {}, {kMixedWait}, {"THREADS native", "THREADS:"}},
                      Selection{"ThreadsSdkByEnvironment", {}, {{"ZQ6_THREADS", "sdk"}}, {kMixedWait}, {"THREADS native", "THREADS:"}},
                      Selection{"MainThreadSdk", {"--main_thread=sdk"}, {}, {kThreadsLine, kHeaderLine}, {kMainThreadLine}},
                      Selection{"ThreadsNativeSyncSdk",
                                {"--threads=native", "--sync=sdk"},
                                {},
                                {kThreadsLine, kMainThreadLine},
                                {"SYNC native"}}),
    [](const ::testing::TestParamInfo<Selection>& info) { return std::string(info.param.name); });

using DemoSyncReport = Zq6Run;

TEST_F(DemoSyncReport, TheReportCountsTheSectionsThatSleptAfterTenSeconds) {
  const std::filesystem::path report = home() / "sync.json";
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_DEMO_RUN_SECONDS", "11"}, {"ZQ6_SYNC_REPORT", report.string()}}, {DemoRoot()},
             EndTheRunWhen([&](const std::string& output) {
               return output.find("SYNC T+10s critical sections") != std::string::npos && WholeJson(report);
             }));
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  const size_t at = run.output.find("SYNC T+10s critical sections that had to sleep ");
  ASSERT_NE(at, std::string::npos) << run.output;
  unsigned long long slept = 0, retries = 0;
  EXPECT_EQ(std::sscanf(run.output.c_str() + at, "SYNC T+10s critical sections that had to sleep %llu, spin lock retries %llu",
                        &slept, &retries),
            2);
  EXPECT_GT(slept, 0u) << "the demo's workers contend and one thread parks for good";

  double seconds = 0;
  unsigned long long json_slept = 0, json_retries = 0;
  const std::string json = zq6test::ReadWhole(report);
  ASSERT_EQ(std::sscanf(json.c_str(), "{\"seconds\": %lf, \"critical_sections_that_slept\": %llu, \"spin_lock_retries\": %llu}",
                        &seconds, &json_slept, &json_retries),
            3)
      << json;
  EXPECT_EQ(seconds, 10);
  EXPECT_EQ(json_slept, slept);
  EXPECT_EQ(json_retries, retries);
}

using DemoObjectsReport = Zq6Run;

TEST_F(DemoObjectsReport, TheReportCountsTheDemosObjectsAfterTenSeconds) {
  const std::filesystem::path report = home() / "objects.json";
  const zq6test::ChildRun run =
      // The runtime's threads: the demo's wait on an event and a runtime thread is then the mixed one.
      RunZq6({{"ZQ6_DEMO_RUN_SECONDS", "11"}, {"ZQ6_OBJECTS_REPORT", report.string()}}, {DemoRoot(), "--threads=sdk"},
             EndTheRunWhen([&](const std::string& output) {
               return output.find("OBJECTS T+10s sets ") != std::string::npos && WholeJson(report);
             }));
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("THREADS T+10s native threads created "));
  const size_t at = run.output.find("OBJECTS T+10s sets ");
  ASSERT_NE(at, std::string::npos) << run.output;
  unsigned long long sets = 0, resets = 0, releases = 0, waits = 0;
  EXPECT_EQ(std::sscanf(run.output.c_str() + at, "OBJECTS T+10s sets %llu resets %llu releases %llu | waits %llu", &sets,
                        &resets, &releases, &waits),
            4);
  EXPECT_GE(sets, 2000u) << "the round trips";

  const std::string json = zq6test::ReadWhole(report);
  const char* keys[] = {"seconds", "sets", "resets", "semaphore_releases", "waits", "waits_that_slept",
                        "wait_timeouts", "multi_object_waits", "native_threads_created", "native_threads_finished",
                        "thread_self_suspends", "thread_resumes", "thread_delays", "handles_created",
                        "waits_forwarded_to_the_runtime", "mixed_native_and_runtime_waits", "runtime_reads_bridged"};
  std::string format = "{";
  for (const char* key : keys) format += std::string(format.size() > 1 ? ", " : "") + "\"" + key + "\": %llu";
  format += "}";
  unsigned long long v[17] = {};
  ASSERT_EQ(std::sscanf(json.c_str(), format.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                        &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &v[16]),
            17)
      << json;
  EXPECT_EQ(v[0], 10u);
  EXPECT_EQ(v[1], sets);
  EXPECT_EQ(v[4], waits);
  EXPECT_GT(v[4], 0u) << "waits";
  EXPECT_GT(v[13], 0u) << "handles_created";
  EXPECT_EQ(v[15], 1u) << "the demo's one mixed wait";
}

TEST_F(DemoObjectsReport, TheSlowWaitLogAndTheRingShowTheirOperationsOnce) {
  const zq6test::ChildRun run =
      // The runtime's threads: the native thread scenarios' own long waits stay out of the log.
      RunZq6({{"ZQ6_OBJECTS_SLOW", "0.1"}, {"ZQ6_OBJECTS_RING", "0.001"}}, {DemoRoot(), "--threads=sdk"});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);  // the 300 ms wait still times out after 300 ms
  // The demo's one deliberate slow wait (300 ms, past the 0.1 s threshold) is logged once. Other waits may
  // pass 0.1 s on a loaded machine and be logged too, also meanwhile on other threads: within the demo's two
  // lines around that wait, each wait (thread and object) is logged once, and one of them is the deliberate
  // one.
  const size_t from = run.output.find("demo: objects: the 300 ms wait starts");
  const size_t to = run.output.find("demo: objects: the 300 ms wait ended");
  ASSERT_NE(from, std::string::npos) << run.output;
  ASSERT_NE(to, std::string::npos) << run.output;
  std::map<std::string, int> logged;  // "pcr ... [object" of each slow-wait line
  const std::regex kSlowWait("OBJECTS SLOW WAIT NtWaitForSingleObjectEx on thread (pcr [0-9A-F]{8}) \\(lr "
                             "[0-9A-F]{8}\\): 1 object\\(s\\) (\\[[0-9A-F]{8}) type ");
  const std::string window = run.output.substr(from, to - from);
  for (std::sregex_iterator m(window.begin(), window.end(), kSlowWait), end; m != end; ++m) {
    ++logged[(*m)[1].str() + " " + (*m)[2].str()];
  }
  EXPECT_FALSE(logged.empty()) << window;
  for (const auto& [wait, times] : logged) EXPECT_EQ(times, 1) << wait << "\n" << window;
  EXPECT_EQ(Occurrences(run.output, "OBJECTS RING ("), 1u);
  EXPECT_THAT(run.output, testing::ContainsRegex("\nR +[0-9.]+ pcr [0-9A-F]{8} [A-Za-z]+ +obj [0-9A-F]{8} type"));
}

// The orderly quit with the demo's threads left behind (delaying, suspended, waiting, parked on a section)
// ends with status 0 every time: the quiesce parks them and the process ends without waiting for them.
// The threads stay behind from the scenarios; the frame loop plays only its bare scene (without a shader
// pack the GPU scene would only wait a second to find that nothing executes its ring).
TEST_F(Zq6Run, TheOrderlyQuitWithThreadsLeftBehindNeverHangs) {
  for (int i = 0; i < 20; ++i) {
    const zq6test::ChildRun run = RunZq6({{"ZQ6_DEMO_SCENE", "bare"}}, {DemoRoot()});
    ASSERT_EQ(run.status, 0) << "run " << i << "\n" << run.output;
    ASSERT_THAT(run.output, HasSubstr("Execution complete")) << "run " << i;
  }
}

// The names of the threads of the zq6 process whose environment holds HOME=home.
std::vector<std::string> TaskNamesOfRunIn(const std::filesystem::path& home) {
  const std::string marker = "HOME=" + home.string();
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    std::string environ = zq6test::ReadWhole(process.path() / "environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    if ((environ + "\n").find("\n" + marker + "\n") == std::string::npos &&
        environ.rfind(marker + "\n", 0) != 0) {
      continue;
    }
    if (zq6test::ReadWhole(process.path() / "comm") != "zq6\n") continue;
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", error)) {
      names.push_back(zq6test::ReadWhole(task.path() / "comm"));
    }
    return names;
  }
  return {};
}

TEST_F(Zq6Run, TheGamesMainThreadIsZq6MainAndTheReportCountsTheThreads) {
  const std::filesystem::path report = home() / "objects.json";
  std::vector<std::string> tasks;
  const zq6test::ChildRun run = RunZq6(
      {{"ZQ6_DEMO_RUN_SECONDS", "11"}, {"ZQ6_OBJECTS_REPORT", report.string()}, {"ZQ6_THREADS_TRACE", "1"}},
      {DemoRoot(), PackArg()}, [&](const std::string& output) {
        if (output.find("demo: done") == std::string::npos) return false;
        if (tasks.empty()) tasks = TaskNamesOfRunIn(home());
        if (!WholeJson(report)) return false;
        EndTheRun();  // the report after ten seconds is out
        return true;
      });
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  // Only the game's main thread: the threads its calls start (the GPU's report thread among them) have
  // names of their own, so sampling by name finds the one thread.
  EXPECT_THAT(tasks, ::testing::Contains(std::string("zq6-gfx-report\n")));
  EXPECT_EQ(std::count(tasks.begin(), tasks.end(), std::string("zq6-main\n")), 1) << ::testing::PrintToString(tasks);
  EXPECT_THAT(run.output, ::testing::ContainsRegex("THREADS \\+[0-9]+ kthread [0-9A-F]{8} pcr [0-9A-F]{8}"));
  EXPECT_THAT(run.output, ::testing::ContainsRegex("THREADS -[0-9]+ exit [0-9]+"));
  const std::string json = zq6test::ReadWhole(report);
  unsigned long long created = 0, finished = 0;
  const size_t at = json.find("\"native_threads_created\"");
  ASSERT_NE(at, std::string::npos) << json;
  ASSERT_EQ(std::sscanf(json.c_str() + at, "\"native_threads_created\": %llu, \"native_threads_finished\": %llu", &created,
                        &finished),
            2)
      << json;
  EXPECT_GT(created, 0u);
  EXPECT_GT(finished, 0u);
}

}  // namespace
}  // namespace game_test
