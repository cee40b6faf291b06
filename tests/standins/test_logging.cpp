/*
 * Tests the logging layer: category ids and their spdlog loggers, capture sinks, the session log
 * file, per-category and global levels, the log_level and log_verbose cvars, and reading category
 * levels from a TOML config file. Each test starts from default cvars and a fresh InitLogging at
 * info with no category levels, and the fixture restores that state afterwards. Output is checked
 * through a capture sink from AddCaptureSink, which the tests read by logger name and text. Files
 * go to a temporary folder named after the process id, which TearDown removes.
 */
#include <rex/logging.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <rex/cvar.h>

#include "sdk_test_support.h"

namespace {

namespace fs = std::filesystem;
using sdk_test::AddCaptureSink;

// Each test starts from the default configuration and leaves it behind.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override { Restore(); }
  void TearDown() override {
    // Restores before removing the folder, so the session log file that
    // WritesTheSessionFileInACreatedFolder opened there belongs to a logger configuration that has
    // been replaced.
    Restore();
    fs::remove_all(dir_);
  }
  // Both cvars are reset before InitLogging, so a level set by an earlier test through the flag
  // cannot carry into this configuration.
  static void Restore() {
    rex::cvar::ResetToDefault("log_level");
    rex::cvar::ResetToDefault("log_verbose");
    rex::InitLogging(rex::BuildLogConfig("info", {}));
  }
  // Creates the folder on first use only, so tests that never ask for it leave dir_ empty; the
  // process id keeps parallel test processes out of each other's folders.
  fs::path Dir() {
    if (dir_.empty()) {
      dir_ = fs::temp_directory_path() / ("sdk_logging_" + std::to_string(getpid()));
      fs::create_directories(dir_);
    }
    return dir_;
  }
  // RegisterLogCategory hands back the existing id for a known name, so calling this twice with
  // one name reaches the same logger.
  static spdlog::logger& Logger(const char* category) {
    return *rex::GetLoggerRaw(rex::RegisterLogCategory(category));
  }

 private:
  fs::path dir_;
};

TEST_F(Logging, CategoryIdsAreStablePerNameAndNameTheirLogger) {
  uint16_t a = rex::RegisterLogCategory("t_cat_a");
  uint16_t b = rex::RegisterLogCategory("t_cat_b");
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(rex::RegisterLogCategory(std::string("t_cat_a")), a);
  ASSERT_NE(rex::GetLoggerRaw(a), nullptr);
  EXPECT_EQ(rex::GetLoggerRaw(a)->name(), "t_cat_a");
  EXPECT_EQ(rex::GetLoggerRaw(b)->name(), "t_cat_b");
  // Id 0 is never handed out (checked above), and 65535 is not registered, so both lookups find no
  // logger.
  EXPECT_EQ(rex::GetLoggerRaw(0), nullptr);
  EXPECT_EQ(rex::GetLoggerRaw(65535), nullptr);
}

TEST_F(Logging, ConcurrentRegistrationOfOneNameGivesOneId) {
  std::vector<uint16_t> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of ids, so the threads share no written variable; only
  // the registry is contended.
  for (auto& id : ids) threads.emplace_back([&id] { id = rex::RegisterLogCategory("t_cat_race"); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), 1u);
}

// The sink is added after one logger exists and before another is made, and InitLogging runs again
// before the third line, so all three lines arriving shows the sink reaches both loggers and is
// kept across re-initialisation.
TEST_F(Logging, AddedSinkReachesExistingAndLaterLoggersAndSurvivesInitLogging) {
  spdlog::logger& before = Logger("t_sink_before");
  auto sink = AddCaptureSink();
  spdlog::logger& after = Logger("t_sink_after");
  before.info("one");
  after.info("two");
  rex::InitLogging(rex::BuildLogConfig("info", {}));
  before.info("three");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].logger, "t_sink_before");
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[1].logger, "t_sink_after");
  EXPECT_EQ(lines[2].text, "three");
}

