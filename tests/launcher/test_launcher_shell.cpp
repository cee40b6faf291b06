// The launcher shell's decisions: whether the launcher runs (one child process per case, since mapper-only
// mode is decided once per process), the first screen, the frame period, the automatic Play and the
// update line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <rex/cvar.h>

#include "launcher/launcher.h"
#include "launcher/launcher_app.h"
#include "support/child_run.h"

namespace {

// ---- the selection, in child processes ----

// Runs in a child started by the table below: sets the flags it is told, asks the selection and prints
// the answers (and what a later guitar_mapper change does to mapper-only mode).
TEST(LauncherSelectionChild, Answer) {
  // The table test below sets this variable only in the children it starts, so in an ordinary run
  // of the suite this test skips and its flag changes never touch the parent process.
  const char* flags = std::getenv("ZQ6_TEST_SELECTION_FLAGS");
  if (!flags) GTEST_SKIP() << "runs only as the child of LauncherSelection";
  const std::string f = flags;
  // Each letter turns one flag on: 'L' the launcher flag and 'G' guitar_mapper; any other text,
  // such as the '-' the table sends, sets both to false.
  rex::cvar::SetFlagByName("launcher", f.find('L') != std::string::npos ? "true" : "false");
  rex::cvar::SetFlagByName("guitar_mapper", f.find('G') != std::string::npos ? "true" : "false");
  const bool requested = Zq6LauncherRequested();
  const bool only = MapperOnly();
  // Flips guitar_mapper to the opposite of the first answer, so the third answer shows whether
  // mapper-only mode stays as first decided; every case expects later to equal only.
  rex::cvar::SetFlagByName("guitar_mapper", only ? "false" : "true");
  std::printf("requested=%d only=%d later=%d\n", requested, only, MapperOnly());
}

// One child run: the inputs, then the two answers expected from it.
struct SelectionCase {
  std::optional<std::string> env;  // ZQ6_LAUNCHER
  bool flag_launcher;
  bool mapper_arg;  // "--guitar-mapperX" on the command line
  bool requested;
  bool only;
};

TEST(LauncherSelection, EnvironmentFlagAndCommandLine) {
  std::vector<SelectionCase> cases;
  for (const std::optional<std::string>& env :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("0"),
        std::optional<std::string>("00"), std::optional<std::string>("1")}) {
    // Any non-empty value other than exactly "0" counts as on, so "00" turns the launcher on while
    // "" and "0" do not.
    const bool env_on = env && !env->empty() && *env != "0";
    for (bool flag : {false, true}) {
      // The launcher is requested when any of the three asks for it; mapper-only mode follows the
      // argument alone, since this table never sends 'G'. Five values times two flags times two
      // arguments give twenty children.
      for (bool arg : {false, true}) cases.push_back({env, flag, arg, env_on || flag || arg, arg});
    }
  }
  // readlink writes no terminating zero, so the buffer starts zeroed and one byte is kept free for
  // it.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const SelectionCase& c : cases) {
    // The child is this same test binary, filtered down to the answering test.
    std::vector<std::string> argv = {self, "--gtest_filter=LauncherSelectionChild.Answer"};
    if (c.mapper_arg) argv.push_back("--guitar-mapperX");
    // The flags variable is always "L" or "-", never unset, so the child finds it and answers
    // instead of skipping.
    const zq6test::ChildResult run = zq6test::RunSplit(
        argv, {{"ZQ6_LAUNCHER", c.env}, {"ZQ6_TEST_SELECTION_FLAGS", c.flag_launcher ? "L" : "-"}});
    const std::string label = "ZQ6_LAUNCHER=" + (c.env ? "'" + *c.env + "'" : std::string("unset")) +
                              " launcher=" + std::to_string(c.flag_launcher) + " arg=" + std::to_string(c.mapper_arg);
    EXPECT_EQ(run.exit_status, 0) << label << "\n" << run.err;
    const std::string expected = "requested=" + std::to_string(c.requested) + " only=" + std::to_string(c.only) +
                                 " later=" + std::to_string(c.only);
    EXPECT_THAT(run.out, ::testing::HasSubstr(expected)) << label;
  }
}

// With 'G' alone, no ZQ6_LAUNCHER and no argument, the guitar_mapper flag both requests the
// launcher and fixes mapper-only mode.
TEST(LauncherSelection, TheGuitarMapperFlagAloneSelectsMapperOnlyMode) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const zq6test::ChildResult run = zq6test::RunSplit({self, "--gtest_filter=LauncherSelectionChild.Answer"},
                                                     {{"ZQ6_LAUNCHER", std::nullopt}, {"ZQ6_TEST_SELECTION_FLAGS", "G"}});
  EXPECT_THAT(run.out, ::testing::HasSubstr("requested=1 only=1 later=1")) << run.err;
}

