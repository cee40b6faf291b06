// The launcher's view of zq6.toml: what Load reads, what Set writes, and that a failed write loses
// nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rex/cvar.h>

#include "launcher/settings.h"
#include "overlay/settings_file.h"
#include "support/in_child.h"
#include "support/own_mounts.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using std::string_literals::operator""s;
using Values = std::map<std::string, std::string>;

// The line a write puts first when the file is missing or empty; a file of blank lines only gets
// none.
const std::string kHeader = "# ZQ6 settings (written by the launcher and the in-game menu, F2)\n";

// Arguments for one Settings::Set; quoted writes the value between double quotes, as in msaa =
// "c".
struct SetCall {
  std::string key, value;
  bool quoted;
};

// One row: the file before Load (nullopt means no file at all), the Sets made in order after Load,
// and the text and values expected after them.
struct SettingsCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  std::vector<SetCall> sets;        // after Load
  std::string expected_file;
  Values expected_values;
};

class SettingsFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "app" / "zq6.toml"; }
  void Write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string Text() const { return zq6test::ReadWhole(file()); }
  // Temporary files the writer may have left beside the settings file.
  std::vector<std::string> Strays() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
      if (entry.path().filename() != "zq6.toml") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  zq6test::TempDir dir_{"zq6-settings"};
  zq6test::ScopedEnv env_{"ZQ6_PREFIX", dir_.path().string()};
};

TEST_F(SettingsFile, LoadAndSetFollowTheLineRules) {
  const std::string long_line(100000, 'z');
  // A key line splits at its first '=', and key and value are trimmed of blanks. One pair of
  // quotes is removed only when both ends have one, and only a '#' at the very start makes a
  // comment. Load keeps the last duplicate while Set rewrites the first. A new line ends an
  // unterminated last line first and uses LF even among CRLF lines.
  const SettingsCase cases[] = {
      {"blanks around and a quoted value", "   msaa =  \"on\"  \n", {}, "   msaa =  \"on\"  \n", {{"msaa", "on"}}},
      {"a quote at one end only is kept", "a = \"on\nb = on\"\n", {}, "a = \"on\nb = on\"\n",
       {{"a", "\"on"}, {"b", "on\""}}},
      {"one pair of quotes only", "a = \"\"x\"\"\n", {}, "a = \"\"x\"\"\n", {{"a", "\"x\""}}},
      {"value holding '='", "a = b=c\n", {}, "a = b=c\n", {{"a", "b=c"}}},
      {"empty key", " = v\n", {}, " = v\n", {{"", "v"}}},
      {"'#' after blanks is a key", "  # msaa = off\n", {{"msaa", "on", false}}, "  # msaa = off\nmsaa = on\n",
       {{"# msaa", "off"}, {"msaa", "on"}}},
      {"a comment is kept and never replaced", "# msaa = off\n", {{"msaa", "on", false}}, "# msaa = off\nmsaa = on\n",
       {{"msaa", "on"}}},
      {"duplicate: Load takes the second, Set replaces the first", "msaa = a\nmsaa = b\n", {{"msaa", "c", true}},
       "msaa = \"c\"\nmsaa = b\n", {{"msaa", "c"}}},
      {"CRLF lines kept, the new line without CR", "msaa = off\r\nvsync = true\r\n", {{"msaa", "on", false}},
       "msaa = on\nvsync = true\r\n", {{"msaa", "on"}, {"vsync", "true"}}},
      {"missing file: header and the line", std::nullopt, {{"fullscreen", "true", false}},
       kHeader + "fullscreen = true\n", {{"fullscreen", "true"}}},
      {"empty file: header and the line", "", {{"render_resolution", "1080p", true}},
       kHeader + "render_resolution = \"1080p\"\n", {{"render_resolution", "1080p"}}},
      {"blank lines only: no header", "\n\n", {{"fullscreen", "true", false}}, "\n\nfullscreen = true\n",
       {{"fullscreen", "true"}}},
      {"absent key appended after a last line without line feed", "a = 1", {{"b", "2", false}}, "a = 1\nb = 2\n",
       {{"a", "1"}, {"b", "2"}}},
      {"repeated Set of one key leaves a stable file", std::nullopt,
       {{"x", "1", false}, {"x", "2", false}, {"x", "2", false}, {"x", "2", false}}, kHeader + "x = 2\n",
       {{"x", "2"}}},
      {"the menu's escaped values are kept byte for byte", "kb_strum = \"\\u0041\\\"\"\nmsaa = off\n",
       {{"msaa", "on", false}}, "kb_strum = \"\\u0041\\\"\"\nmsaa = on\n",
       {{"kb_strum", "\\u0041\\\""}, {"msaa", "on"}}},
      {"NUL bytes, long lines and lines without '=' kept", "junk\0line\n"s + long_line + "\nnoequals\r\n",
       {{"k", "v", false}}, "junk\0line\n"s + long_line + "\nnoequals\r\nk = v\n", {{"k", "v"}}},
      {"a key line with NUL bytes", "k\0ey = v\0al\n"s, {}, "k\0ey = v\0al\n"s, {{"k\0ey"s, "v\0al"s}}},
  };
  for (const SettingsCase& c : cases) {
    // Each case starts with no app folder, so nothing from the case before remains.
    fs::remove_all(file().parent_path());
    if (c.file) Write(*c.file);
    Settings settings;
    settings.Load();
    EXPECT_EQ(settings.path, file().string()) << c.name;
    for (const SetCall& set : c.sets) settings.Set(set.key, set.value, set.quoted);
    EXPECT_EQ(Text(), c.expected_file) << c.name;
    EXPECT_EQ(settings.values, c.expected_values) << c.name;
  }
}

