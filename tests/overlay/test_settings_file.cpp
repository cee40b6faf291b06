// The settings file as the menu's Save writes it: the fresh text against a golden text, values that both
// TOML readers (toml++, the SDK's loader, and Python's tomllib) give back exactly, a hand-written file
// whose other lines survive, files that are not TOML, and saves that fail without touching the old file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include <rex/cvar.h>

#include "os/zq6os.h"
#include "overlay/on_stack.h"
#include "overlay/settings_file.h"
#include "support/in_child.h"
#include "support/killed_at_call.h"
#include "support/own_mounts.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;

using Values = std::map<std::string, std::string>;

// The 30 flags at their defaults.
Values Defaults() {
  return {{"present_effect", "bilinear"}, {"startup_mode", "normal"}, {"swap_post_effect", "none"},
          {"render_resolution", "720p"}, {"msaa", "auto"}, {"present_mode", "mailbox"},
          {"keyboard_player", "auto"}, {"keyboard_strum", "pick"}, {"kb_green", "A"}, {"kb_red", "S"},
          {"kb_yellow", "D"}, {"kb_blue", "F"}, {"kb_orange", "G"}, {"kb_strum_up", "Up"},
          {"kb_strum_down", "Down"}, {"kb_start", "Return"}, {"kb_select", "Space"}, {"kb_whammy", "Left Shift"},
          {"present_dither", "false"}, {"fullscreen", "false"}, {"native_2x_msaa", "true"},
          {"anisotropic_override", "-1"}, {"resolution_scale", "1"}, {"render_anisotropy", "0"},
          {"window_width", "0"}, {"window_height", "0"}, {"gfx_cas_sharpness", "0"}, {"gfx_fsr_softness", "2"},
          {"controller_guitars_first", "true"}, {"show_fps", "false"}};
}

Zq6SettingsText Build(std::string_view old_text, const Values& values) {
  return Zq6BuildSettingsText(old_text, [&](const std::string& name) { return values.at(name); });
}

// A TOML value as the flag text the SDK's loader makes of it.
std::string FlagText(const toml::node& node) {
  if (auto v = node.as_boolean()) return v->get() ? "true" : "false";
  if (auto v = node.as_integer()) return std::to_string(v->get());
  if (auto v = node.as_string()) return v->get();
  return "<other>";
}

// Each top-level key's value as Python's tomllib reads it: key, a blank and the value's UTF-8 bytes in hex
// (booleans and integers as the flag registry writes them). Empty when python3 cannot run.
std::map<std::string, std::string> ReadWithTomllib(const fs::path& file) {
  const std::string script =
      "import sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "for k, v in d.items():\n"
      "    if isinstance(v, bool): v = 'true' if v else 'false'\n"
      "    elif isinstance(v, int): v = str(v)\n"
      "    elif not isinstance(v, str): v = '<' + type(v).__name__ + '>'\n"
      "    print(k, v.encode('utf-8').hex())\n";
  const std::string command = "python3 -c \"" + script + "\" '" + file.string() + "' 2>&1";
  std::map<std::string, std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[65536];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    std::string key, hex;
    in >> key >> hex;
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    out[key] = bytes;
  }
  pclose(pipe);
  return out;
}

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), std::streamsize(text.size()));
}

// Files in a folder whose names hold ".tmp-": what a failed replace might leave.
int Temporaries(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().filename().string().find(".tmp-") != std::string::npos;
  return count;
}

TEST(SettingsFile, AFreshFileHoldsTheHeaderAnd30LinesInTheMenusOrder) {
  const Zq6SettingsText built = Build("", Defaults());
  EXPECT_TRUE(built.left_out.empty());
  EXPECT_EQ(built.text,
            "# ZQ6 graphics settings (written by the in-game menu, F2)\n"
            "present_effect = \"bilinear\"\n"
            "startup_mode = \"normal\"\n"
            "swap_post_effect = \"none\"\n"
            "render_resolution = \"720p\"\n"
            "msaa = \"auto\"\n"
            "present_mode = \"mailbox\"\n"
            "keyboard_player = \"auto\"\n"
            "keyboard_strum = \"pick\"\n"
            "kb_green = \"A\"\n"
            "kb_red = \"S\"\n"
            "kb_yellow = \"D\"\n"
            "kb_blue = \"F\"\n"
            "kb_orange = \"G\"\n"
            "kb_strum_up = \"Up\"\n"
            "kb_strum_down = \"Down\"\n"
            "kb_start = \"Return\"\n"
            "kb_select = \"Space\"\n"
            "kb_whammy = \"Left Shift\"\n"
            "present_dither = false\n"
            "fullscreen = false\n"
            "native_2x_msaa = true\n"
            "anisotropic_override = -1\n"
            "resolution_scale = 1\n"
            "render_anisotropy = 0\n"
            "window_width = 0\n"
            "window_height = 0\n"
            "gfx_cas_sharpness = 0\n"
            "gfx_fsr_softness = 2\n"
            "controller_guitars_first = true\n"
            "show_fps = false\n");
  // An empty or blank old file counts as none.
  EXPECT_EQ(Build("\n  \n", Defaults()).text, built.text);
}

