// Whole runs of zq6 for the options menu's GAME tab aids: ZQ6_TEST_OPEN_SAVES opens the saves folder with
// the desktop's opener (a fake xdg-open first on PATH records what it was given), with LD_LIBRARY_PATH
// set at installation and neither it nor LD_PRELOAD handed to the opener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/read_file.h"
#include "zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DemoMenuTabs : public Zq6Run {};

TEST_F(DemoMenuTabs, TestOpenSavesOpensTheSavesFolderWithoutTheLibraryVariables) {
  const std::filesystem::path bin = home() / "bin", record = home() / "opener";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nenv > '" << record.string() << ".env'\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string()
           << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << ".args'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const zq6test::ChildRun run =
      RunZq6({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"ZQ6_TEST_OPEN_SAVES", "2"},
              {"ZQ6_TEST_OPEN_SAVES_LIBS", "/x"}, {"LD_PRELOAD", ""}, {"ZQ6_DEMO_RUN_SECONDS", "4"}},
             {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  const std::string saves = (home() / "data" / "zq6").string();
  EXPECT_THAT(run.output, HasSubstr("TEST_OPEN_SAVES asked to open " + saves + "\n"));
  // The opener runs on its own: wait for its record.
  const std::filesystem::path args = record.string() + ".args";
  for (int i = 0; i < 100 && !std::filesystem::exists(args); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(zq6test::ReadWhole(args), "1\n" + saves + "\n");
  const std::string env = zq6test::ReadWhole(record.string() + ".env");
  EXPECT_THAT(env, HasSubstr(bin.string() + ":"));  // the opener is the fake, with the test's PATH
  EXPECT_THAT(env, Not(HasSubstr("LD_LIBRARY_PATH=")));
  EXPECT_THAT(env, Not(HasSubstr("LD_PRELOAD=")));
}

}  // namespace
}  // namespace game_test
