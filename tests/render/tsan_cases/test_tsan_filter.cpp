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

// The C library's free of an ended thread's thread-local storage, as a zq6 run under the suite reported
// it (the previous access's stack lost), is left out; the same free with a frame of ours on its stack, or
// against an access by a thread that still runs, is kept, as is any other report of that memory.
TEST(TsanDriverReports, TheCLibrarysFreeOfAnEndedThreadsStorageIsLeftOutAndNothingElse) {
  const std::string free_frames =
      "    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2+0x47e82)\n"
      "    #1 free ../include/rtld-malloc.h:50 (ld-linux-x86-64.so.2+0x11785)\n"
      "    #2 __GI__dl_deallocate_tls ../elf/dl-tls.c:682 (ld-linux-x86-64.so.2+0x11785)\n";
  const std::string ours_frame = "    #3 zq6rt::hooks::detail::ParkIfQuiescing() ../native/kernel/hooks_threads.cpp:410 (zq6+0xca97e)\n";
  const auto report = [&](const std::string& frames, const char* state) {
    return "WARNING: ThreadSanitizer: data race (pid=9476)\n"
           "  Write of size 8 at 0x7b0800143640 by thread T5:\n" +
           frames +
           "\n"
           "  Previous write of size 8 at 0x7b0800143640 by thread T33:\n"
           "    [failed to restore the stack]\n"
           "\n"
           "  Thread T33 'zq6-gpu' (tid=9860, " +
           std::string(state) +
           ") created by thread T8 at:\n"
           "    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)\n"
           "    #1 StartHostThread ../native/kernel/hooks_threads.cpp:338 (zq6+0xc8499)\n"
           "\n"
           "SUMMARY: ThreadSanitizer: data race ../include/rtld-malloc.h:50 in free\n";
  };
  struct Case {
    const char* name;
    std::string text;
    bool left_out;
  };
  const Case cases[] = {
      {"the C library's own", report(free_frames, "finished"), true},
      {"a frame of ours", report(free_frames + ours_frame, "finished"), false},
      {"the owner still runs", report(free_frames, "running"), false},
      {"another free", report("    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2+0x47e82)\n"
                              "    #1 std::default_delete<Frame>::operator() ../native/render/renderer.cpp:88 (zq6+0x1000)\n",
                              "finished"),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zq6test::ReportsOfOurs(c.text).empty(), c.left_out) << c.name << "\n" << c.text;
  }
}

}  // namespace
