// Linked into every test binary of the ThreadSanitizer configuration: a report in any process a test
// starts fails that test.
//
// TSan's own verdict, exit status 66, is lost by every process that ends through _Exit or quick_exit
// (death-test children, zq6 on a window close or a quick end), and a test seldom reads a grandchild's
// status at all. So every report is written to a file instead: the test program names a folder of its
// own in TSAN_OPTIONS' log_path, which each process it starts inherits (death-test children, zq6 runs
// and what they start), and sends its own reports there too. After each test the folder is read: each
// file is one process's reports, and each report that is not the Vulkan driver's own (see
// tsan_report_filter.h) fails the test with its text, as does any other message of the sanitizer.
// (exitcode=0, in the TSAN_OPTIONS the build gives every test and in those its children inherit, keeps
// the driver's own reports from failing a process by its status: the reports are judged here.)
#include <gtest/gtest.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/read_file.h"
#include "support/tsan_report_filter.h"

namespace {

class TsanReportCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override {
    // The program runs several times slower under the sanitizer: the tests' bounds on waiting stretch by
    // this factor (support/time_scale.h), here and in every process a test starts (the demo's own waits
    // for the GPU).
    setenv("ZQ6_TEST_TIME_SCALE", "6", 0);
    const char* inherited = std::getenv("TSAN_OPTIONS");
    const std::string options = inherited ? inherited : "";
    // A child started by a test (a death test runs this program again) keeps its parent's folder.
    if (options.find("log_path=") != std::string::npos) return;
    char folder[] = "/tmp/zq6-tsan-XXXXXX";
    if (!mkdtemp(folder)) {
      std::fprintf(stderr, "TSan reports: cannot make a folder for them; they go to standard error\n");
      return;
    }
    folder_ = folder;
    const std::string path = folder_ + "/report";
    setenv("TSAN_OPTIONS", (options + " exitcode=0 log_path=" + path).c_str(), 1);
    __sanitizer_set_report_path(path.c_str());
  }

  // Before the result printer's (end events run in reverse order), so that the failure is the test's.
  void OnTestEnd(const testing::TestInfo&) override {
    if (folder_.empty()) return;
    for (const auto& [pid, text] : NewReports()) {
      std::string ours = zq6test::ReportsOfOurs(text);
      // A message that is no report (a fatal error of the sanitizer) counts too; the closing count of the
      // reports does not.
      if (ours.empty() && zq6test::SplitTsanReports(text).empty() && !OnlyTheCount(text) && !ADeadlySignal(text)) {
        ours = text;
      }
      if (!ours.empty()) {
        ADD_FAILURE() << "ThreadSanitizer in process " << pid << " (this test's or one it started):\n" << ours;
      }
    }
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

 private:
  // The sanitizer's account of a process that died of a signal. Whether that death was right is for
  // whoever waits for the process (a death test's child dies so on purpose; a zq6 run's status is checked
  // by its test): it is no report of a race.
  static bool ADeadlySignal(const std::string& text) {
    if (text.find("ThreadSanitizer:DEADLYSIGNAL") != std::string::npos) return true;
    for (const char* signal : {"SEGV", "BUS", "FPE", "ILL", "ABRT"}) {
      if (text.find(std::string("ERROR: ThreadSanitizer: ") + signal) != std::string::npos) return true;
    }
    return false;
  }

  // Nothing but "ThreadSanitizer: reported N warnings" lines and blank ones.
  static bool OnlyTheCount(const std::string& text) {
    for (const std::string_view line : zq6test::TextLines(text)) {
      if (line.find_first_not_of(" \t\r") != std::string_view::npos && !line.starts_with("ThreadSanitizer: reported ")) {
        return false;
      }
    }
    return true;
  }

  // What each process (its pid: TSan names the file log_path.<pid>) reported since the last look. The
  // files stay: this program keeps its own open and writes on in it.
  std::map<std::string, std::string> NewReports() {
    std::map<std::string, std::string> reports;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string text = zq6test::ReadWhole(it->path());
      size_t& seen = seen_[it->path().string()];
      if (text.size() > seen) reports[it->path().extension().string().substr(1)] = text.substr(seen);
      seen = text.size();
    }
    return reports;
  }

  std::string folder_;
  std::map<std::string, size_t> seen_;  // bytes of each file already reported
};

const bool installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new TsanReportCheck);
  return true;
}();

}  // namespace