TEST_F(Logging, WritesTheSessionFileInACreatedFolder) {
  rex::LogConfig config = rex::BuildLogConfig("info", {});
  config.app_name = "t_app";
  // Neither nested nor logs exists yet; InitLogging must create both.
  config.log_folder = Dir() / "nested" / "logs";
  rex::InitLogging(config);
  Logger("t_file").info("into the file");
  // Flushes first so the line is on disk before the folder is read.
  rex::FlushLogging();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(config.log_folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("t_app_") && name.ends_with(".log")) << name;
  std::stringstream text;
  text << std::ifstream(files[0]).rdbuf();
  // Lines in the file have the form "[category] [level] text".
  EXPECT_NE(text.str().find("[t_file] [info] into the file"), std::string::npos) << text.str();
}

TEST_F(Logging, AnUnwritableLogFolderIsReportedAndLoggingGoesOn) {
  std::ofstream(Dir() / "plain_file") << "x";
  auto sink = AddCaptureSink();
  rex::LogConfig config = rex::BuildLogConfig("info", {});
  config.app_name = "t_app";
  config.log_folder = Dir() / "plain_file" / "logs";  // a folder cannot be made inside a file
  EXPECT_NO_THROW(rex::InitLogging(config));
  EXPECT_EQ(sink->Matching("log", "cannot write the log file").size(), 1u);
  Logger("t_unwritable").info("still logging");
  EXPECT_EQ(sink->Matching("t_unwritable", "still logging").size(), 1u);
}

// Global level warn, t_lvl_chatty lowered to debug, and t_lvl_odd given the unknown level "loud",
// which is reported on the "log" logger with the name in quotes.
TEST_F(Logging, LevelsApplyPerCategoryAndUnknownNamesAreReported) {
  auto sink = AddCaptureSink();
  spdlog::logger& plain = Logger("t_lvl_plain");
  spdlog::logger& chatty = Logger("t_lvl_chatty");
  rex::InitLogging(rex::BuildLogConfig("warn", {{"t_lvl_chatty", "debug"}, {"t_lvl_odd", "loud"}}));
  plain.info("plain info");
  plain.warn("plain warn");
  chatty.debug("chatty debug");
  Logger("t_lvl_later").info("later info");  // made after: follows the global level
  EXPECT_TRUE(sink->Matching("t_lvl_plain", "plain info").empty());
  EXPECT_EQ(sink->Matching("t_lvl_plain", "plain warn").size(), 1u);
  EXPECT_EQ(sink->Matching("t_lvl_chatty", "chatty debug").size(), 1u);
  EXPECT_TRUE(sink->Matching("t_lvl_later", "later info").empty());
  EXPECT_EQ(sink->Matching("log", "\"loud\"").size(), 1u);

  // An unknown global level is reported and leaves the previous level, warn, in force rather than
  // falling back to the default info.
  rex::InitLogging(rex::BuildLogConfig("shouting", {}));  // unknown: the level stays warn
  plain.info("still filtered");
  EXPECT_TRUE(sink->Matching("t_lvl_plain", "still filtered").empty());
  EXPECT_EQ(sink->Matching("log", "\"shouting\"").size(), 1u);
}

// The level changes follow from SetFlagByName only because the callback is registered; error hides
// the warn line, then debug lets the debug line through.
TEST_F(Logging, LogLevelFlagChangesTheLevelOnceTheCallbackIsRegistered) {
  auto sink = AddCaptureSink();
  spdlog::logger& logger = Logger("t_flag_level");
  rex::RegisterLogLevelCallback();
  rex::RegisterLogLevelCallback();  // a second registration adds nothing
  ASSERT_TRUE(rex::cvar::SetFlagByName("log_level", "error"));
  logger.warn("hidden");
  ASSERT_TRUE(rex::cvar::SetFlagByName("log_level", "debug"));
  logger.debug("shown");
  EXPECT_TRUE(sink->Matching("t_flag_level", "hidden").empty());
  EXPECT_EQ(sink->Matching("t_flag_level", "shown").size(), 1u);
}

