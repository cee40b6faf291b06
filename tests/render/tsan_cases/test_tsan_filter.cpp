// Which ThreadSanitizer reports the test programs leave out as the Vulkan driver's own, shown on the
// small cases of tsan_cases.cpp (built like the tests): our write racing the driver's copy and a race of
// ours on the driver's own thread are kept, the driver's own work leaves nothing; the module suppressions
// the configuration once had hide all three.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_run.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/tsan_report_filter.h"

namespace {

using ::testing::HasSubstr;

// Every report the case made (its own TSan options: no suppression unless `suppressions` names a file).
std::string RunCase(const std::string& name, const std::filesystem::path& folder, const std::string& suppressions = "") {
  const std::filesystem::path log = folder / name;
  std::string options = "exitcode=0 log_path=" + log.string();
  if (!suppressions.empty()) options += " suppressions=" + suppressions;
  zq6os::SpawnOptions spawn;
  spawn.argv = {ZQ6_TSAN_CASES, name};
  spawn.env = {{"TSAN_OPTIONS", options}};
  const zq6test::ChildRun run = zq6test::RunChild(spawn, std::chrono::seconds(240));
  EXPECT_EQ(run.status, 0) << name << "\n" << run.output;
  std::string reports;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(name + ".", 0) == 0) reports += zq6test::ReadWhole(entry.path());
  }
  return reports;
}

TEST(TsanDriverReports, OursAreKeptAndTheDriversOwnLeftOut) {
  const zq6test::TempDir folder("zq6-tsan-cases");
  const std::string copy = RunCase("copy", folder.path());
  EXPECT_THAT(zq6test::ReportsOfOurs(copy), HasSubstr("WriteMapped")) << copy;
  const std::string driver_thread = RunCase("driver-thread", folder.path());
  const std::string ours = zq6test::ReportsOfOurs(driver_thread);
  EXPECT_THAT(ours, HasSubstr("CountedFree")) << driver_thread;
  EXPECT_THAT(ours, HasSubstr("created by main thread")) << "the driver's thread";
  const std::string driver = RunCase("driver", folder.path());
  EXPECT_EQ(zq6test::ReportsOfOurs(driver), "") << driver;
  EXPECT_THAT(driver + copy + driver_thread, HasSubstr("libVkLayer_khronos_validation.so")) << "the layer's own";
}

TEST(TsanDriverReports, ModuleSuppressionsHidOursToo) {
  const zq6test::TempDir folder("zq6-tsan-cases");
  const std::filesystem::path file = folder.path() / "modules.supp";
  std::ofstream(file) << "race:libvulkan_lvp.so\nrace:libgallium\nrace:libLLVM\n"
                         "deadlock:libVkLayer_khronos_validation.so\nrace:libVkLayer_khronos_validation.so\n";
  for (const char* name : {"copy", "driver-thread"}) {
    EXPECT_EQ(RunCase(name, folder.path(), file.string()), "") << name;
  }
}

}  // namespace
