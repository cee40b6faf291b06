// Whole runs of zq6 on the demo game under each selection of the native kernel services: the demo's
// checks of the service hold whichever implementation answers, the selection line shows exactly when
// the native one was taken, and the run ends through the orderly path (with the demo's threads left
// behind, one of them parked on a critical section).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSyncLine =
    "SYNC native: IRQL, spin locks, critical sections and TLS slots are answered by zq6k::sync\n";

struct Selection {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::vector<std::string> present;  // lines the run prints
  std::vector<std::string> absent;   // lines it does not
};

void PrintTo(const Selection& s, std::ostream* os) { *os << s.name; }

class DemoSelections : public Zq6Run, public ::testing::WithParamInterface<Selection> {};

TEST_P(DemoSelections, TheDemoPassesAndTheRunEndsInOrder) {
  const Selection& s = GetParam();
  std::vector<std::string> args = {DemoRoot()};
  args.insert(args.end(), s.args.begin(), s.args.end());
  const zq6test::ChildRun run = RunZq6(s.env, args);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("demo: sync scenarios passed"));
  EXPECT_THAT(run.output, HasSubstr("demo: two threads stay behind"));
  EXPECT_THAT(run.output, HasSubstr("Execution complete")) << "the orderly path";
  for (const std::string& line : s.present) EXPECT_THAT(run.output, HasSubstr(line));
  for (const std::string& line : s.absent) EXPECT_THAT(run.output, Not(HasSubstr(line)));
}

INSTANTIATE_TEST_SUITE_P(
    , DemoSelections,
    ::testing::Values(Selection{"AllNative", {}, {}, {kSyncLine}, {}},
                      Selection{"SyncSdk", {"--sync=sdk"}, {}, {}, {"SYNC native"}},
                      Selection{"SyncSdkByEnvironment", {}, {{"ZQ6_SYNC", "sdk"}}, {}, {"SYNC native"}}),
    [](const ::testing::TestParamInfo<Selection>& info) { return std::string(info.param.name); });

using DemoSyncReport = Zq6Run;

TEST_F(DemoSyncReport, TheReportCountsTheSectionsThatSleptAfterTenSeconds) {
  const std::filesystem::path report = home() / "sync.json";
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_DEMO_RUN_SECONDS", "11"}, {"ZQ6_SYNC_REPORT", report.string()}}, {DemoRoot()});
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

}  // namespace
}  // namespace game_test
