// Seeded fuzz runs of the launcher's two readers of files others write, a fixed number of rounds each
// (short enough for the sanitized test command): the settings file's key lines and the install record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "launcher/install_record.h"
#include "launcher/settings.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Text made of the pieces the readers look for, in random order and number.
std::string RandomPieces(std::mt19937& random, const std::vector<std::string>& pieces, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (random() % 8 == 0) {
      text += char(random());
    } else {
      text += pieces[random() % pieces.size()];
    }
  }
  return text;
}

class ParserFuzz : public ::testing::Test {
 protected:
  fs::path App() const { return dir_.path() / "app"; }
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  zq6test::TempDir dir_{"zq6-parser-fuzz"};
  zq6test::ScopedEnv env_{"ZQ6_PREFIX", dir_.path().string()};
};

// Whatever the file holds, a key set by the launcher reads back with its value, and every key the file
// held before reads back as it was.
TEST_F(ParserFuzz, SettingsKeepEveryKeyAndTakeTheNewOne) {
  const std::vector<std::string> pieces = {"msaa", "fullscreen", " ", "\t", "=", "\"", "#", "\n", "\r", "\r\n",
                                           "true", "on", std::string(1, '\0'), "k\xc3\xa9", "[x]", "= \"v\"\n"};
  std::mt19937 random(0x5E77);
  for (int round = 0; round < 300; ++round) {
    Write(App() / "zq6.toml", RandomPieces(random, pieces, random() % 60));
    Settings before;
    before.Load();
    Settings settings;
    settings.Load();
    const std::string value = "value " + std::to_string(round);
    settings.Set("fuzz_key", value, random() % 2);
    Settings after;
    after.Load();
    std::map<std::string, std::string> expected = before.values;
    expected["fuzz_key"] = value;
    ASSERT_EQ(after.values, expected) << "round " << round << ": " << zq6test::ReadWhole(App() / "zq6.toml");
  }
}

// Whatever the record holds, each field is the scan's value of its key, cut to its length.
TEST_F(ParserFuzz, InstallRecordFieldsAreTheKeysValuesCut) {
  const std::vector<std::string> pieces = {"{", "}", "\"version\"", "\"xex_sha1\"", "\"installed\"", "\"game_dir\"",
                                           ":", " ", "\n", "\r", "\t", ",", "\"", "\\\"", "1.0.0",
                                           "0123456789abcdef0123", "2026-12-15T20:00:00+00:00", "/games/a b"};
  std::mt19937 random(0x1D57);
  Write(App() / "zq6", "#!");
  for (int round = 0; round < 300; ++round) {
    const std::string text = RandomPieces(random, pieces, random() % 40);
    Write(dir_.path() / "install.json", text);
    const InstallInfo info = ReadInstall();
    ASSERT_EQ(info.installed, !text.empty()) << "round " << round;
    EXPECT_EQ(info.version, JsonValue(text, "version"));
    EXPECT_EQ(info.xex_sha1, JsonValue(text, "xex_sha1").substr(0, 8));
    EXPECT_EQ(info.installed_time, JsonValue(text, "installed").substr(0, 16));
    EXPECT_EQ(info.game_dir, JsonValue(text, "game_dir"));
    for (const std::string* field : {&info.version, &info.game_dir}) {
      EXPECT_NE(text.find(*field), std::string::npos) << "round " << round << ": not a piece of the record";
    }
  }
}

}  // namespace
