// Problem reports: the text helpers from tables, the log windows, home masking, and whole reports
// written in a working directory of the test's own (screenshot lines, a "logs" that is a file, a write
// cut by a file-size limit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <rex/cvar.h>

#include "overlay/png_writer.h"
#include "overlay/problem_report.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pr = problem_report;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Binary mode keeps "\r\n" as written, and the temporary stream closes at the end of the
// statement, so the whole text is on disk before the next line reads it.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string NumberedLines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Lines splits only on '\n': a final newline adds no empty line, a '\r' before it stays, "\n\n"
// gives two empty lines, and an embedded NUL does not end the text. Tail joins the last n lines
// with a newline after each; an n above the count gives them all and 0 gives nothing.
TEST(ReportText, LinesAndTails) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{"", {}},
                        {"a", {"a"}},
                        {"a\n", {"a"}},
                        {"a\nb", {"a", "b"}},
                        {"a\r\nb\r\n", {"a\r", "b\r"}},
                        {"\n\n", {"", ""}},
                        {std::string("x\0y\n", 4), {std::string("x\0y", 3)}}};
  for (const Case& c : cases) EXPECT_EQ(pr::Lines(c.text), c.lines) << c.text;
  const std::vector<std::string> lines = {"a", "b", "c"};
  EXPECT_EQ(pr::Tail(lines, 2), "b\nc\n");
  EXPECT_EQ(pr::Tail(lines, 5), "a\nb\nc\n");
  EXPECT_EQ(pr::Tail(lines, 0), "");
  EXPECT_EQ(pr::Section("Audio"), "\n===== Audio =====\n");
}

TEST(ReportText, TheSessionLogWindow) {
  zq6test::TempDir dir("zq6-report");
  struct Case {
    int lines;
    std::string expected;
  };
  std::string lines_1_to_70 = NumberedLines(70);
  std::string tail_371;
  for (int i = 72; i <= 371; ++i) tail_371 += "line " + std::to_string(i) + "\n";
  const Case cases[] = {{50, "file: zq6_x.log, 50 lines\n" + NumberedLines(50)},
                        {370, "file: zq6_x.log, 370 lines\n" + NumberedLines(370)},
                        {371, "file: zq6_x.log, 371 lines\n" + lines_1_to_70 + "[...]\n" + tail_371},
                        {0, "file: zq6_x.log, 0 lines\n"}};
  for (const Case& c : cases) {
    // Each case rewrites the same file, so the window reads only that case's lines.
    WriteText(dir.path() / "zq6_x.log", NumberedLines(c.lines));
    EXPECT_EQ(pr::CurrentLogText("zq6_x.log", pr::ReadLogWindow((dir.path() / "zq6_x.log").string(), 70, 300)),
              c.expected)
        << c.lines;
  }
  // A last line without a newline counts; CRLF stays.
  WriteText(dir.path() / "zq6_x.log", "one\r\ntwo");
  const pr::LogWindow window = pr::ReadLogWindow((dir.path() / "zq6_x.log").string(), 70, 300);
  EXPECT_EQ(window.lines, 2u);
  EXPECT_THAT(window.head, ElementsAre("one\r", "two"));
  // A path that cannot be opened shows through opened being false, not as an empty log.
  EXPECT_FALSE(pr::ReadLogWindow((dir.path() / "missing").string(), 70, 300).opened);
}

// A log with a line far longer than a report should hold: counted through, the line kept bounded.
TEST(ReportText, AHugeSparseLogIsReadWithBoundedLines) {
  zq6test::TempDir dir("zq6-report");
  const fs::path path = dir.path() / "zq6_big.log";
  WriteText(path, "first\n");
  // The zero padding follows "first\n", so the middle line runs about 64 MiB until the append
  // below ends it.
  fs::resize_file(path, 64ull << 20);  // 64 MiB of zero bytes without a line break
  std::ofstream(path, std::ios::binary | std::ios::app) << "\nlast\n";
  const pr::LogWindow window = pr::ReadLogWindow(path.string(), 70, 300);
  // All three lines are counted even though the middle one is cut to kMaxKeptLine characters in
  // head.
  EXPECT_EQ(window.lines, 3u);
  ASSERT_EQ(window.head.size(), 3u);
  EXPECT_EQ(window.head[0], "first");
  EXPECT_EQ(window.head[1].size(), pr::kMaxKeptLine);
  EXPECT_EQ(window.head[2], "last");
}

