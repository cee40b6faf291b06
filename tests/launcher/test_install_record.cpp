// The launcher's folders and the install record: the value scan, the environment rules and the
// installed test over a prefix of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "launcher/install_record.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::string_literals::operator""s;

// One JsonValue case: a label for the failure message, the text scanned, the key and the value
// expected.
struct JsonCase {
  const char* name;
  std::string text;
  const char* key;
  std::string expected;
};

// JsonValue finds the first quoted key anywhere in the text, even as another key's value or inside
// a nested object. It then takes the value after the next colon past that key, whatever lies
// between. Failing at any step gives the empty text.
TEST(JsonValue, ScansForOneValueAsTheRecordIsRead) {
  const JsonCase cases[] = {
      {"quoted", R"({"version": "1.4.2", "x": 1})", "version", "1.4.2"},
      {"colon right after the key", R"({"version":"1.4.2"})", "version", "1.4.2"},
      {"blanks before the colon", "{\"version\"   :  \"1.4.2\"}", "version", "1.4.2"},
      {"line feeds after the colon", "{\"version\":\n\n  \"1.4.2\"}", "version", "1.4.2"},
      {"tab not skipped: unquoted, quotes kept", "{\"version\":\t\"1.4.2\"}", "version", "\t\"1.4.2\""},
      {"carriage return not skipped", "{\"n\":\r\n5}", "n", "\r"},
      {"unquoted number keeps the trailing blank", R"({"n": 42 })", "n", "42 "},
      {"unquoted at a CRLF line end keeps the CR", "{\"n\": 42\r\n}", "n", "42\r"},
      {"unquoted up to a comma", R"({"n": true, "m": 1})", "n", "true"},
      {"unquoted up to the end of the text", R"({"n": 7)", "n", "7"},
      {"escaped quote ends the value", R"({"p": "a\"b"})", "p", "a\\"},
      {"doubled backslashes stay doubled", R"({"p": "C:\\games"})", "p", "C:\\\\games"},
      {"key first seen as another key's value", R"({"a": "version", "b": "x", "version": "9"})", "version", "x"},
      {"key first seen in a nested object", R"({"n": {"version": "inner"}, "version": "outer"})", "version", "inner"},
      {"only blanks and line feeds after the colon", "{\"version\":  \n ", "version", ""},
      {"no closing quote", R"({"version": "1.4)", "version", ""},
      {"opening quote last", R"({"version": ")", "version", ""},
      {"no colon after the key", R"({"version" "1"})", "version", ""},
      {"key absent", R"({"other": "1"})", "version", ""},
      {"empty text", "", "version", ""},
      {"cut in the middle of the key", R"({"vers)", "version", ""},
      {"NUL bytes are bytes", "{\"v\": \"a\0b\"}"s, "v", "a\0b"s},
      {"binary around the key", "\xff\xfe\"v\":\x01\"x\"\x80"s, "v", "\x01\"x\"\x80"s},
      {"empty quoted value", R"({"v": ""})", "v", ""},
  };
  // The label is streamed on failure so each case can be told apart. The literals with the s
  // suffix keep their NUL bytes, which building from a plain char pointer would cut off.
  for (const JsonCase& c : cases) EXPECT_EQ(JsonValue(c.text, c.key), c.expected) << c.name;
}

// Each optional is one variable: nullopt leaves it unset and an empty text sets it empty.
// data_home and expected_prefix are what DataHome and Prefix must give.
struct FolderCase {
  const char* name;
  std::optional<std::string> prefix, xdg_data_home, home;
  std::string data_home;
  std::string expected_prefix;
};

// DataHome is XDG_DATA_HOME when it is set and not empty; otherwise it is HOME followed by
// /.local/share, which gives /.local/share when HOME is empty or unset. Prefix is ZQ6_PREFIX when
// that is not empty; otherwise it is DataHome with /zq6-recomp appended by plain joining, so /x/
// gives /x//zq6-recomp.
TEST(LauncherFolders, FollowTheEnvironmentOnEveryCall) {
  const FolderCase cases[] = {
      {"prefix set", "/p", "/x", "/h", "/x", "/p"},
      {"prefix with a trailing slash is kept", "/p/", std::nullopt, "/h", "/h/.local/share", "/p/"},
      {"prefix empty counts as unset", "", "/x", "/h", "/x", "/x/zq6-recomp"},
      {"data home with a trailing slash", std::nullopt, "/x/", "/h", "/x/", "/x//zq6-recomp"},
      {"data home empty counts as unset", std::nullopt, "", "/h", "/h/.local/share", "/h/.local/share/zq6-recomp"},
      {"data home unset", std::nullopt, std::nullopt, "/h", "/h/.local/share", "/h/.local/share/zq6-recomp"},
      {"home empty", std::nullopt, std::nullopt, "", "/.local/share", "/.local/share/zq6-recomp"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "/.local/share", "/.local/share/zq6-recomp"},
  };
  for (const FolderCase& c : cases) {
    // A fresh ScopedEnv per case restores the three variables at the end of each pass, so one
    // case's settings never reach the next and the functions must read the environment on every
    // call.
    zq6test::ScopedEnv env;
    env.Set("ZQ6_PREFIX", c.prefix);
    env.Set("XDG_DATA_HOME", c.xdg_data_home);
    env.Set("HOME", c.home);
    EXPECT_EQ(DataHome(), c.data_home) << c.name;
    EXPECT_EQ(Prefix(), c.expected_prefix) << c.name;
  }
}