// Only string entries under [log] become category levels: the top-level fullscreen and the integer
// level = 3 are left out. A missing file, a directory and unparsable TOML all give an empty map.
TEST_F(Logging, CategoryLevelsComeFromTheLogTableOfTheConfigFile) {
  fs::path file = Dir() / "zq6.toml";
  std::ofstream(file) << "fullscreen = true\n[log]\ncore = \"debug\"\ncpu = \"trace\"\nlevel = 3\n";
  EXPECT_EQ(rex::ParseCategoryLevelsFromConfig(file),
            (std::map<std::string, std::string>{{"core", "debug"}, {"cpu", "trace"}}));
  EXPECT_TRUE(rex::ParseCategoryLevelsFromConfig(Dir() / "missing.toml").empty());
  EXPECT_TRUE(rex::ParseCategoryLevelsFromConfig(Dir()).empty());
  fs::path broken = Dir() / "broken.toml";
  std::ofstream(broken) << "[log\ncore = \"debug\"\n";
  EXPECT_TRUE(rex::ParseCategoryLevelsFromConfig(broken).empty());
}

TEST_F(Logging, BuildLogConfigKeepsLevelAndCategories) {
  rex::LogConfig config = rex::BuildLogConfig("debug", {{"core", "trace"}});
  EXPECT_EQ(config.level, "debug");
  EXPECT_EQ(config.category_levels, (std::map<std::string, std::string>{{"core", "trace"}}));
  EXPECT_TRUE(config.log_folder.empty());
}

// The command-line --log_level replaces the configured level, then log_verbose turns exactly the
// string "info" into "trace", so "verbose after the command line" goes warn, then info, then
// trace.
TEST_F(Logging, CvarOverridesFollowTheUserAndTheVerboseRule) {
  struct Case {
    const char* what;
    const char* level_arg;  // --log_level=... on the command line, or none
    const char* verbose;
    const char* config_level;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing given", nullptr, "false", "warn", "warn"},
      {"command line wins", "error", "false", "warn", "error"},
      {"verbose turns info into trace", nullptr, "true", "info", "trace"},
      {"verbose after the command line", "info", "true", "warn", "trace"},
      {"verbose leaves other levels", nullptr, "true", "debug", "debug"},
      {"verbose is case-sensitive", nullptr, "true", "INFO", "INFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset per case so a --log_level parsed for an earlier case does not stay in force.
    rex::cvar::ResetToDefault("log_level");
    if (c.level_arg) {
      std::string arg = std::string("--log_level=") + c.level_arg;
      // argc is 2, with the program name first and a null entry after the last argument.
      char* argv[] = {const_cast<char*>("zq6"), arg.data(), nullptr};
      rex::cvar::Init(2, argv);
    }
    rex::cvar::SetFlagByName("log_verbose", c.verbose);
    rex::LogConfig config = rex::BuildLogConfig(c.config_level, {});
    rex::ApplyLogCvarOverrides(config);
    EXPECT_EQ(config.level, c.expected);
  }
}

TEST_F(Logging, EarlyLoggingFollowsTheLogLevelFlag) {
  auto sink = AddCaptureSink();
  spdlog::logger& logger = Logger("t_early");
  rex::cvar::SetFlagByName("log_level", "debug");
  rex::InitLoggingEarly();
  logger.debug("early debug");
  // An unknown flag value makes InitLoggingEarly fall back to info, as the shown and hidden lines
  // below check.
  rex::cvar::SetFlagByName("log_level", "nonsense");
  rex::InitLoggingEarly();
  logger.debug("not shown");
  logger.info("shown at info");
  EXPECT_EQ(sink->Matching("t_early", "early debug").size(), 1u);
  EXPECT_TRUE(sink->Matching("t_early", "not shown").empty());
  EXPECT_EQ(sink->Matching("t_early", "shown at info").size(), 1u);
}

}  // namespace