// A key the file does not name yet goes where the game reads it at its next start: at the top level,
// before the line on which the first table begins (the SDK's [log] levels, a hand-written table), never
// after the last line, where it would be a key of that table. Every other line stays byte for byte.
TEST_F(SettingsFile, ANewKeyGoesBeforeTheFirstTableAndTheGameReadsIt) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string expected;  // "@" stands for the two new lines
  };
  // The lines the two Sets below write, in order; they replace the one '@' of each expected text.
  const std::string added = "msaa = \"off\"\nfullscreen = true\n";
  // Lines counted as opening a table here are "[x]" or "[[x]]", with blanks and a trailing comment
  // allowed, or a dotted key such as log.cpu. A bracketed line inside a triple-quoted string is
  // not one. An unterminated last line always gains a line feed.
  const Case cases[] = {
      {"ends in [log] with its levels", "# mine\nplayer = \"me\"\n\n[log]\ncpu = \"warn\"\ngpu = \"info\"\n",
       "# mine\nplayer = \"me\"\n\n@[log]\ncpu = \"warn\"\ngpu = \"info\"\n"},
      {"a table with comments", "voice = \"low\"  # mine\n# levels, by hand\n[log]  # levels\n# more\ncpu = \"warn\"\n",
       "voice = \"low\"  # mine\n# levels, by hand\n@[log]  # levels\n# more\ncpu = \"warn\"\n"},
      {"two tables", "[extra]\ntheme = \"dark\"\n[log]\ncpu = \"warn\"\n",
       "@[extra]\ntheme = \"dark\"\n[log]\ncpu = \"warn\"\n"},
      {"no table", "voice = \"low\"\n", "voice = \"low\"\n@"},
      {"empty file", "", kHeader + "@"},
      {"no final line feed after a table", "[log]\ncpu = \"warn\"", "@[log]\ncpu = \"warn\"\n"},
      {"no final line feed without a table", "voice = \"low\"", "voice = \"low\"\n@"},
      {"a header with blanks and a comment", "volume = 1\n  [ log ]\t# x\ncpu = \"warn\"\n",
       "volume = 1\n@  [ log ]\t# x\ncpu = \"warn\"\n"},
      {"an array of tables", "voice = \"low\"\n[[mods]]\nname = \"a\"\n[[mods]]\nname = \"b\"\n",
       "voice = \"low\"\n@[[mods]]\nname = \"a\"\n[[mods]]\nname = \"b\"\n"},
      {"a header of two parts", "volume = 1\n[tools.paths]\nx = \"y\"\n[log]\n", "volume = 1\n@[tools.paths]\nx = \"y\"\n[log]\n"},
      {"a dotted key opens the table", "volume = 1\nlog.cpu = \"warn\"\n", "volume = 1\n@log.cpu = \"warn\"\n"},
      {"a multi-line string holding a bracketed line", "note = \"\"\"\n[not a table]\n\"\"\"\n[log]\ncpu = \"warn\"\n",
       "note = \"\"\"\n[not a table]\n\"\"\"\n@[log]\ncpu = \"warn\"\n"},
      {"carriage returns", "volume = 1\r\n[log]\r\ncpu = \"warn\"\r\n", "volume = 1\r\n@[log]\r\ncpu = \"warn\"\r\n"},
  };
  // The flag registry is shared by the whole test process, so both values are saved and restored
  // after the loop. An empty value is taken to mean the flag is not registered.
  const std::string msaa_before = rex::cvar::GetFlagByName("msaa");
  const std::string fullscreen_before = rex::cvar::GetFlagByName("fullscreen");
  ASSERT_FALSE(msaa_before.empty() || fullscreen_before.empty()) << "the game's flags are registered";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.old_text);
    Settings settings;
    settings.Load();
    settings.Set("msaa", "off", true);
    settings.Set("fullscreen", "true", false);
    std::string expected = c.expected;
    expected.replace(expected.find('@'), 1, added);
    EXPECT_EQ(Text(), expected);
    // The next start: the flags at their defaults, then the game's loader.
    rex::cvar::SetFlagByName("msaa", "auto");
    rex::cvar::SetFlagByName("fullscreen", "false");
    rex::cvar::LoadConfig(file().string());
    EXPECT_EQ(rex::cvar::GetFlagByName("msaa"), "off");
    EXPECT_EQ(rex::cvar::GetFlagByName("fullscreen"), "true");
  }
  rex::cvar::SetFlagByName("msaa", msaa_before);
  rex::cvar::SetFlagByName("fullscreen", fullscreen_before);
}

