// The set-up, task progress and settings screens' decisions: the task view and its stages, the bar, the
// output box, the settings rows' indices, and the choosers' three answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <rex/ui/testing.h>
#include <rex/ui/windowed_app_context.h>

#include "launcher/launcher_app.h"
#include "support/scoped_env.h"

namespace {

using ::testing::ElementsAre;
using rex::ui::testing::DialogAnswer;

// With a null task and true, ViewOf gives fixed demo content and ignores the title passed in:
// progress shown as 62, 41 seconds, four lines and a status at stage 3. With false it keeps the
// given title, with zero progress and no lines.
TEST(TaskScreen, TheDemoContentStandsInForAMissingTask) {
  const launcher::TaskView demo = launcher::ViewOf(nullptr, true, "ignored", std::chrono::steady_clock::now());
  EXPECT_EQ(demo.title, "Building the game");
  EXPECT_EQ(launcher::Percent(demo.progress), 62);
  EXPECT_EQ(demo.seconds, 41);
  EXPECT_FALSE(demo.finished);
  EXPECT_EQ(demo.lines.size(), 4u);
  EXPECT_EQ(launcher::CurrentStage(demo.status, false), 3);
  EXPECT_EQ(launcher::StageLabel(3, 3, demo.status), "Compile the game  (58/109)");
  const launcher::TaskView none = launcher::ViewOf(nullptr, false, "Updating Velmora", std::chrono::steady_clock::now());
  EXPECT_EQ(none.title, "Updating Velmora");
  EXPECT_EQ(none.progress, 0.0f);
  EXPECT_TRUE(none.lines.empty());
}

TEST(TaskScreen, StagesFromTheStatus) {
  struct Case {
    const char* status;
    bool succeeded;
    int stage;
  };
  // Unknown text and the empty status stay at stage 0. "Preparing the build" is stage 3 while
  // other "Preparing" statuses are 2, and a succeeded task is at stage 5 whatever its status says.
  const Case cases[] = {{"", false, 0},
                        {"Looking for the game", false, 0},
                        {"Checking the game executable", false, 1},
                        {"Recompiling the game", false, 2},
                        {"Preparing the build", false, 3},
                        {"Preparing", false, 2},
                        {"Preparing the update", false, 2},
                        {"Compiling", false, 3},
                        {"Compiling 58/109", false, 3},
                        {"Done", false, 4},
                        {"Done, with shortcuts", false, 4},
                        {"Something else", false, 0},
                        {"Compiling 58/109", true, 5}};
  for (const Case& c : cases) EXPECT_EQ(launcher::CurrentStage(c.status, c.succeeded), c.stage) << c.status;
  // The current stage's label adds the text after "Compiling " in parentheses, which is empty for
  // a bare "Compiling". A stage before or after the current one shows its name alone.
  EXPECT_EQ(launcher::StageLabel(3, 3, "Compiling"), "Compile the game  ()");
  EXPECT_EQ(launcher::StageLabel(3, 5, "Compiling 58/109"), "Compile the game");
  EXPECT_EQ(launcher::StageLabel(0, 3, "Compiling 58/109"), "Find default.xex");
}

TEST(TaskScreen, PercentBarBoxAndElapsedTime) {
  EXPECT_EQ(launcher::Percent(0.0f), 0);
  // Percent rounds to the nearest whole number: 0.625 is 62.5, shown as 63.
  EXPECT_EQ(launcher::Percent(0.625f), 63);
  EXPECT_EQ(launcher::Percent(1.0f), 100);
  // The right end of each quarter of a 400-pixel bar.
  auto quarters = [](float progress) {
    std::vector<float> ends;
    for (int i = 0; i < 4; ++i) ends.push_back(launcher::QuarterEnd(i, 400, progress));
    return ends;
  };
  EXPECT_THAT(quarters(0.0f), ElementsAre(0, 100, 200, 300));  // each at its own left end: nothing drawn
  // Each quarter's end is progress × 400 held between that quarter's own ends. At 0.625 the fill
  // reaches 250, so quarter 2 ends there and quarter 3 stays at 300. At 0.25 quarter 1 stays at
  // its left end, 100.
  EXPECT_THAT(quarters(0.25f), ElementsAre(100, 100, 200, 300));
  EXPECT_THAT(quarters(0.625f), ElementsAre(100, 200, 250, 300));
  EXPECT_THAT(quarters(1.0f), ElementsAre(100, 200, 300, 400));
  // A line of up to 70 characters stays whole. A longer one becomes its first 67 characters plus
  // "...", again 70.
  EXPECT_EQ(launcher::BoxLine(std::string(70, 'a')), std::string(70, 'a'));
  EXPECT_EQ(launcher::BoxLine(std::string(71, 'a')), std::string(67, 'a') + "...");
  // Minutes never roll into hours: 3725 s is 62 min 5 s. Seconds are padded to two digits, minutes
  // are not.
  EXPECT_EQ(launcher::MinutesSeconds(3725), "62:05");
  EXPECT_EQ(launcher::MinutesSeconds(41), "0:41");
  EXPECT_EQ(launcher::MinutesSeconds(754), "12:34");
}

TEST(SettingsScreen, StoredValuesToTheSelectedSegment) {
  struct Case {
    const char* value;
    int res, msaa, start;
  };
  // Each value goes through all three index functions. A value a row does not know selects 0, and
  // matching is case-sensitive ("On" is not "on").
  const Case cases[] = {{"", 0, 0, 0},         {"auto", 4, 0, 0},  {"2160p", 3, 0, 0}, {"1440p", 2, 0, 0},
                        {"1080p", 1, 0, 0},    {"720p", 0, 0, 0},  {"800p", 0, 0, 0},  {"on", 0, 1, 0},
                        {"off", 0, 2, 0},      {"On", 0, 0, 0},    {"menu", 0, 0, 1},  {"normal", 0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(launcher::ResolutionIndex(c.value), c.res) << c.value;
    EXPECT_EQ(launcher::MsaaIndex(c.value), c.msaa) << c.value;
    EXPECT_EQ(launcher::StartIndex(c.value), c.start) << c.value;
  }
}

// The picker answers on its own thread, so tests poll up to 10 s in 2 ms steps. They read
// pending_path and pick_error only under pick_mutex.
class Choosers : public ::testing::Test {
 protected:
  // Waits until `pred` holds (the answer comes on a thread of its own).
  template <typename Pred>
  bool Eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::string Pending() {
    std::lock_guard lock(app_.pick_mutex);
    return app_.pending_path;
  }
  std::string Error() {
    std::lock_guard lock(app_.pick_mutex);
    return app_.pick_error;
  }

  zq6test::ScopedEnv env_{"HOME", "/home/player"};
  rex::ui::SDLWindowedAppContext context_;
  // Declared after context_, so the context is built before the app that takes it and destroyed
  // after it.
  LauncherApp app_{context_};
};

TEST_F(Choosers, APathFromHomeLeadsToSetUpOnlyWhenNothingIsInstalled) {
  app_.screen = 0;
  // The blank and "%s" in the path would show any change made to it on the way.
  rex::ui::testing::QueueDialogAnswer(DialogAnswer::kPath, "/games/Quorvane II %s");
  app_.PickFolder();
  ASSERT_TRUE(Eventually([&] { return Pending() == "/games/Quorvane II %s"; }));
  EXPECT_TRUE(Eventually([&] { return app_.screen == 1; }));
  const rex::ui::testing::DialogRequest folder = rex::ui::testing::LastDialogRequest();
  EXPECT_TRUE(folder.folder);
  EXPECT_EQ(folder.default_location, "/home/player");
  EXPECT_FALSE(folder.allow_many);

  app_.screen = 0;
  // With a game installed, a picked path is stored but the screen stays at 0.
  app_.installed_now = true;
  rex::ui::testing::QueueDialogAnswer(DialogAnswer::kPath, "/games/game.iso");
  app_.PickFile();
  ASSERT_TRUE(Eventually([&] { return Pending() == "/games/game.iso"; }));
  EXPECT_EQ(app_.screen, 0);
  const rex::ui::testing::DialogRequest file = rex::ui::testing::LastDialogRequest();
  EXPECT_FALSE(file.folder);
  EXPECT_EQ(file.default_location, "/home/player");
  EXPECT_THAT(file.filters, ElementsAre(std::make_pair(std::string("Disc image or default.xex"), std::string("iso;xex"))));
}

TEST_F(Choosers, ACancelChangesNothingAndAFailureLeavesItsMessageForGood) {
  rex::ui::testing::QueueDialogAnswer(DialogAnswer::kPath, "/first");
  app_.PickFolder();
  ASSERT_TRUE(Eventually([&] { return Pending() == "/first"; }));
  // A cancel adds a request but no path. The extra 50 ms give a late write time to show before the
  // checks.
  const int requests = rex::ui::testing::DialogRequestCount();
  rex::ui::testing::QueueDialogAnswer(DialogAnswer::kCancel);
  app_.PickFile();
  ASSERT_TRUE(Eventually([&] { return rex::ui::testing::DialogRequestCount() == requests + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Pending(), "/first");
  EXPECT_EQ(Error(), "");
  // Nothing queued: the machine has no chooser.
  app_.PickFolder();
  ASSERT_TRUE(Eventually([&] { return !Error().empty(); }));
  EXPECT_EQ(Error(), "The file chooser could not open here. Drag the game folder or file onto this window instead.");
  EXPECT_EQ(Pending(), "/first");
  rex::ui::testing::QueueDialogAnswer(DialogAnswer::kPath, "/second");
  app_.PickFolder();
  // A later success sets the new path but leaves the old error message in place.
  ASSERT_TRUE(Eventually([&] { return Pending() == "/second"; }));
  EXPECT_FALSE(Error().empty());
}

}  // namespace
