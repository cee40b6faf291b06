// Whole runs of zq6 on the demo game's files: the file scenarios pass under every file mode, the report
// counts what each mode did, the shadow comparison sees a runtime that answers wrong on purpose, pending
// runtime reads are compared or given up, and the intro video can be hidden.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/time_scale.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The number after "key": in a JSON text, or -1 when the key is missing.
long long JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + key.size() + 4);
}

// The report parses as JSON (python3's reader).
bool ParsesAsJson(const std::filesystem::path& file) {
  const std::string command = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + file.string();
  return std::system(command.c_str()) == 0;
}

const std::string kNativeLine = std::string("VFS native: d:, game: and \\Device\\Cdrom0 -> ") + DEMO_GAME_DIR + "\n";

struct FileMode {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};
void PrintTo(const FileMode& m, std::ostream* os) { *os << m.name; }

class DemoFileModes : public Zq6Run, public ::testing::WithParamInterface<FileMode> {};

TEST_P(DemoFileModes, TheFileScenariosPass) {
  const FileMode& m = GetParam();
  std::vector<std::string> args = {DemoRoot()};
  args.insert(args.end(), m.args.begin(), m.args.end());
  Env env = m.env;
  env.emplace_back("ZQ6_DEMO_SCENE", "bare");  // the frames play no part (the GPU scene would wait for no GPU)
  const zq6test::ChildRun run = RunZq6(env, args);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("demo: file scenarios passed"));
  for (const std::string& line : m.present) EXPECT_THAT(run.output, HasSubstr(line));
  for (const std::string& line : m.absent) EXPECT_THAT(run.output, Not(HasSubstr(line)));
}

INSTANTIATE_TEST_SUITE_P(
    , DemoFileModes,
    ::testing::Values(FileMode{"Native", {}, {}, {kNativeLine}, {"VFS WARNING"}},
                      FileMode{"Sdk", {"--vfs=sdk"}, {}, {}, {"VFS "}},
                      FileMode{"SdkByEnvironment", {}, {{"ZQ6_VFS", "sdk"}}, {}, {"VFS "}},
                      FileMode{"Shadow", {"--vfs=shadow"}, {}, {"VFS shadow: "}, {"DIFFER", "VFS read status"}},
                      // The runtime's files with native events: reads are handed over without the event.
                      FileMode{"SdkWithNativeObjects", {"--vfs=sdk", "--objects=native"}, {}, {"OBJECTS native"}, {"VFS "}},
                      // Native files with the runtime's events: the reads' events are the runtime's to set.
                      FileMode{"NativeWithSdkObjects", {"--vfs=native", "--objects=sdk"}, {}, {kNativeLine}, {"OBJECTS native"}}),
    [](const ::testing::TestParamInfo<FileMode>& info) { return std::string(info.param.name); });

class DemoFileReport : public Zq6Run {
 protected:
  // A run with the report on, held until the report after ten seconds is out (and the report `also`
  // names, when given), and one that `settled` accepts when given: a slow build (ThreadSanitizer) may
  // not have reached what a test looks for by the first report, and the hold is stretched for it. The
  // report's text.
  std::string ReportRun(Env env, std::vector<std::string> args, zq6test::ChildRun* run,
                        const std::filesystem::path& also = {},
                        const std::function<bool(const std::string&)>& settled = nullptr) {
    report_ = home() / "vfs.json";
    env.emplace_back("ZQ6_DEMO_RUN_SECONDS", std::to_string(11 * zq6test::TimeScale()));
    env.emplace_back("ZQ6_VFS_REPORT", report_.string());
    args.insert(args.begin(), DemoRoot());
    *run = RunZq6(env, args, EndTheRunWhen([&](const std::string& output) {
                    return output.find("VFS T+10s opens ") != std::string::npos && WholeJson(report_) &&
                           (also.empty() || WholeJson(also)) &&
                           (!settled || settled(zq6test::ReadWhole(report_)));
                  }));
    EXPECT_EQ(run->status, 0) << run->output;
    EXPECT_THAT(run->output, HasSubstr("VFS T+10s opens "));
    EXPECT_TRUE(ParsesAsJson(report_)) << zq6test::ReadWhole(report_);
    return zq6test::ReadWhole(report_);
  }
  std::filesystem::path report_;
};

TEST_F(DemoFileReport, ANativeRunReadsNativelyAndListsTheContentFolderAsUnclaimed) {
  zq6test::ChildRun run;
  const std::string json = ReportRun({}, {}, &run);
  ExpectDemoPassed(run.output);
  EXPECT_THAT(json, HasSubstr("\"mode\": \"native\""));
  EXPECT_GT(JsonNumber(json, "creates_native"), 0) << json;
  EXPECT_GT(JsonNumber(json, "reads_native"), 0) << json;
  EXPECT_GT(JsonNumber(json, "bytes_native"), 1 << 20) << json;
  EXPECT_THAT(json, HasSubstr("\"save:\\\\slot0.bin\"")) << "the runtime answers the content folder";
  EXPECT_THAT(json, HasSubstr("{\"path\": \"d:\\\\data\\\\big.bin\", \"size\": 4194304, \"opens\": 1, \"reads\": 1"));
}

TEST_F(DemoFileReport, AShadowRunComparesEveryReadAndFindsNoDifference) {
  zq6test::ChildRun run;
  const std::string json = ReportRun({}, {"--vfs=shadow"}, &run);
  ExpectDemoPassed(run.output);
  EXPECT_THAT(json, HasSubstr("\"mode\": \"shadow\""));
  EXPECT_GT(JsonNumber(json, "reads_compared"), 0) << json;
  EXPECT_EQ(JsonNumber(json, "read_mismatches"), 0) << json;
  EXPECT_EQ(JsonNumber(json, "read_status_mismatches"), 0) << json;
  EXPECT_EQ(JsonNumber(json, "query_mismatches"), 0) << json;
  EXPECT_EQ(JsonNumber(json, "creates_native"), 0) << json;
}