// Only the exact value true counts, after Load removes a pair of quotes, so f is true and True, 1
// and yes are false. An empty or absent key gives the default.
TEST_F(SettingsFile, GetBoolIsTrueOnlyForTrue) {
  Write("a = true\nb = True\nc = 1\nd = yes\ne =\nf = \"true\"\n");
  Settings settings;
  settings.Load();
  EXPECT_TRUE(settings.GetBool("a", false));
  EXPECT_FALSE(settings.GetBool("b", true));
  EXPECT_FALSE(settings.GetBool("c", true));
  EXPECT_FALSE(settings.GetBool("d", true));
  EXPECT_TRUE(settings.GetBool("e", true));  // empty: the default
  EXPECT_FALSE(settings.GetBool("e", false));
  EXPECT_TRUE(settings.GetBool("f", false));
  EXPECT_TRUE(settings.GetBool("absent", true));
  EXPECT_FALSE(settings.GetBool("absent", false));
}

// A CR or LF in the key or value refuses the whole Set before writing; the value here would
// otherwise add a line b = 3. The file and values stay unchanged, with an error line on stderr.
TEST_F(SettingsFile, LineBreaksAreRefused) {
  Write("a = 1\n");
  Settings settings;
  settings.Load();
  testing::internal::CaptureStderr();
  settings.Set("a", "2\nb = 3", false);
  settings.Set("c\r", "x", false);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Text(), "a = 1\n");
  EXPECT_EQ(settings.values, (Values{{"a", "1"}}));
  EXPECT_NE(errors.find("LAUNCHER: "), std::string::npos) << errors;
}

TEST_F(SettingsFile, AFolderInThePlaceOfTheFileIsLeftAsItIs) {
  // A folder with content stands at the file's path: Load reads nothing, and Set leaves the folder
  // and its content and reports the path as a folder.
  fs::create_directories(file() / "inside");
  Settings settings;
  settings.Load();
  EXPECT_TRUE(settings.values.empty());
  testing::internal::CaptureStderr();
  settings.Set("msaa", "on", false);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_TRUE(settings.values.empty());
  EXPECT_EQ(errors, "LAUNCHER: cannot save " + file().string() + ": " + file().string() +
                        " is a folder, not a regular file\n");
}