TEST(SettingsFile, ValuesReadBackExactlyThroughBothReaders) {
  struct Case {
    const char* key;
    std::string value;
    bool written;
  };
  const Case cases[] = {
      {"kb_green", "\\", true},
      {"kb_red", "\"", true},
      {"kb_yellow", "\"\n[log]\ncpu = \"trace\"", true},  // would add a table if written raw
      {"kb_blue", "\t", true},
      {"kb_orange", "\x7f", true},
      {"kb_strum_up", std::string("a\0b", 3), true},
      {"kb_strum_down", "\xC3\x89", true},  // É
      {"kb_start", "", true},
      {"kb_select", "\xFF\xFE", false},  // not UTF-8: left out
      {"kb_whammy", "\xED\xA0\x80", false},  // a surrogate
      {"window_width", "", true},        // an empty number is quoted
      {"window_height", "007", true},    // not a TOML integer
      {"gfx_cas_sharpness", "99999999999999999999", true},  // beyond 64 bits
      {"anisotropic_override", "-1", true},
      {"present_dither", "TRUE", true},
      {"resolution_scale", "abc", true},
  };
  Values values = Defaults();
  for (const Case& c : cases) values[c.key] = c.value;
  const Zq6SettingsText built = Build("", values);
  EXPECT_EQ(built.left_out, (std::vector<std::string>{"kb_select", "kb_whammy"}));

  const toml::table table = toml::parse(built.text);
  EXPECT_EQ(table.size(), 28u);
  for (const Case& c : cases) {
    const toml::node* node = table.get(c.key);
    ASSERT_EQ(node != nullptr, c.written) << c.key;
    if (node) {
      EXPECT_EQ(FlagText(*node), c.value) << c.key;
    }
  }
  EXPECT_EQ(table.get("log"), nullptr);
  EXPECT_EQ(FlagText(*table.get("anisotropic_override")), "-1");
  EXPECT_TRUE(table.get("anisotropic_override")->is_integer());

  zq6test::TempDir dir;
  WriteText(dir.path() / "zq6.toml", built.text);
  const auto python = ReadWithTomllib(dir.path() / "zq6.toml");
  if (python.empty()) GTEST_SKIP() << "python3 with tomllib is not available";
  EXPECT_EQ(python.size(), 28u);
  for (const Case& c : cases) {
    if (c.written) {
      EXPECT_EQ(python.at(c.key), c.value) << c.key;
    }
  }
}

TEST(SettingsFile, ASaveKeepsEveryLineTheMenuDoesNotOwn) {
  const std::string old_text =
      "# my own settings\n"
      "gpu = \"sdk\"\n"
      "audio_latency = \"safe\"   # crackles otherwise\n"
      "msaa = \"on\"\n"
      "kb_green = \"\"\"A\n"
      "B\"\"\"\n"
      "\n"
      "[log]\n"
      "cpu = \"warn\"\n"
      "[extra]\n"
      "present_mode = \"fifo\"\n";
  Values values = Defaults();
  values["msaa"] = "off";
  values["kb_green"] = "\\";
  values["present_mode"] = "immediate";
  const Zq6SettingsText built = Build(old_text, values);
  // In place: msaa and kb_green (whose second line goes); present_mode inside the first-level table the
  // SDK's loader also reads; the 27 missing keys before the first table.
  std::string expected =
      "# my own settings\n"
      "gpu = \"sdk\"\n"
      "audio_latency = \"safe\"   # crackles otherwise\n"
      "msaa = \"off\"\n"
      "kb_green = \"\\\\\"\n"
      "\n";
  const Zq6SettingsText fresh = Build("", values);
  std::istringstream lines(fresh.text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    if (line.rfind("msaa ", 0) == 0 || line.rfind("kb_green ", 0) == 0 || line.rfind("present_mode ", 0) == 0) continue;
    expected += line + "\n";
  }
  expected += "[log]\ncpu = \"warn\"\n[extra]\npresent_mode = \"immediate\"\n";
  EXPECT_EQ(built.text, expected);

  const toml::table table = toml::parse(built.text);
  EXPECT_EQ(table["gpu"].value<std::string>(), "sdk");
  EXPECT_EQ(table["audio_latency"].value<std::string>(), "safe");
  EXPECT_EQ(table["log"]["cpu"].value<std::string>(), "warn");
  for (const auto& [key, value] : values) {
    const toml::node* node = key == "present_mode" ? table["extra"].as_table()->get(key) : table.get(key);
    ASSERT_NE(node, nullptr) << key;
    EXPECT_EQ(FlagText(*node), value) << key;
  }
  zq6test::TempDir dir;
  WriteText(dir.path() / "zq6.toml", built.text);
  const auto python = ReadWithTomllib(dir.path() / "zq6.toml");
  if (python.empty()) GTEST_SKIP() << "python3 with tomllib is not available";
  EXPECT_EQ(python.at("gpu"), "sdk");
  EXPECT_EQ(python.at("kb_green"), "\\");
  EXPECT_EQ(python.at("msaa"), "off");
}