TEST_F(DemoFileReport, APendingRuntimeReadIsComparedAfterItCompletes) {
  // The hook waits up to 50 ms before it queues the read, and a loaded machine may hold its thread longer:
  // 3 s after the call is still 2 s after the queueing.
  zq6test::ChildRun run;
  const std::string json = ReportRun(
      {{"REX_TEST_FILE_READ_DELAY_MS", "3000"}, {"REX_TEST_FILE_READ_DELAY_COUNT", "1"}}, {"--vfs=shadow"}, &run, {},
      [](const std::string& report) { return JsonNumber(report, "pending_compared") >= 1; });
  ExpectDemoPassed(run.output);
  EXPECT_GE(JsonNumber(json, "pending_compared"), 1) << json;
  EXPECT_GE(JsonNumber(json, "pending_max_ms"), 2000) << json;
  EXPECT_EQ(JsonNumber(json, "read_mismatches"), 0) << json;
}

TEST_F(DemoFileReport, ARuntimeReadPendingForSixSecondsIsLost) {
  zq6test::ChildRun run;
  const std::string json = ReportRun(
      {{"REX_TEST_FILE_READ_DELAY_MS", "6000"}, {"REX_TEST_FILE_READ_DELAY_COUNT", "1"}}, {"--vfs=shadow"}, &run, {},
      [](const std::string& report) { return JsonNumber(report, "pending_lost") >= 1; });
  ExpectDemoPassed(run.output);
  EXPECT_EQ(JsonNumber(json, "pending_lost"), 1) << json;
}

TEST_F(DemoFileReport, RuntimeReadsWithNativeEventsCompleteThroughTheIoCompletionWatcher) {
  // The content folder is the runtime's; its reads stay pending 20 ms and signal the demo's native event.
  const std::filesystem::path objects = home() / "objects.json";
  zq6test::ChildRun run;
  ReportRun({{"REX_TEST_FILE_READ_DELAY_MS", "20"}, {"ZQ6_OBJECTS_REPORT", objects.string()}}, {}, &run, objects);
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("demo: file scenarios passed"));
  const std::string json = zq6test::ReadWhole(objects);
  EXPECT_GT(JsonNumber(json, "runtime_reads_bridged"), 0) << json;
}

// A runtime that answers wrong on purpose: the shadow comparison sees it.
struct Fault {
  const char* name;
  Env env;
  std::string line;     // on standard error
  const char* counter;  // in the report, 1 or more
  bool difference_log;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class DemoFileFaults : public DemoFileReport, public ::testing::WithParamInterface<Fault> {};

TEST_P(DemoFileFaults, TheShadowComparisonCountsTheFault) {
  const Fault& f = GetParam();
  zq6test::ChildRun run;
  const std::string json = ReportRun(f.env, {"--vfs=shadow"}, &run);
  EXPECT_THAT(run.output, HasSubstr(f.line));
  EXPECT_GE(JsonNumber(json, f.counter), 1) << json;
  const std::string log = zq6test::ReadWhole(report_.string() + ".log");
  if (f.difference_log) {
    EXPECT_THAT(log, HasSubstr("DIFFER offset "));
    EXPECT_THAT(log, HasSubstr("\nobserved:"));
  } else {
    EXPECT_EQ(log, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    , DemoFileFaults,
    ::testing::Values(
        Fault{"Bytes", {{"REX_TEST_FILE_FAULT", "bytes"}}, "VFS read BYTES DIFFER", "read_mismatches", false},
        // Pending for 2 s: longer than the hook's 50 ms look even when a loaded machine holds its thread.
        Fault{"BytesPending",
              {{"REX_TEST_FILE_FAULT", "bytes"}, {"REX_TEST_FILE_READ_DELAY_MS", "2000"},
               {"REX_TEST_FILE_READ_DELAY_COUNT", "1"}},
              "VFS pending read BYTES DIFFER",
              "read_mismatches",
              true},
        Fault{"Count", {{"REX_TEST_FILE_FAULT", "count"}}, "VFS read status: ", "read_status_mismatches", false},
        Fault{"Size", {{"REX_TEST_FILE_FAULT", "size"}}, "VFS query class ", "query_mismatches", false}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

using DemoIntroVideo = Zq6Run;

TEST_F(DemoIntroVideo, TheIntroVideoIsHiddenOnlyWhenAsked) {
  const zq6test::ChildRun hidden = RunZq6({{"ZQ6_SKIP_INTRO_VIDEO", "1"}}, {DemoRoot()});
  ExpectDemoPassed(hidden.output);
  EXPECT_THAT(hidden.output, ::testing::ContainsRegex("T\\+[0-9.]+s SKIP: hiding game:\\\\Media\\\\intro.wmv"));
  EXPECT_THAT(hidden.output, Not(HasSubstr("open intro.wmv")));

  const zq6test::ChildRun shown = RunZq6({{"ZQ6_SKIP_INTRO_VIDEO", "0"}}, {DemoRoot()});
  ExpectDemoPassed(shown.output);
  EXPECT_THAT(shown.output, ::testing::ContainsRegex("T\\+[0-9.]+s open intro.wmv handle=7e0000"));
  EXPECT_THAT(shown.output, ::testing::ContainsRegex("T\\+[0-9.]+s close intro.wmv"));
  EXPECT_THAT(shown.output, Not(HasSubstr("SKIP: hiding")));
}

}  // namespace
}  // namespace game_test