TEST(ReportText, SessionLogsNewestFirst) {
  zq6test::TempDir dir("zq6-report");
  // One clock reading is the base for all three times, so their order does not depend on how long
  // the writes take.
  const auto now = fs::file_time_type::clock::now();
  WriteText(dir.path() / "zq6_old.log", "o");
  WriteText(dir.path() / "zq6_new.log", "n");
  WriteText(dir.path() / "zq6_mid.log", "m");
  WriteText(dir.path() / "other.log", "x");
  fs::create_directory(dir.path() / "zq6_folder");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "zq6_dangling");
  fs::create_symlink(dir.path() / "zq6_mid.log", dir.path() / "zq6_link.log");
  // The times are set after all writes because each write moves its file's time to now; the files
  // were created in an order unlike their times.
  fs::last_write_time(dir.path() / "zq6_old.log", now - std::chrono::hours(3));
  fs::last_write_time(dir.path() / "zq6_mid.log", now - std::chrono::hours(2));
  fs::last_write_time(dir.path() / "zq6_new.log", now - std::chrono::hours(1));
  std::vector<std::string> names;
  for (const std::string& path : pr::LogFiles(dir.path().string())) names.push_back(fs::path(path).filename());
  // Of the seven entries only the three regular zq6_ logs and the link to one of them are listed;
  // other.log, the folder and the dangling link are left out.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "zq6_new.log");
  EXPECT_EQ(names[3], "zq6_old.log");  // the link and its target share the middle
  // A folder that does not exist gives an empty list.
  EXPECT_TRUE(pr::LogFiles((dir.path() / "missing").string()).empty());
}

TEST(ReportText, HomeMasking) {
  struct Case {
    std::string text, home, expected;
  };
  // Home becomes "~" wherever it occurs. An empty home or "/" changes nothing. A Windows home
  // matches with either separator. "." and "*" in home match as plain characters. The match need
  // not end at a separator, so "/home/abab" becomes "~ab".
  const Case cases[] = {{"/home/ab/x.log and /home/ab", "/home/ab", "~/x.log and ~"},
                        {"/home/ab/x.log", "", "/home/ab/x.log"},
                        {"/home/ab/x.log", "/", "/home/ab/x.log"},
                        {"C:\\Users\\ab\\x and C:/Users/ab/y", "C:\\Users\\ab", "~\\x and ~/y"},
                        {"/home/a.b*/z", "/home/a.b*", "~/z"},
                        {"/home/abab", "/home/ab", "~ab"}};
  for (const Case& c : cases) EXPECT_EQ(pr::MaskHome(c.text, c.home), c.expected) << c.text;
}

// ---- whole reports ----

bool g_hook_result = false;
// Serves as the report's screenshot function. With g_hook_result false it fails at once; otherwise
// it writes a 2x2 PNG from 12 bytes, three per pixel.
bool Hook(const std::string& path) {
  if (!g_hook_result) return false;
  const uint8_t rgb[3 * 4] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  return Zq6WritePngRgb(path, 2, 2, rgb);
}

// Each test runs with its working folder at <temp>/prefix/app, HOME at <temp>/home/ab, an empty
// logs folder and no screenshot function. The report's relative "logs/report-..." paths and its
// home masking therefore all stay inside the temporary folder.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::create_directories(app());
    fs::current_path(app());
    env_.Set("HOME", home().string());
    fs::create_directories(app() / "logs");
    // Cleared in SetUp as well as TearDown, so a hook left by any earlier test cannot take a
    // picture here.
    Zq6SetScreenshotFn(nullptr);
  }
  void TearDown() override {
    // The old working folder is restored before dir_ is removed, so later tests do not run inside
    // a deleted folder.
    fs::current_path(previous_);
    Zq6SetScreenshotFn(nullptr);
  }
  fs::path app() const { return dir_.path() / "prefix" / "app"; }
  fs::path home() const { return dir_.path() / "home" / "ab"; }

  // Passes the caller's error string when one is given, else a local one, and returns the archive
  // path.
  std::string Write(bool with_screenshot, bool* taken, std::string* error = nullptr) {
    std::string ignored;
    return Zq6WriteProblemReport(error ? *error : ignored, with_screenshot, taken);
  }
  // The text file lies beside the archive with the same stem and a .txt extension.
  static std::string TextOf(const std::string& archive) {
    fs::path text = archive;
    text.replace_extension(".txt");
    return zq6test::ReadWhole(text);
  }

  zq6test::TempDir dir_{"zq6-report"};
  zq6test::ScopedEnv env_;
  fs::path previous_;
};