TEST_F(SettingsFile, AnUnreadableFileIsLeftAsItIs) {
  Write("msaa = off\nother = 1\n");
  zq6test::AsUnprivileged(dir_.path(), [&] {  // root reads every file
    // With mode none Load finds no values, and Set must not treat that empty view as the whole
    // file: the old text stays.
    fs::permissions(file(), fs::perms::none);
    Settings settings;
    settings.Load();
    REQUIRE(settings.values.empty());
    settings.Set("msaa", "on", false);
    // Read permission is given back so the test itself can read the file.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    REQUIRE(Text() == "msaa = off\nother = 1\n");
    REQUIRE(settings.values.empty());
    return 0;
  });
}

TEST_F(SettingsFile, ASymlinkStaysAndItsTargetIsReplacedWithItsPermissions) {
  const fs::path target = dir_.path() / "elsewhere.toml";
  std::ofstream(target) << "a = 1\n";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(file().parent_path());
  fs::create_symlink("../elsewhere.toml", file());
  Settings settings;
  settings.Load();
  settings.Set("b", "2", false);
  // Set writes through the relative link to dir_/elsewhere.toml: the link remains, and the target
  // gets the line and keeps its mode (owner read-write, group read).
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(zq6test::ReadWhole(target), "a = 1\nb = 2\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(Strays().empty());
}

TEST_F(SettingsFile, AReaderNeverSeesACutFile) {
  std::string base;
  for (int i = 0; i < 200; ++i) base += "line" + std::to_string(i) + " = " + std::string(40, 'v') + "\n";
  Write(base);
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::vector<std::string> cut;
  // A read counts as cut if it is shorter than the original, does not start with it, or lacks a
  // final line feed. The size test comes first, so back() never meets an empty text. Only this
  // thread touches cut until join.
  std::thread reader([&] {
    while (writing) {
      const std::string text = zq6test::ReadWhole(file());
      ++reads;
      if (text.size() < base.size() || text.compare(0, base.size(), base) != 0 || text.back() != '\n') {
        cut.push_back(text);
      }
    }
  });
  Settings settings;
  settings.Load();
  for (int i = 0; i < 300; ++i) settings.Set("counter", std::to_string(i), false);
  writing = false;
  reader.join();
  EXPECT_TRUE(cut.empty()) << cut.size() << " cut texts among " << reads << " reads";
  // The first Set appends the counter line and each later one replaces it, so one remains.
  EXPECT_EQ(Text(), base + "counter = 299\n");
  EXPECT_TRUE(Strays().empty());
}

TEST_F(SettingsFile, AWriteBeyondTheFileSizeLimitKeepsTheOldFile) {
  const std::string old_text = "msaa = off\nvsync = true\n";
  Write(old_text);
  // The Set runs in a child, so the file size limit never binds the test runner.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The new text is longer than the limit: the write fails part-way with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 16 bytes returns EFBIG instead of ending the child.
    const rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    Settings settings;
    settings.Load();
    settings.Set("render_resolution", "1080p", true);
    // The exit code carries the check that values lacks the new key and msaa is still off. _exit
    // skips exit handlers the child inherited from the runner.
    const bool kept = settings.values.count("render_resolution") == 0 && settings.values["msaa"] == "off";
    _exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Text(), old_text);
  EXPECT_TRUE(Strays().empty());
}