TEST(SettingsFile, FilesThatAreNotTomlAreWrittenAfresh) {
  const std::string fresh = Build("", Defaults()).text;
  const std::string cases[] = {
      "gpu = \"sdk\"\nkb_green = \"A\n",     // cut inside a string
      "gpu = \"\xFF\"\n",                     // not UTF-8
      std::string("gpu = \"s\0k\"\n", 12),  // a NUL byte
      "msaa = \"on\"\nmsaa = \"off\"\n",     // a duplicate key
  };
  for (const std::string& old_text : cases) {
    const Zq6SettingsText built = Build(old_text, Defaults());
    EXPECT_EQ(built.text, fresh) << old_text;
    EXPECT_TRUE(Zq6TomlReadable(built.text));
  }
  // A name the menu owns used for a table: the file stays readable and that key is named.
  const Zq6SettingsText table = Build("[msaa]\nx = 1\n", Defaults());
  EXPECT_EQ(table.left_out, std::vector<std::string>{"msaa"});
  EXPECT_TRUE(Zq6TomlReadable(table.text));
  EXPECT_NE(table.text.find("[msaa]\nx = 1\n"), std::string::npos);
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A dotted key of `parts` parts.
std::string DottedKey(int parts) { return Repeat("a.", parts - 1) + "a"; }

// Depth as the parser builds the document: parts of headers and keys, and each array, inline table and
// scalar value one deeper than its container, an array or inline table counting once with its key. The
// line (0: accepted) counts from 1; dots in values, strings and comments and the lines of multi-line
// strings are the reader's, not the depth's.
TEST(SettingsFile, TextNestedTooDeepIsFoundOnItsLine) {
  const struct {
    const char* name;
    std::string text;
    int line;
  } cases[] = {
      {"a key of 256 parts", DottedKey(256) + " = 1\n", 0},
      {"a key of 257 parts", "gpu = 1\n" + DottedKey(257) + " = 1\n", 2},
      {"a header of 255 parts", "[" + DottedKey(255) + "]\nx = 1\n", 0},
      {"a key one too deep under a header", "[" + DottedKey(200) + "]\n" + DottedKey(57) + " = 1\n", 2},
      {"a header of 257 parts", "[" + DottedKey(257) + "]\n", 1},
      {"an array-of-tables header of 257 parts", "[[" + DottedKey(257) + "]]\n", 1},
      {"an indented header of 256 parts", "  [" + DottedKey(256) + "]\n", 0},
      {"arrays 256 deep", "x = " + Repeat("[", 256) + Repeat("]", 256) + "\n", 0},
      {"arrays 257 deep", "x = " + Repeat("[", 257) + Repeat("]", 257) + "\n", 1},
      {"a float in 255 arrays", "x = " + Repeat("[", 255) + "1.5" + Repeat("]", 255) + "\n", 0},
      {"a float in 256 arrays", "x = " + Repeat("[", 256) + "1.5" + Repeat("]", 256) + "\n", 1},
      {"arrays over lines", "x = [\n" + Repeat("[", 256) + "\n" + Repeat("]", 257) + "\n", 2},
      {"inline tables 255 deep", "x = " + Repeat("{ a = ", 255) + "1" + Repeat(" }", 255) + "\n", 0},
      {"inline tables 256 deep", "x = " + Repeat("{ a = ", 256) + "1" + Repeat(" }", 256) + "\n", 1},
      {"inline tables under long keys", "x = { " + DottedKey(200) + " = { " + DottedKey(100) + " = 1 } }\n", 1},
      {"closed levels count no more", Repeat("x = [[1], { a = [2.5] }]\n", 200), 0},
      {"dots in strings and comments",
       "x = \"" + DottedKey(400) + "\" # " + DottedKey(400) + "\n'" + DottedKey(400) + "' = '''\n" + DottedKey(400) +
           "'''\n",
       0},
      {"an escaped quote in a string", "x = \"\\\"" + DottedKey(400) + "\"\n", 0},
      {"after a multi-line string", "x = \"\"\"\n\n\"\"\"\n" + DottedKey(257) + " = 1\n", 4},
      {"a 40,000-part key", DottedKey(40000) + " = 1\n", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Zq6TomlTooDeepLine(c.text), c.line) << c.name;
  EXPECT_FALSE(Zq6TomlReadable(DottedKey(40000) + " = 1\n"));
  EXPECT_TRUE(Zq6TomlReadable(DottedKey(128) + " = 1\n"));
}

// What the parser reads is read, and saved, whatever its nesting; what it refuses for its nesting, or
// what would nest the document deeper than the thread's stack holds, is refused before it. `parsed`: what
// toml++ itself makes of the text (tried here, but for the texts it would need a larger stack for).
TEST(SettingsFile, WhatTheParserReadsForItsNestingIsSaved) {
  enum Parsed { kReads, kRefuses, kTooDeepToTry };
  const struct {
    const char* name;
    std::string text;
    Parsed parsed;
    bool saved;
  } cases[] = {
      {"inline tables 65 deep", "x = " + Repeat("{a = ", 65) + "1" + Repeat("}", 65) + "\n", kReads, true},
      {"a float in 126 nested arrays", "x = " + Repeat("[", 126) + "1.5" + Repeat("]", 126) + "\n", kReads, true},
      {"a time in 200 nested arrays", "x = " + Repeat("[", 200) + "1979-05-27T07:32:00.999Z" + Repeat("]", 200) + "\n",
       kReads, true},
      {"a float in 255 nested arrays", "x = " + Repeat("[", 255) + "0.5" + Repeat("]", 255) + "\n", kReads, true},
      {"arrays 256 deep", "x = " + Repeat("[", 256) + Repeat("]", 256) + "\n", kReads, true},
      {"inline tables 255 deep", "x = " + Repeat("{a = ", 255) + "1" + Repeat("}", 255) + "\n", kReads, true},
      {"arrays of inline tables 127 deep", "x = " + Repeat("[{a = ", 127) + "1" + Repeat("}]", 127) + "\n", kReads,
       true},
      {"floats in a deep inline table", "x = " + Repeat("{a = 1.5, b = ", 120) + "2.5" + Repeat("}", 120) + "\n",
       kReads, true},
      {"a key of 128 parts with a float", DottedKey(128) + " = 1.5\n", kReads, true},
      {"a float in 256 nested arrays", "x = " + Repeat("[", 256) + "0.5" + Repeat("]", 256) + "\n", kRefuses, false},
      {"arrays 257 deep", "x = " + Repeat("[", 257) + Repeat("]", 257) + "\n", kRefuses, false},
      {"inline tables 256 deep", "x = " + Repeat("{a = ", 256) + "1" + Repeat("}", 256) + "\n", kRefuses, false},
      {"arrays of inline tables 128 deep", "x = " + Repeat("[{a = ", 128) + "1" + Repeat("}]", 128) + "\n", kRefuses,
       false},
      {"inline tables 255 deep under keys of 127 parts",
       "x = " + Repeat("{ " + DottedKey(127) + " = ", 255) + "1" + Repeat(" }", 255) + "\n", kTooDeepToTry, false},
      {"a 40,000-part key", DottedKey(40000) + " = 1\n", kTooDeepToTry, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parsed != kTooDeepToTry) {
      bool reads = true;
      try {
        static_cast<void>(toml::parse(c.text));
      } catch (const toml::parse_error&) {
        reads = false;
      }
      EXPECT_EQ(reads, c.parsed == kReads);
    }
    EXPECT_EQ(Zq6TomlTooDeepLine(c.text) == 0, c.saved);
    EXPECT_EQ(Zq6TomlReadable(c.text), c.saved);
    const Zq6SettingsText built = Build(c.text, Defaults());
    EXPECT_EQ(built.refused.empty(), c.saved);
    if (c.saved) {
      EXPECT_NE(built.text.find(c.text), std::string::npos) << "the old text is kept";
    }
  }
}

class SettingsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : Defaults()) before_[name] = rex::cvar::GetFlagByName(name);
  }
  void TearDown() override {
    for (const auto& [name, value] : before_) rex::cvar::SetFlagByName(name, value);
  }
  Values before_;
  zq6test::TempDir dir_;
};