// The prefix is the test's own temporary folder. dir_ is declared before env_, so it exists when
// env_ points ZQ6_PREFIX at it, and SetUp makes app so that MakeProgram can write app/zq6.
class InstallRecord : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(prefix() / "app"); }
  fs::path prefix() const { return dir_.path(); }
  void WriteRecord(const std::string& text) { std::ofstream(prefix() / "install.json", std::ios::binary) << text; }
  void MakeProgram() { std::ofstream(prefix() / "app" / "zq6") << "#!/bin/sh\n"; }

  zq6test::TempDir dir_{"zq6-install-record"};
  zq6test::ScopedEnv env_{"ZQ6_PREFIX", dir_.path().string()};
};

// xex_sha1 is cut to its first 8 characters and installed to its first 16, which keeps the date
// plus hours and minutes. version and game_dir stay whole, the blank included.
TEST_F(InstallRecord, ReadsTheFourKeysAndCutsTheirTexts) {
  WriteRecord(R"({"version": "1.4.2", "xex_sha1": "0123456789abcdef0123456789abcdef01234567",
 "installed": "2026-12-14T17:05:33+00:00", "game_dir": "/games/Velmora copy"})");
  MakeProgram();
  const InstallInfo info = ReadInstall();
  EXPECT_TRUE(info.installed);
  EXPECT_EQ(info.version, "1.4.2");
  EXPECT_EQ(info.xex_sha1, "01234567");
  EXPECT_EQ(info.installed_time, "2026-12-14T17:05");
  EXPECT_EQ(info.game_dir, "/games/Velmora copy");
}

// Texts shorter than the cut, 5 and 4 characters here, come back unchanged.
TEST_F(InstallRecord, ShortTextsAreKeptWhole) {
  WriteRecord(R"({"xex_sha1": "abcde", "installed": "2026"})");
  const InstallInfo info = ReadInstall();
  EXPECT_EQ(info.xex_sha1, "abcde");
  EXPECT_EQ(info.installed_time, "2026");
}

// installed needs a non-empty record and something at app/zq6; the fields are read either way.
TEST_F(InstallRecord, InstalledNeedsARecordAndTheProgram) {
  // An empty record with the program present.
  WriteRecord("");
  MakeProgram();
  InstallInfo info = ReadInstall();
  EXPECT_FALSE(info.installed);
  EXPECT_EQ(info.version, "");

  // A record without the program: read all the same.
  fs::remove(prefix() / "app" / "zq6");
  WriteRecord(R"({"game_dir": "/g"})");
  info = ReadInstall();
  EXPECT_FALSE(info.installed);
  EXPECT_EQ(info.game_dir, "/g");

  // The program as a folder counts.
  fs::create_directory(prefix() / "app" / "zq6");
  // Any entry at app/zq6 counts, a folder too, and a record with only game_dir is enough, so no
  // version key is required.
  EXPECT_TRUE(ReadInstall().installed);
}

// Neither a missing install.json nor a folder in its place makes the read fail. Both give a record
// that is not installed, and ReadFile of a folder gives the empty text.
TEST_F(InstallRecord, MissingOrUnreadableRecordGivesAnEmptyOne) {
  MakeProgram();
  EXPECT_FALSE(ReadInstall().installed);
  fs::create_directory(prefix() / "install.json");
  EXPECT_FALSE(ReadInstall().installed);
  EXPECT_EQ(ReadFile((prefix() / "install.json").string()), "");
}

// DisplayPath returns its argument unchanged, including a byte that is not valid UTF-8 and the
// empty path.
TEST(DisplayPath, IsTheTextGiven) {
  EXPECT_EQ(DisplayPath("/a b/Bühne/\xff"), "/a b/Bühne/\xff");
  EXPECT_EQ(DisplayPath(""), "");
}

}  // namespace