// ---- pure decisions ----

TEST(LauncherFirstScreen, InstallStateScreenWordAndMapperOnlyMode) {
  struct Case {
    bool installed;
    const char* env;
    bool mapper_only;
    int screen;
    bool demo;
  };
  // Unset: installed gives 0, not installed 1, mapper-only 5 whatever the install state. Empty
  // gives 0 even in mapper-only mode. Only the exact lowercase words are known, and one named wins
  // over mapper-only mode: setup 1, build 2, settings 3, playing 4, mapper 5. Other casing,
  // padding or words such as "home" give 0. Only build and playing start the demo.
  const Case cases[] = {
      {true, nullptr, false, 0, false},     {false, nullptr, false, 1, false},   {true, nullptr, true, 5, false},
      {false, nullptr, true, 5, false},     {true, "", false, 0, false},         {false, "", false, 0, false},
      {false, "", true, 0, false},          {false, "setup", false, 1, false},   {true, "setup", true, 1, false},
      {false, "Setup", false, 0, false},    {false, "Setup", true, 0, false},    {true, "build", false, 2, true},
      {false, "build", true, 2, true},      {false, "playing", false, 4, true},  {true, "playing", true, 4, true},
      {false, "settings", false, 3, false}, {true, "settings", true, 3, false},  {false, "mapper", false, 5, false},
      {true, "mapper", true, 5, false},     {false, " build", false, 0, false},  {false, "build ", false, 0, false},
      {false, "PLAYING", false, 0, false},  {true, "home", false, 0, false},
  };
  for (const Case& c : cases) {
    const launcher::FirstScreen first = launcher::ChooseFirstScreen(c.installed, c.env, c.mapper_only);
    const std::string label = std::string("installed=") + (c.installed ? "1" : "0") + " env=" +
                              (c.env ? "'" + std::string(c.env) + "'" : "unset") + " only=" + (c.mapper_only ? "1" : "0");
    EXPECT_EQ(first.screen, c.screen) << label;
    EXPECT_EQ(first.demo, c.demo) << label;
  }
}

TEST(LauncherFramePeriod, ScreenAndFocus) {
  // In nanoseconds: 16667000 is about 60 frames a second and 100000000 is 10.
  constexpr int64_t kFast = 16667000, kSlow = 100000000;
  // Screen 4, the one Play shows, is slow even with focus; screen 5, the mapper screen, stays fast
  // even without it.
  const int64_t focused[6] = {kFast, kFast, kFast, kFast, kSlow, kFast};
  const int64_t unfocused[6] = {kSlow, kSlow, kSlow, kSlow, kSlow, kFast};
  for (int screen = 0; screen < 6; ++screen) {
    EXPECT_EQ(launcher::FramePeriodNs(screen, true), focused[screen]) << screen;
    EXPECT_EQ(launcher::FramePeriodNs(screen, false), unfocused[screen]) << screen;
  }
}

TEST(LauncherAutoPlay, SecondsFromTheVariable) {
  struct Case {
    const char* value;
    int seconds;
  };
  // Unset or empty turns the automatic Play off (-1). Otherwise the leading number is read,
  // leading spaces and trailing text ignored, and held between 1 and 86400: "3x" gives 3, "abc",
  // "0" and "-3" give 1, and numbers too large for any integer give 86400 or 1 by sign.
  const Case cases[] = {{nullptr, -1}, {"", -1},  {"0", 1},     {"1", 1},    {"-3", 1},
                        {"abc", 1},    {"2", 2},  {"3", 3},     {"3x", 3},   {" 4", 4},
                        {"99999999999999999999", 86400}, {"-99999999999999999999", 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(launcher::AutoPlaySeconds(c.value), c.seconds) << (c.value ? c.value : "unset");
  }
}

TEST(LauncherUpdateLine, VersionBetweenTheMarkers) {
  struct Case {
    const char* line;
    const char* version;
  };
  // The version is the text between "Velmora " and the first " is available" after it, so the last
  // case stops at the first marker and gives "2.0".
  const Case cases[] = {
      {"Velmora 1.4.2 is available (you have 1.4.1)", "1.4.2"},
      {"Velmora  is available x", ""},  // the markers adjacent: nothing between them
      {"Velmora is available (you have 1.4.1)", ""},  // " is available" right after "Velmora"
      {" is available Velmora 1.4.2", ""},           // reversed
      {"1.4.2 is available", ""},                    // no name
      {"Velmora 1.4.2", ""},                         // no " is available"
      {"", ""},
      {"note: Velmora 2.0 is available is available", "2.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher::UpdateVersion(c.line), c.version) << c.line;
}

}  // namespace