TEST_F(SettingsSave, SaveWritesTheRegistrysValuesAndTheLoaderReadsThemBack) {
  const fs::path file = dir_.path() / "zq6.toml";
  WriteText(file, "# hand-written\ngpu = \"sdk\"\n");
  ASSERT_TRUE(rex::cvar::SetFlagByName("kb_green", "\\"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("msaa", "off"));
  const Zq6SaveResult result = Zq6SaveSettings(file);
  ASSERT_TRUE(result.ok) << result.reason;
  const std::string text = zq6test::ReadWhole(file);
  EXPECT_EQ(text.rfind("# hand-written\ngpu = \"sdk\"\n", 0), 0u) << text;
  EXPECT_EQ(Temporaries(dir_.path()), 0);

  rex::cvar::SetFlagByName("kb_green", "A");
  rex::cvar::SetFlagByName("msaa", "auto");
  rex::cvar::LoadConfig(file.string());
  EXPECT_EQ(rex::cvar::GetFlagByName("kb_green"), "\\");
  EXPECT_EQ(rex::cvar::GetFlagByName("msaa"), "off");
}

// Menu keys however the file spells them: Save gives every definition the SDK's loader reads the saved
// value where it stands, keeps the rest of its line, and the next start reads what the footer said was
// saved. In `expected`, "@" stands for the menu's lines of the keys the file did not hold.
TEST_F(SettingsSave, EveryDefinitionOfAMenuKeyTakesTheSavedValueWhereItStands) {
  struct Case {
    const char* name;
    std::string old_text;
    std::vector<std::string> held;  // the menu keys the loader reads from the old file
    std::string expected;
  };
  const Case cases[] = {
      {"inline table", "x = { msaa = \"on\", b = 1 }\n", {"msaa"}, "@x = { msaa = \"off\", b = 1 }\n"},
      {"dotted key with a comment", "zq6.present_mode = \"fifo\"   # fast\n", {"present_mode"},
       "@zq6.present_mode = \"immediate\"   # fast\n"},
      {"own line with a comment", "msaa = \"on\"  # mine\n", {"msaa"}, "msaa = \"off\"  # mine\n@"},
      {"top level and inline table", "msaa = \"on\"\nx = { msaa = \"2x\" }\n", {"msaa"},
       "msaa = \"off\"\n@x = { msaa = \"off\" }\n"},
      {"table and dotted key in it", "[extra]\nzq6.msaa = \"on\"\npresent_mode = \"fifo\" # mine\n", {"present_mode"},
       "@[extra]\nzq6.msaa = \"on\"\npresent_mode = \"immediate\" # mine\n"},  // extra.zq6.msaa is no flag
      {"multi-line string in a dotted key", "a.kb_green = \"\"\"A\nB\"\"\"  # two lines\n", {"kb_green"},
       "@a.kb_green = \"\\\\\"  # two lines\n"},
      {"wide text before it", "x = { name = \"\xC3\xA9\xC3\xA9\", msaa = \"on\" }\n", {"msaa"},
       "@x = { name = \"\xC3\xA9\xC3\xA9\", msaa = \"off\" }\n"},
      {"carriage returns", "msaa = \"on\" # c\r\ngpu = \"sdk\"\r\n", {"msaa"}, "msaa = \"off\" # c\r\ngpu = \"sdk\"\r\n@"},
      {"no final line feed", "msaa = \"on\"", {"msaa"}, "msaa = \"off\"\n@"},
  };
  ASSERT_TRUE(rex::cvar::SetFlagByName("msaa", "off"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("present_mode", "immediate"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("kb_green", "\\"));
  Values saved;
  for (const auto& [name, value] : Defaults()) saved[name] = rex::cvar::GetFlagByName(name);
  const std::string fresh = Zq6BuildSettingsText("", [](const std::string& name) { return rex::cvar::GetFlagByName(name); }).text;

  const fs::path file = dir_.path() / "zq6.toml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string others;  // the fresh file's lines of the keys the old file did not hold
    std::istringstream lines(fresh);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      const std::string key = line.substr(0, line.find(' '));
      if (std::find(c.held.begin(), c.held.end(), key) == c.held.end()) others += line + "\n";
    }
    std::string expected = c.expected;
    expected.replace(expected.find('@'), 1, others);

    WriteText(file, c.old_text);
    const Zq6SaveResult result = Zq6SaveSettings(file);
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_TRUE(result.left_out.empty());
    EXPECT_EQ(zq6test::ReadWhole(file), expected);

    // The next start: flags elsewhere, then the loader.
    rex::cvar::SetFlagByName("msaa", "auto");
    rex::cvar::SetFlagByName("present_mode", "mailbox");
    rex::cvar::SetFlagByName("kb_green", "A");
    rex::cvar::LoadConfig(file.string());
    for (const auto& [name, value] : saved) EXPECT_EQ(rex::cvar::GetFlagByName(name), value) << name;
  }
}

// toml++ recurses once per key part and nested value: a file too deep for the thread's stack (a 40,000-
// part key is 80 KB) is refused before it reaches the parser, with its line, and stays byte for byte; the
// deepest accepted ones are saved on the same stack. In a child: on a stack overflow the process dies.
TEST_F(SettingsSave, AFileNestedTooDeepIsKeptAndTheSaveSaysWhy) {
  const std::string long_key = DottedKey(40000);
  const struct {
    const char* name;
    std::string text;
    int line;  // 0: saved
  } cases[] = {
      {"a 40,000-part key", long_key + " = 1\n", 1},
      {"a 40,000-part key in a table", "gpu = \"sdk\"\n[t]\n" + long_key + " = 1\n", 3},
      {"a 40,000-part header", "# mine\n[" + long_key + "]\n", 2},
      {"inline tables 255 deep under keys of 127 parts",
       "x = " + Repeat("{ " + DottedKey(127) + " = ", 255) + "1" + Repeat(" }", 255) + "\n", 1},
      {"arrays 257 deep", "x = " + Repeat("[", 257) + Repeat("]", 257) + "\n", 1},
      {"a key of 256 parts", DottedKey(256) + " = 1\n", 0},
      {"arrays 256 deep", "x = " + Repeat("[", 256) + Repeat("]", 256) + "\n", 0},
      {"a float in 255 arrays", "x = " + Repeat("[", 255) + "1.5" + Repeat("]", 255) + "\n", 0},
      {"inline tables 255 deep", "x = " + Repeat("{ a = ", 255) + "1" + Repeat(" }", 255) + "\n", 0},
  };
  const fs::path file = dir_.path() / "zq6.toml";
  zq6test::InChild([&] {
    for (const auto& c : cases) {
      std::fprintf(stderr, "case: %s\n", c.name);
      WriteText(file, c.text);
      Zq6SaveResult result;
      REQUIRE(zq6test::OnThreadWithStack(zq6test::kSmallStack, [&] {
                result = Zq6SaveSettings(file);
                return 0;
              }) == 0);
      const std::string now = zq6test::ReadWhole(file);
      if (c.line) {
        REQUIRE(!result.ok);
        REQUIRE(result.reason.find("line " + std::to_string(c.line) + " ") != std::string::npos);
        REQUIRE(now == c.text);
      } else {
        REQUIRE(result.ok);
        REQUIRE(now.find(c.text) != std::string::npos);  // kept, the menu's keys added
        REQUIRE(now.find("msaa = ") != std::string::npos);
      }
      REQUIRE(Temporaries(dir_.path()) == 0);
    }
    return 0;
  });
}

// The user's protection of the file holds (permission bits bind only an ordinary user: root passes them,
// so the cases run as one): a file they may not write is kept with its bits and the Save says why; a
// writable file in a folder closed to new files is saved where it stands.
TEST_F(SettingsSave, AFileTheUserMayNotWriteIsKeptAndOneInAClosedFolderIsSaved) {
  const fs::path file = dir_.path() / "zq6.toml";
  const std::string old_text = "# mine\nmsaa = \"on\"\n";
  WriteText(file, old_text);
  ASSERT_TRUE(rex::cvar::SetFlagByName("msaa", "off"));
  zq6test::AsUnprivileged(dir_.path(), [&] {
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(file, read_only);
    Zq6SaveResult result = Zq6SaveSettings(file);
    REQUIRE(!result.ok);
    REQUIRE(result.reason == "cannot write " + file.string() + ": Permission denied");
    REQUIRE(zq6test::ReadWhole(file) == old_text);
    REQUIRE((fs::status(file).permissions() & fs::perms::all) == read_only);

    fs::permissions(file, read_only | fs::perms::owner_write);
    const fs::perms open = fs::status(dir_.path()).permissions();
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    result = Zq6SaveSettings(file);
    fs::permissions(dir_.path(), open);
    REQUIRE(result.ok);
    const std::string saved = zq6test::ReadWhole(file);
    REQUIRE(saved.rfind("# mine\nmsaa = \"off\"\n", 0) == 0);
    REQUIRE(saved.find("present_mode = ") != std::string::npos);
    REQUIRE(Temporaries(dir_.path()) == 0);
    return 0;
  });
}

// A Save in place (the folder takes no new file) killed at any one of its system calls: the file that is
// left, read as the next start reads it, still gives the user's own settings. The old file is as large as
// a settings file may be and holds every menu key at a value longer than the saved one, so the new text
// is shorter and the old file's end would follow it, had the file been cut only after the new text was
// written. The user's lines end the file, in a table, where that end lies. Run as an ordinary user: root
// passes the folder's permissions.
TEST_F(SettingsSave, ASaveInPlaceKilledAtAnySystemCallLeavesAFileTheLoaderReads) {
  const fs::path file = dir_.path() / "zq6.toml";
  const Values user = {{"metadata_root", "/srv/mine"}, {"rexcrt_heap_size_mb", "96"}, {"audio_maxqframes", "12"},
                       {"monitor", "1"}};
  Values user_before;
  for (const auto& [name, value] : user) user_before[name] = rex::cvar::GetFlagByName(name);

  std::string head = "# mine\nmetadata_root = \"/srv/mine\"\nrexcrt_heap_size_mb = 96\n";
  for (const auto& [name, value] : Defaults()) head += name + " = \"" + std::string(120, 'v') + "\"\n";
  std::string tail = "[extra]\n";
  for (int i = 0; i < 200; ++i) tail += "mine_" + std::to_string(1000 + i) + " = \"a line of my own\"\n";
  tail += "audio_maxqframes = 12\nmonitor = 1\n";
  std::string filler;
  const std::string comment = "# " + std::string(60, '-') + "\n";
  while (head.size() + filler.size() + 2 * comment.size() + tail.size() <= size_t(kZq6SettingsFileBytes)) {
    filler += comment;
  }
  filler += "#" + std::string(size_t(kZq6SettingsFileBytes) - head.size() - filler.size() - tail.size() - 2, '-') + "\n";
  const std::string old_text = head + filler + tail;
  ASSERT_EQ(old_text.size(), size_t(kZq6SettingsFileBytes));
  const std::string saved_text =
      Zq6BuildSettingsText(old_text, [](const std::string& name) { return rex::cvar::GetFlagByName(name); }).text;
  ASSERT_LT(saved_text.size() + 3000, old_text.size());

  // As root, the folder and the file go to an ordinary user, the one the saving child becomes.
  const bool root = geteuid() == 0;
  if (root) {
    if (const fs::path closed = zq6test::ClosedAncestor(dir_.path()); !closed.empty()) {
      GTEST_SKIP() << closed.string() << " is closed to other users";
    }
  }
  WriteText(file, old_text);
  if (root) {
    ASSERT_EQ(lchown(dir_.path().c_str(), zq6test::kUnprivilegedId, zq6test::kUnprivilegedId), 0);
    ASSERT_EQ(lchown(file.c_str(), zq6test::kUnprivilegedId, zq6test::kUnprivilegedId), 0);
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const fs::perms open = fs::status(dir_.path()).permissions();
  const fs::perms closed = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_.path(), closed);

  Values menu;  // what the Save writes: the loader below changes them in this process
  for (const auto& [name, value] : Defaults()) menu[name] = rex::cvar::GetFlagByName(name);
  std::set<std::string> read_well;  // the files already found readable
  bool ended = false;
  for (int call = 1; call < 10000 && !ended && !HasFailure(); ++call) {
    SCOPED_TRACE("killed at system call " + std::to_string(call));
    WriteText(file, old_text);  // in place: the folder is closed to the test as well, unless root
    for (const auto& [name, value] : menu) rex::cvar::SetFlagByName(name, value);
    int code = -1;
    const zq6test::CallEnding ending = zq6test::RunKilledAtCall(
        call, [] { return zq6test::DropToUnprivilegedUser() ? 0 : 1; },
        [&] {
          const Zq6SaveResult result = Zq6SaveSettings(file);
          if (!result.ok) std::fprintf(stderr, "save: %s\n", result.reason.c_str());
          return result.ok ? 0 : 1;
        },
        &code);
    if (ending == zq6test::CallEnding::kUntraceable) {
      fs::permissions(dir_.path(), open);
      GTEST_SKIP() << "no child process can be traced here";
    }
    ended = ending == zq6test::CallEnding::kEnded;
    if (ended) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(zq6test::ReadWhole(file), saved_text);
    }
    // The next start: the file is opened with the size bound of the settings file, then loaded.
    const std::string left = zq6test::ReadWhole(file);
    if (read_well.count(left)) continue;
    const int fd = zq6os::OpenForReading(file.string(), nullptr, kZq6SettingsFileBytes);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    for (const auto& [name, value] : user) rex::cvar::SetFlagByName(name, name == "metadata_root" ? "-" : "0");
    rex::cvar::LoadConfig(file.string());
    for (const auto& [name, value] : user) EXPECT_EQ(rex::cvar::GetFlagByName(name), value) << name;
    if (!HasFailure()) read_well.insert(left);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(Temporaries(dir_.path()), 0);
  fs::permissions(dir_.path(), open);
  for (const auto& [name, value] : user_before) rex::cvar::SetFlagByName(name, value);
}

TEST_F(SettingsSave, AFolderOfThatNameStaysAndNothingIsLeftBehind) {
  const fs::path folder = dir_.path() / "zq6.toml";
  fs::create_directory(folder);
  WriteText(folder / "inside", "x");
  const Zq6SaveResult result = Zq6SaveSettings(folder);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.reason.empty());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(zq6test::ReadWhole(folder / "inside"), "x");
  EXPECT_EQ(Temporaries(dir_.path()), 0);
}