TEST_F(Report, TheTextInItsOrderWithTheLogsAndTheHomeFolderMasked) {
  // install.json sits one folder above the working folder, and its contents are expected under
  // Install.
  WriteText(dir_.path() / "prefix" / "install.json", "{\"version\": \"1.4.1\"}");
  WriteText(app() / "logs" / "perf.log", NumberedLines(50));
  WriteText(app() / "logs" / "zq6_1.log", "old session\n");
  WriteText(app() / "logs" / "zq6_2.log", "opened " + home().string() + "/game/default.xex\n");
  // zq6_1.log is made an hour older, so zq6_2.log counts as this session and zq6_1.log as the
  // previous one.
  fs::last_write_time(app() / "logs" / "zq6_1.log", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // taken starts true, so the check below shows the writer sets it false when no screenshot is
  // asked for.
  bool taken = true;
  const std::string archive = Write(false, &taken);
  EXPECT_FALSE(taken);
  ASSERT_THAT(archive, StartsWith((app() / "logs" / "report-").string()));
  ASSERT_THAT(archive, testing::EndsWith(".zip"));
  const std::string text = TextOf(archive);
  EXPECT_THAT(text, StartsWith("Velmora problem report\nCreated: "));
  const char* in_order[] = {"Screenshot: not requested\n",
                            "Attach the .zip (it holds this file and the screenshot) to a GitHub issue",
                            "\n===== Install =====\n{\"version\": \"1.4.1\"}\n",
                            "\n===== System =====\n",
                            "\n===== Settings in use =====\npresent_effect = ",
                            "\ncontroller_guitars_first = ",
                            "\n===== Controllers =====\n",
                            "keyboard: ",
                            "\n===== Audio =====\n",
                            "\n===== Frame rate of the game right now =====\nfps ",
                            "\n===== Slowdown log (logs/perf.log, last 40 lines) =====\nline 11\n",
                            "line 50\n",
                            "\n===== This session's log (first 70 lines, then the last 300) =====\nfile: zq6_2.log, 1 lines\n"
                            "opened ~/game/default.xex\n",
                            "\n===== Previous session's log (last 200 lines; useful after a crash) =====\nfile: zq6_1.log\n"
                            "old session\n"};
  size_t at = 0;
  // Each piece is searched from one past the start of the last match, so every piece must begin
  // after the previous one.
  for (const char* piece : in_order) {
    const size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n---\n" << text;
    at = found + 1;
  }
  EXPECT_THAT(text, Not(HasSubstr("line 10\n")));
  // The home path appears nowhere; the session log's copy of it became "~".
  EXPECT_THAT(text, Not(HasSubstr(home().string())));
  EXPECT_THAT(text, HasSubstr("fps 0, frame 0 ms, 1% low 0, worst of the last 5 s 0 ms\n"));
  // The archive holds the text file under its bare name only.
  const std::string zip = zq6test::ReadWhole(archive);
  // A zip stores entry names as plain bytes, so searching the raw archive finds the bare name and
  // shows that no logs/ prefix was stored.
  EXPECT_THAT(zip, HasSubstr(fs::path(archive).stem().string() + ".txt"));
  EXPECT_THAT(zip, Not(HasSubstr("logs/" + fs::path(archive).stem().string())));
}

// The settings section lists its 21 flags in the report's own order, each with its current text.
TEST_F(Report, TheSettingsSectionListsItsFlagsInOrderWithTheirValues) {
  const char* const flags[] = {"present_effect", "present_dither", "gfx_fsr_softness", "gfx_cas_sharpness",
                               "anisotropic_override", "resolution_scale", "native_2x_msaa", "swap_post_effect",
                               "fullscreen", "window_width", "window_height", "vsync", "audio_latency",
                               "audio_maxqframes", "audio_output", "input_reader", "startup_mode",
                               "keyboard_player", "keyboard_strum", "show_fps", "controller_guitars_first"};
  std::string expected;
  // The expected text is built from the live values, so it holds whatever the flags are set to.
  for (const char* flag : flags) expected += std::string(flag) + " = " + rex::cvar::GetFlagByName(flag) + "\n";
  ASSERT_NE(rex::cvar::GetFlagByName("audio_maxqframes"), "");  // the SDK's flags are registered here
  const std::string text = TextOf(Write(false, nullptr));
  const std::string head = "\n===== Settings in use =====\n";
  const size_t begin = text.find(head);
  ASSERT_NE(begin, std::string::npos) << text;
  const size_t end = text.find("\n===== Controllers", begin);
  ASSERT_NE(end, std::string::npos) << text;
  // The body between the header and the next section must be exactly these lines, in this order.
  EXPECT_EQ(text.substr(begin + head.size(), end - begin - head.size()), expected);
}

TEST_F(Report, WithoutInstallRecordOrLogs) {
  // With no install.json and an empty logs folder, each section still appears with a note or an
  // empty body, and the previous-session section is left out.
  const std::string text = TextOf(Write(false, nullptr));
  EXPECT_THAT(text, HasSubstr("\n===== Install =====\n(no install.json: a development build)\n"));
  EXPECT_THAT(text, HasSubstr("\n===== Slowdown log (logs/perf.log, last 40 lines) =====\n\n"));
  EXPECT_THAT(text, HasSubstr("=====\nno log file found\n"));
  EXPECT_THAT(text, Not(HasSubstr("Previous session's log")));
}

TEST_F(Report, TheScreenshotLine) {
  struct Case {
    bool requested;
    bool hook;
    bool hook_works;
    const char* line;
  };
  // Cases: not asked for even with a working hook; asked for with no hook; asked for with a
  // failing hook; and all three in place.
  const Case cases[] = {{false, true, true, "Screenshot: not requested\n"},
                        {true, false, false, "Screenshot: could not be taken\n"},
                        {true, true, false, "Screenshot: could not be taken\n"},
                        {true, true, true, "(the game's picture only, no desktop)\n"}};
  for (const Case& c : cases) {
    Zq6SetScreenshotFn(c.hook ? &Hook : nullptr);
    g_hook_result = c.hook_works;
    bool taken = false;
    const std::string archive = Write(c.requested, &taken);
    const std::string text = TextOf(archive);
    EXPECT_THAT(text, HasSubstr(c.line)) << c.line;
    // A picture is taken only when it is asked for and a hook is set that succeeds.
    EXPECT_EQ(taken, c.requested && c.hook && c.hook_works);
    fs::path picture = archive;
    picture.replace_extension(".png");
    // The picture has the archive's stem with .png and is also placed inside the archive.
    if (taken) {
      EXPECT_THAT(text, HasSubstr("Screenshot: " + picture.filename().string() + " (the game"));
      EXPECT_TRUE(fs::exists(picture));
      EXPECT_THAT(zq6test::ReadWhole(archive), HasSubstr(picture.filename().string()));
    }
    // The logs folder is emptied between cases, so each case's archive and picture are checked
    // alone.
    for (const auto& entry : fs::directory_iterator(app() / "logs")) fs::remove(entry.path());
  }
}

TEST_F(Report, ALogsFolderThatIsAFileGivesNoReport) {
  // With logs as a regular file no report is written: the path is empty and the error names the
  // text file, followed by the system's reason.
  fs::remove_all(app() / "logs");
  WriteText(app() / "logs", "not a folder");
  std::string error;
  EXPECT_EQ(Write(false, nullptr, &error), "");
  EXPECT_THAT(error, StartsWith("could not write logs/report-"));
  EXPECT_THAT(error, testing::EndsWith(".txt: Not a directory"));  // the reason follows the path
}

// In a child: a report under a file-size limit far below its size; 0 when it failed as it should.
int ReportUnderFileSizeLimit() {
  // SIGXFSZ is ignored, so a write past the 4096-byte limit fails with an error instead of ending
  // the process. The result is 0 only when no path came back, the error names the report's text
  // file, and no report- file is left in logs. rfind(..., 0) == 0 tests for a prefix.
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string error;
  const std::string path = Zq6WriteProblemReport(error, false, nullptr);
  bool cut_left = false;
  for (const auto& entry : fs::directory_iterator("logs")) {
    cut_left |= entry.path().filename().string().rfind("report-", 0) == 0;
  }
  return path.empty() && error.rfind("could not write logs/report-", 0) == 0 && !cut_left ? 0 : 1;
}

// A full disk shows as a write that stops short: the report says so and leaves no cut text behind.
TEST_F(Report, AWriteCutByAFileSizeLimitIsAFailure) {
  // As the only zq6_ log this is the current session. Its 70 head lines and 300 tail lines alone
  // come to about 3.5 KB, and with the other sections the text passes 4096 bytes.
  WriteText(app() / "logs" / "zq6_big.log", NumberedLines(5000));
  // EXPECT_EXIT runs the function in a child process, so the file-size limit and the ignored
  // signal never reach the test process.
  EXPECT_EXIT(std::exit(ReportUnderFileSizeLimit()), testing::ExitedWithCode(0), "");
}

}  // namespace