// The user's protection of the file holds (permission bits bind only an ordinary user: root passes them,
// so the cases run as one): a file they may not write is kept with its bits, `values` keeps its value and
// one line says why; a writable file in a folder closed to new files is saved where it stands.
TEST_F(SettingsFile, AFileTheUserMayNotWriteIsKeptAndOneInAClosedFolderIsSaved) {
  const std::string old_text = "# mine\nmsaa = off\n";
  Write(old_text);
  zq6test::AsUnprivileged(dir_.path(), [&] {
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // Read-only for everyone: the write fails, the text and mode stay, and msaa keeps "off".
    fs::permissions(file(), read_only);
    Settings settings;
    settings.Load();
    testing::internal::CaptureStderr();
    settings.Set("msaa", "on", false);
    const std::string errors = testing::internal::GetCapturedStderr();
    REQUIRE(errors == "LAUNCHER: cannot save " + file().string() + ": cannot write " + file().string() +
                          ": Permission denied\n");
    REQUIRE(Text() == old_text);
    REQUIRE((fs::status(file()).permissions() & fs::perms::all) == read_only);
    REQUIRE(settings.values["msaa"] == "off");

    // The file is writable again, but the folder is read and search only, so nothing new can be
    // created beside it. Set still saves in place. The folder's mode, kept in open, is restored
    // before the checks.
    fs::permissions(file(), read_only | fs::perms::owner_write);
    const fs::perms open = fs::status(file().parent_path()).permissions();
    fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    settings.Set("msaa", "on", false);
    settings.Set("render_resolution", "1080p", true);
    fs::permissions(file().parent_path(), open);
    REQUIRE(Text() == "# mine\nmsaa = on\nrender_resolution = \"1080p\"\n");
    REQUIRE(settings.values["msaa"] == "on");
    REQUIRE(Strays().empty());
    return 0;
  });
}

// A Set whose line would take the file past what the game's start reads (1 MiB) is refused: the file
// stays as it was, `values` keeps the file's value, and one line says why. A Set that replaces a line of
// the same length in a file of exactly that size still goes through.
TEST_F(SettingsFile, ASetNeverLeavesAFileTheGameRefusesAtStart) {
  std::string comments;
  // Builds exactly kZq6SettingsFileBytes: 80-byte comment lines while one more plus the key line
  // fit, then one '#' padding line reaching the limit.
  const std::string line = "# " + std::string(77, 'c') + "\n";
  const std::string keys = "msaa = \"on\"\n";
  while (comments.size() + line.size() + keys.size() <= kZq6SettingsFileBytes) comments += line;
  comments += std::string(kZq6SettingsFileBytes - comments.size() - keys.size() - 1, '#') + "\n";
  const std::string old_text = comments + keys;
  ASSERT_EQ(old_text.size(), kZq6SettingsFileBytes);
  Write(old_text);
  Settings settings;
  settings.Load();
  testing::internal::CaptureStderr();
  // render_resolution = "1080p" with its line feed is 17 + 3 + 7 + 1 = 28 bytes past the limit, so
  // the Set is refused.
  settings.Set("render_resolution", "1080p", true);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Text() == old_text) << "the file now holds " << Text().size() << " bytes";
  EXPECT_EQ(settings.values.count("render_resolution"), 0u);
  EXPECT_EQ(errors, "LAUNCHER: cannot save " + file().string() + ": " + file().string() + " would hold " +
                        std::to_string(old_text.size() + 28) + " bytes, more than the 1048576 it may have\n");
  EXPECT_TRUE(Strays().empty());

  // "on" to "no" keeps the line at 12 bytes, so the file stays at exactly the limit and the Set
  // passes: the limit itself is allowed.
  settings.Set("msaa", "no", true);
  EXPECT_TRUE(Text() == comments + "msaa = \"no\"\n") << "the file holds " << Text().size() << " bytes";
  EXPECT_EQ(settings.values["msaa"], "no");
}

// A settings file bound into a container on its own is a mount point no rename replaces: Set writes it
// where it stands.
TEST_F(SettingsFile, ASettingsFileMountedOnItsOwnIsSet) {
  std::string why;
  if (!zq6test::CanHaveOwnMounts(&why)) GTEST_SKIP() << why;
  // The empty file gives the bind mount a target.
  Write("");
  const fs::path host = dir_.path() / "host.toml";
  std::ofstream(host, std::ios::binary) << "# mine\nmsaa = on\n";
  // In a child with its own mounts, host.toml is bound over the settings file; the Set must reach
  // host.toml and leave no stray.
  zq6test::InChild([&] {
    std::string reason;
    REQUIRE(zq6test::EnterOwnMounts(&reason));
    REQUIRE(zq6test::BindFile(host.string(), file().string()));
    Settings settings;
    settings.Load();
    settings.Set("msaa", "off", false);
    REQUIRE(zq6test::ReadWhole(host) == "# mine\nmsaa = off\n");
    REQUIRE(settings.values["msaa"] == "off");
    REQUIRE(Strays().empty());
    return 0;
  });
}

}  // namespace
