// Start-up folders, the configuration file beside the executable and the log set-up.
#include <gmock/gmock.h>

#include <fstream>

#include <rex/filesystem.h>

#include "frame_fixture.h"

namespace frame_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Joins the text of every captured line, each followed by a newline, so expectations can match a
// whole line including its end.
std::string CapturedText(const rex::LogCaptureSink& sink) {
  std::string all;
  sink.VisitLines([&](int, std::string_view, std::string_view text) {
    all.append(text);
    all.push_back('\n');
  });
  return all;
}

class FrameEnvironment : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // Pinned so the default user folder is predictable: the app name is appended under it.
    setenv("XDG_DATA_HOME", "/tmp/frame-xdg", 1);
    // The root flags are cleared so each test starts from the fallbacks, whatever an earlier test
    // set.
    for (const char* name : {"game_data_root", "user_data_root", "update_data_root", "cache_root", "metadata_root"}) {
      rex::cvar::SetFlagByName(name, "");
    }
  }
  std::filesystem::path exe_folder_ = rex::filesystem::GetExecutableFolder();
};

TEST_F(FrameEnvironment, FoldersFollowTheFlagsAndTheirFallbacks) {
  struct Case {
    const char* user_flag;
    const char* cache_flag;
    const char* user_root;
    const char* cache_root;
  };
  // An empty user flag falls back to the data home plus the app name. An empty cache flag falls
  // back to the user root plus "cache", following a set user flag ("/u" gives "/u/cache"). A set
  // cache flag is used as given.
  const Case cases[] = {
      {"", "", "/tmp/frame-xdg/frame_probe", "/tmp/frame-xdg/frame_probe/cache"},
      {"/u", "", "/u", "/u/cache"},
      {"", "/c", "/tmp/frame-xdg/frame_probe", "/c"},
      {"/u", "/c", "/u", "/c"},
  };
  for (const Case& c : cases) {
    rex::cvar::SetFlagByName("user_data_root", c.user_flag);
    rex::cvar::SetFlagByName("cache_root", c.cache_flag);
    const rex::PathConfig& paths = MakeApp().path_config();
    SCOPED_TRACE(std::string("user flag '") + c.user_flag + "', cache flag '" + c.cache_flag + "'");
    EXPECT_EQ(paths.game_data_root, "");
    EXPECT_EQ(paths.user_data_root, c.user_root);
    EXPECT_EQ(paths.update_data_root, "");
    EXPECT_EQ(paths.cache_root, c.cache_root);
    EXPECT_EQ(paths.metadata_root, "");
    // The config file sits beside the executable and takes the app's name.
    EXPECT_EQ(paths.config_path, exe_folder_ / "frame_probe.toml");
  }
}

TEST_F(FrameEnvironment, VerboseTurnsOnlyExactInfoIntoTrace) {
  struct Case {
    const char* verbose;
    const char* level;
    const char* expected;
  };
  // Verbose raises only the exact lowercase "info" to trace; "INFO" and the other levels pass
  // through unchanged.
  const Case cases[] = {
      {"false", "info", "info"}, {"true", "info", "trace"}, {"true", "INFO", "INFO"}, {"true", "debug", "debug"},
  };
  for (const Case& c : cases) {
    rex::cvar::SetFlagByName("log_verbose", c.verbose);
    rex::cvar::SetFlagByName("log_level", c.level);
    EXPECT_EQ(MakeApp().log_config.level, c.expected) << c.verbose << " " << c.level;
  }
}

TEST_F(FrameEnvironment, LogConfigurationNamesTheAppAndTheLogFolder) {
  ProbeApp& app = MakeApp();
  EXPECT_EQ(app.log_config.app_name, "frame_probe");
  EXPECT_EQ(app.log_config.log_folder, exe_folder_ / "logs");
}

TEST_F(FrameEnvironment, ConfigFileLoadsWithoutOverridingTheCommandLineOrMovingFolders) {
  std::filesystem::path config = exe_folder_ / "frame_precedence.toml";
  {
    std::ofstream out(config);
    // The file sets one flag that the command line also gives, one set nowhere else, and a folder
    // root.
    out << "log_level = \"error\"\nwindow_width = 800\ngame_data_root = \"/from/config\"\n";
  }
  const char* argv[] = {"frame_tests", "--log_level=trace"};
  // The command line is parsed before the app is made, so its value must survive the file's load.
  rex::cvar::Init(2, const_cast<char**>(argv));

  ProbeApp& app = MakeApp("frame_precedence");
  // Removed right after the app has read it, before any expectation can end the test.
  std::filesystem::remove(config);
  EXPECT_EQ(rex::cvar::GetFlagByName("log_level"), "trace");
  // A flag that only the file sets does take its value.
  EXPECT_EQ(rex::cvar::GetFlagByName("window_width"), "800");
  // The folders were read before the file: it sets the flag for later readers only.
  EXPECT_EQ(rex::cvar::GetFlagByName("game_data_root"), "/from/config");
  EXPECT_EQ(app.path_config().game_data_root, "");
  EXPECT_THAT(CapturedText(*app.log_sink()), HasSubstr("Loaded config: frame_precedence.toml"));
}

TEST_F(FrameEnvironment, ConfigPathThatIsAFolderStillCountsAsPresent) {
  std::filesystem::path folder = exe_folder_ / "frame_folder.toml";
  // A folder, not a file, is placed at the config path.
  std::filesystem::create_directories(folder);
  rex::cvar::SetFlagByName("log_level", "trace");
  ProbeApp& app = MakeApp("frame_folder");
  std::filesystem::remove(folder);
  EXPECT_THAT(CapturedText(*app.log_sink()), HasSubstr("Loaded config: frame_folder.toml"));
}

TEST_F(FrameEnvironment, StartupLinesNameOnlyTheRootsThatAreSet) {
  rex::cvar::SetFlagByName("log_level", "trace");
  // Only the metadata root comes from a flag; user and cache come from their fallbacks, and game
  // and update data stay empty and must not be named.
  rex::cvar::SetFlagByName("metadata_root", "/m");
  std::string text = CapturedText(*MakeApp().log_sink());
  EXPECT_THAT(text, HasSubstr("frame_probe starting"));
  EXPECT_THAT(text, HasSubstr("  User data:      /tmp/frame-xdg/frame_probe\n"));
  EXPECT_THAT(text, HasSubstr("  Cache root:     /tmp/frame-xdg/frame_probe/cache\n"));
  EXPECT_THAT(text, HasSubstr("  Metadata root:  /m\n"));
  EXPECT_THAT(text, Not(HasSubstr("Game directory")));
  EXPECT_THAT(text, Not(HasSubstr("Update data")));
  // No frame_probe.toml is written here, so no config line may appear.
  EXPECT_THAT(text, Not(HasSubstr("Loaded config")));
}

}  // namespace
}  // namespace frame_test