// In a child: a Save under a file-size limit below the text's size; 0 when it failed and left the old
// file whole with no temporary file beside it.
int SaveUnderFileSizeLimit(const fs::path& file) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{256, 256};
  setrlimit(RLIMIT_FSIZE, &limit);
  const Zq6SaveResult result = Zq6SaveSettings(file);
  if (result.ok || result.reason.empty()) return 1;
  if (zq6test::ReadWhole(file) != "gpu = \"sdk\"\n") return 2;
  return Temporaries(file.parent_path()) == 0 ? 0 : 3;
}

TEST_F(SettingsSave, AWriteCutShortLeavesTheOldFileAsItWas) {
  const fs::path file = dir_.path() / "zq6.toml";
  WriteText(file, "gpu = \"sdk\"\n");
  EXPECT_EXIT(std::exit(SaveUnderFileSizeLimit(file)), testing::ExitedWithCode(0), "");
}

// A file the user filled with their own comments to `size` bytes, holding none of the menu's keys.
std::string CommentsOfSize(size_t size) {
  std::string text;
  const std::string line = "# " + std::string(77, 'c') + "\n";
  while (text.size() + line.size() < size) text += line;
  text += std::string(size - text.size() - 1, '#') + "\n";
  return text;
}

// Save adds the menu's missing lines (some 700 bytes) to what the file holds: where that fits below the
// bound the next start reads, it is saved; where it does not, the Save is refused with the reason and the
// file kept. Either way the next start reads the file.
TEST_F(SettingsSave, ASaveNeverLeavesAFileTheNextStartRefuses) {
  struct Case {
    const char* name;
    size_t old_size;
    bool saved;
  };
  const Case cases[] = {{"room for the menu's lines", kZq6SettingsFileBytes - 4096, true},
                        {"no room for them", kZq6SettingsFileBytes - 100, false},
                        {"as large as may be", kZq6SettingsFileBytes, false}};
  const fs::path file = dir_.path() / "zq6.toml";
  for (const Case& c : cases) {
    const std::string old_text = CommentsOfSize(c.old_size);
    WriteText(file, old_text);
    const Zq6SaveResult result = Zq6SaveSettings(file);
    EXPECT_EQ(result.ok, c.saved) << c.name << ": " << result.reason;
    const std::string text = zq6test::ReadWhole(file);
    std::string why;
    const int fd = zq6os::OpenForReading(file.string(), &why, kZq6SettingsFileBytes);
    EXPECT_GE(fd, 0) << c.name << ": the next start refuses the file: " << why;
    if (fd >= 0) close(fd);
    if (c.saved) {
      EXPECT_EQ(text.rfind(old_text, 0), 0u) << c.name;
      EXPECT_NE(text.find("\nshow_fps = "), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(text == old_text) << c.name << ": the file now holds " << text.size() << " bytes";
      EXPECT_TRUE(result.reason.starts_with(file.string() + " would hold ") &&
                  result.reason.ends_with(" bytes, more than the 1048576 it may have"))
          << c.name << ": " << result.reason;
    }
    EXPECT_EQ(Temporaries(dir_.path()), 0) << c.name;
  }
}

// A settings file bound into a container on its own (`-v ./zq6.toml:/app/zq6.toml`) is a mount point no
// rename replaces: Save writes it where it stands, and the file behind the mount gets the settings.
TEST_F(SettingsSave, ASettingsFileMountedOnItsOwnIsSaved) {
  std::string why;
  if (!zq6test::CanHaveOwnMounts(&why)) GTEST_SKIP() << why;
  const fs::path host = dir_.path() / "host.toml";
  const fs::path file = dir_.path() / "zq6.toml";
  WriteText(host, "# mine\nmsaa = \"on\"\n");
  WriteText(file, "");
  ASSERT_TRUE(rex::cvar::SetFlagByName("msaa", "off"));
  zq6test::InChild([&] {
    std::string reason;
    REQUIRE(zq6test::EnterOwnMounts(&reason));
    REQUIRE(zq6test::BindFile(host.string(), file.string()));
    const Zq6SaveResult result = Zq6SaveSettings(file);
    if (!result.ok) std::fprintf(stderr, "%s\n", result.reason.c_str());
    REQUIRE(result.ok);
    const std::string saved = zq6test::ReadWhole(host);
    REQUIRE(saved.rfind("# mine\nmsaa = \"off\"\n", 0) == 0);
    REQUIRE(saved.find("\nshow_fps = ") != std::string::npos);
    REQUIRE(Temporaries(dir_.path()) == 0);
    return 0;
  });
}

}  // namespace
