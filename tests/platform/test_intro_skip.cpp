// The start-up aids: their rules over given inputs (config.toml, the switches, environment numbers, the
// skip window, the menu-speed detector, the pulse schedule, the song-note test), and, in child
// processes (the switches and the intro state are once per process), the fast-forward, the skip
// window's timeout, the logo-skip watcher and the song-note hook.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "os/guest_bytes.h"
#include "platform/intro_skip.h"
#include "rt/boundary.h"
#include "rt/host_services.h"
#include "support/in_child.h"
#include "support/temp_dir.h"

namespace {

namespace detail = zq6rt::hooks::detail;
using detail::SkipWindow;

// ---- config.toml -------------------------------------------------------------------------------------------

TEST(IntroConfig, TheFirstLineNamingTheKeyDecides) {
  struct Case {
    const char* text;
    bool skip;
  } cases[] = {
      {"skip_intro = yes # c\n", true},
      {" \tskip_intro\t = true\r\n", true},
      {"skip_intro=1", true},
      {"skip_intro = \"true\"\n", false},  // no quotes are removed
      {"Skip_intro = true\n", false},      // keys are case-sensitive
      {"skip_intro = on\n", false},
      {"skip_intro = true yes\n", false},
      {"# skip_intro = true\n", false},
      {"skip_intro\n", false},
      {"skip_intro = no\nskip_intro = true\n", false},  // the first match wins
      {"autostart = true\nskip_intro = yes\n", true},
      {"skip_intro_more = true\n", false},
      {"skip_intro = true", true},  // no final line feed
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::ConfigKeyTrue(c.text, "skip_intro"), c.skip) << c.text;
  // The length of 18 keeps the NUL inside the view; a NUL straight after the key stops that line
  // from matching, so the result is false.
  EXPECT_FALSE(detail::ConfigKeyTrue(std::string_view("skip_intro\0= true\n", 18), "skip_intro"));
  // Here the NUL sits on an earlier line, six bytes up to and including its line feed, and the
  // search still reaches the later skip_intro line, so the result is true.
  EXPECT_TRUE(detail::ConfigKeyTrue(std::string_view("x\0y=1\nskip_intro = true\n", 24), "skip_intro"));
}

// ReadConfigText takes a folder and reads the config.toml inside it; the three failures shown here
// (an empty folder path, no file, a folder in the file's place) each give an empty text rather
// than an error.
TEST(IntroConfig, TheFileIsReadWholeOrCountsAsEmpty) {
  const zq6test::TempDir dir("zq6-config");
  EXPECT_EQ(detail::ReadConfigText(""), "");
  EXPECT_EQ(detail::ReadConfigText(dir.path().string()), "") << "no config.toml";
  // A long comment line, NUL bytes and no final line feed: the lookup still finds the key.
  std::string text = "# " + std::string(100000, 'x') + "\n";
  // The explicit length of 10 keeps the NUL between the two junk words in the string.
  text += std::string("junk\0junk\n", 10);
  text += "autostart = yes";
  // Binary mode writes the bytes unchanged, so the text read back can be compared byte for byte.
  std::ofstream(dir.path() / "config.toml", std::ios::binary) << text;
  const std::string read = detail::ReadConfigText(dir.path().string());
  // Equality, with the NUL and the missing final line feed included, shows the whole file is
  // returned and is not cut off at the first NUL.
  EXPECT_EQ(read, text);
  EXPECT_TRUE(detail::ConfigKeyTrue(read, "autostart"));
  EXPECT_FALSE(detail::ConfigKeyTrue(read, "skip_intro"));
  // A folder in the file's place cannot be read: empty.
  const zq6test::TempDir other("zq6-config");
  std::filesystem::create_directory(other.path() / "config.toml");
  EXPECT_EQ(detail::ReadConfigText(other.path().string()), "");
}

// ---- the switches --------------------------------------------------------------------------------------------

TEST(IntroSwitches, SkipAndAutostartTruthTable) {
  // One row for each way of switching the skip on: the two settings, the start-up mode, the two
  // environment values (null meaning unset), the config text, and the expected skip and autostart
  // decisions.
  struct Case {
    const char* what;
    bool setting_skip, setting_autostart;
    const char* startup_mode;
    const char* env_skip;
    const char* env_autostart;
    const char* config;
    bool skip, autostart;
  } cases[] = {
      {"nothing", false, false, "normal", nullptr, nullptr, "", false, false},
      {"the setting", true, false, "normal", nullptr, nullptr, "", true, false},
      {"start-up mode menu alone", false, false, "menu", nullptr, nullptr, "", true, false},
      {"any mode but normal", false, false, "Normal", nullptr, nullptr, "", true, false},
      {"ZQ6_SKIP_INTRO=0", false, false, "normal", "0", nullptr, "", false, false},
      {"ZQ6_SKIP_INTRO=0x", false, false, "normal", "0x", nullptr, "", false, false},
      {"ZQ6_SKIP_INTRO=1", false, false, "normal", "1", nullptr, "", true, false},
      {"ZQ6_SKIP_INTRO=yes", false, false, "normal", "yes", nullptr, "", true, false},
      {"ZQ6_SKIP_INTRO empty", false, false, "normal", "", nullptr, "", true, false},
      {"config skip_intro", false, false, "normal", nullptr, nullptr, "skip_intro = true\n", true, false},
      {"the autostart setting", false, true, "normal", nullptr, nullptr, "", true, true},
      {"ZQ6_AUTOSTART=1", false, false, "normal", nullptr, "1", "", true, true},
      {"ZQ6_AUTOSTART=0", false, false, "normal", nullptr, "0", "", false, false},
      {"config autostart", false, false, "normal", nullptr, nullptr, "autostart = 1\n", true, true},
  };
  // Read together, the rows show that autostart from any source also turns the skip on. Any
  // start-up mode other than exactly normal turns it on, and Normal with a capital counts as
  // other. ZQ6_SKIP_INTRO turns it on when set to anything but 0 or 0x, even when empty.
  for (const Case& c : cases) {
    zq6rt::Settings s;
    s.skip_intro = c.setting_skip;
    s.autostart = c.setting_autostart;
    s.startup_mode = c.startup_mode;
    // DecideSkipIntro also gets the autostart value, because the ZQ6_AUTOSTART=1 row expects the
    // skip on with no skip switch set.
    EXPECT_EQ(detail::DecideSkipIntro(s, c.env_skip, c.env_autostart, c.config), c.skip) << c.what;
    EXPECT_EQ(detail::DecideAutostart(s, c.env_autostart, c.config), c.autostart) << c.what;
  }
}

// EnvNumber turns an environment text into a number. Unset and nan fall back to the given value,
// and text with no leading number gives 0. A leading number is kept and the rest ignored, so 7s
// gives 7.
TEST(IntroSwitches, EnvironmentNumbers) {
  const double unset = 42;
  EXPECT_EQ(detail::EnvNumber(nullptr, unset), unset);
  EXPECT_EQ(detail::EnvNumber("nan", unset), unset);
  EXPECT_EQ(detail::EnvNumber("abc", unset), 0);
  EXPECT_EQ(detail::EnvNumber("", unset), 0);
  EXPECT_EQ(detail::EnvNumber("2.5", unset), 2.5);
  EXPECT_EQ(detail::EnvNumber("-3", unset), -3);
  EXPECT_EQ(detail::EnvNumber("7s", unset), 7);

  // The fast-forward factor: never a NaN or an infinity, nothing at 1 or below.
  struct Case {
    const char* text;
    double factor;
  } cases[] = {{nullptr, 16}, {"16", 16}, {"4.5", 4.5}, {"1", 0},    {"0.5", 0},   {"0", 0},    {"-3", 0},
               {"nan", 0},    {"inf", 0}, {"-inf", 0},  {"1e400", 0}, {"abc", 0}, {"", 0}};
  // FastForwardFactor is 16 when unset. It is 0, meaning no fast-forward, for any value at 1 or
  // below, for NaN and both infinities, for 1e400 (beyond a double's range), and for text with no
  // number.
  for (const Case& c : cases) EXPECT_EQ(detail::FastForwardFactor(c.text), c.factor) << (c.text ? c.text : "unset");
}

// ---- the skip window ----------------------------------------------------------------------------------------

TEST(IntroSkipWindow, OpenUntilTheLimitThenTheMenuPressOrAutostart) {
  detail::SkipWindowRules plain{.skip = true, .limit_s = 60};
  detail::SkipWindowRules menu{.skip = true, .menu_mode = true, .autostart = true, .limit_s = 60, .autostart_s = 30};
  detail::SkipWindowRules autostart{.skip = true, .autostart = true, .limit_s = 60, .autostart_s = 2.5};
  detail::SkipWindowRules off{.skip = false, .autostart = true};
  detail::SkipWindowRules no_window{.skip = true, .limit_s = 0};
  // Each case gives the rules, whether the intro is done, the start time, the current time and the
  // menu time in seconds (-1 for none). The fractional times are sixteenths, which a double holds
  // exactly, so each boundary case sits on a definite side.
  struct Case {
    const char* what;
    const detail::SkipWindowRules& rules;
    bool done;
    double start, t, menu;
    SkipWindow expected;
  } cases[] = {
      {"skip off", off, false, 0, 1, -1, SkipWindow::kClosed},
      {"at the start", plain, false, 5, 5, -1, SkipWindow::kOpen},
      {"at the limit", plain, false, 5, 65, -1, SkipWindow::kOpen},
      {"past the limit", plain, false, 5, 65.01, -1, SkipWindow::kTimedOut},
      {"a limit of 0", no_window, false, 5, 5.001, -1, SkipWindow::kTimedOut},
      {"done, no menu time", menu, true, 0, 10, -1, SkipWindow::kClosed},
      {"menu mode before the press", menu, true, 0, 11.1875, 10, SkipWindow::kClosed},
      {"menu mode press opens", menu, true, 0, 11.25, 10, SkipWindow::kOpen},
      {"menu mode press", menu, true, 0, 11.6875, 10, SkipWindow::kOpen},
      {"menu mode press over", menu, true, 0, 11.75, 10, SkipWindow::kClosed},
      {"menu mode wins over autostart", menu, true, 0, 12, 10, SkipWindow::kClosed},
      {"autostart", autostart, true, 0, 10, 10, SkipWindow::kOpen},
      {"autostart near its end", autostart, true, 0, 12.4375, 10, SkipWindow::kOpen},
      {"autostart over", autostart, true, 0, 12.5, 10, SkipWindow::kClosed},
      {"done without either", plain, true, 0, 10.5, 10, SkipWindow::kClosed},
  };
  // Tracing the rows: with start 5 and a limit of 60 the window stays open through t = 65 and
  // times out at 65.01. Once done with the menu at 10, menu mode is open from 11.25 through
  // 11.6875 but closed at 11.1875 and 11.75. A 2.5 s autostart is open from 10 until before 12.5.
  // Menu mode leaves its own 30 s autostart unused, so 12 is closed.
  for (const Case& c : cases) {
    EXPECT_EQ(detail::SkipWindowAt(c.rules, c.done, c.start, c.t, c.menu), c.expected) << c.what;
  }
}

// ---- the menu-speed detector --------------------------------------------------------------------------------

// Feeds intervals; the index of the interval that ended the intro, or -1.
int Detect(const std::vector<std::pair<double, bool>>& intervals) {
  // Each call makes a fresh detector, so no state carries between the expectations below.
  detail::MenuSpeedDetector d;
  for (size_t i = 0; i < intervals.size(); ++i) {
    // OnInterval takes one frame interval in milliseconds and whether the intro video has opened,
    // and returns true on the interval that ends the intro.
    if (d.OnInterval(intervals[i].first, intervals[i].second)) return int(i);
  }
  return -1;
}

// Makes n copies of one interval; the parenthesised size_t picks the vector's count-and-value
// constructor.
std::vector<std::pair<double, bool>> Repeat(double ms, bool opened, int n) { return {size_t(n), {ms, opened}}; }

std::vector<std::pair<double, bool>> Join(std::initializer_list<std::vector<std::pair<double, bool>>> parts) {
  std::vector<std::pair<double, bool>> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(IntroMenuSpeed, ThreeSlowFramesAfterTheVideoOpenedThenTwelveFastOnes) {
  // Three slow frames (40 ms, over 24) after opening, then twelve fast ones (16.7 ms, under 20).
  // The twelfth fast frame, at index 3 + 12 - 1 = 14, ends the intro.
  EXPECT_EQ(Detect(Join({Repeat(40, true, 3), Repeat(16.7, true, 12)})), 14);
  EXPECT_EQ(Detect(Join({Repeat(40, true, 2), Repeat(16.7, true, 30)})), -1) << "two slow frames are not enough";
  // Slow frames before the video opened do not count.
  EXPECT_EQ(Detect(Join({Repeat(40, false, 10), Repeat(16.7, true, 30)})), -1);
  // The ten unopened slow frames are passed over, so the count ends at 10 + 3 + 12 - 1 = 24.
  EXPECT_EQ(Detect(Join({Repeat(40, false, 10), Repeat(40, true, 3), Repeat(16.7, true, 12)})), 24);
  // 21 ms neither adds to nor resets the fast run; a slow frame resets it.
  EXPECT_EQ(Detect(Join({Repeat(40, true, 3), Repeat(16.7, true, 6), Repeat(21, true, 5), Repeat(16.7, true, 6)})), 19);
  // In the row above, six fast, five at 21 ms and six fast make twelve fast frames, ending at
  // index 3 + 6 + 5 + 6 - 1 = 19. Here the 24.5 ms frame splits the fast frames into eleven and
  // eleven, and neither run reaches twelve.
  EXPECT_EQ(Detect(Join({Repeat(40, true, 3), Repeat(16.7, true, 11), Repeat(24.5, true, 1), Repeat(16.7, true, 11)})),
            -1);
  // Exactly 24 ms is not slow, exactly 20 ms is not fast.
  EXPECT_EQ(Detect(Join({Repeat(24, true, 3), Repeat(16.7, true, 12)})), -1);
  // Both limits are strict: frames of exactly 24 ms never arm the count, and frames of exactly 20
  // ms never count as fast.
  EXPECT_EQ(Detect(Join({Repeat(40, true, 3), Repeat(20, true, 12)})), -1);
}

// ---- the pulse schedule and the song-note test ---------------------------------------------------------------

TEST(IntroPulses, PressedForAPeriodThenReleasedForOne) {
  // With period 4, frames 0 to 3 are pressed, 4 to 7 released and 8 to 11 pressed again, matching
  // n / 4 being even.
  const bool period4[12] = {true, true, true, true, false, false, false, false, true, true, true, true};
  for (uint32_t n = 0; n < 12; ++n) EXPECT_EQ(detail::PulsePressed(n, 4), period4[n]) << n;
  // A period of 0 means always pressed, whatever n is.
  for (uint32_t n : {0u, 1u, 7u, 1000u, 0xFFFFFFFFu}) EXPECT_TRUE(detail::PulsePressed(n, 0)) << n;
  // n = 0xFFFFFFFF with the same period lies in the second period (0xFFFFFFFF / 0xFFFFFFFF = 1),
  // so the pulse is released.
  EXPECT_TRUE(detail::PulsePressed(0xFFFFFFFFu, 0xFFFFFFFFu) == false);
}

// SongNote takes a time and an angle. The time must be below 1000, and negatives pass. The angle
// must lie in a narrow band: 0.7836 and 0.7872 pass, while 0.7830 and 0.7880 fail. A NaN in either
// value fails.
TEST(IntroSongNote, TheNoteTest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(detail::SongNote(500.0f, 0.7854f));
  EXPECT_TRUE(detail::SongNote(-5.0f, 0.7836f));
  EXPECT_TRUE(detail::SongNote(999.9f, 0.7872f));
  EXPECT_FALSE(detail::SongNote(1000.0f, 0.7854f));
  EXPECT_FALSE(detail::SongNote(nan, 0.7854f));
  EXPECT_FALSE(detail::SongNote(500.0f, nan));
  EXPECT_FALSE(detail::SongNote(500.0f, 0.7830f));
  EXPECT_FALSE(detail::SongNote(500.0f, 0.7880f));
}

}  // namespace

// ---- in child processes -------------------------------------------------------------------------------------

namespace {

// Returns the settings the test sets, records every guest time scale it is given in order, and
// counts the song notes reported to it.
class IntroHost : public zq6rt::InertServices {
 public:
  zq6rt::Settings GetSettings() override { return settings; }
  void SetGuestTimeScalar(double scale) override { scalars.push_back(scale); }
  void KeyboardNoteInSong() override { ++notes; }
  zq6rt::Settings settings;
  std::vector<double> scalars;
  std::atomic<int> notes{0};
};

// Runs body in a child process with a fresh intro state; it passes when body returns 0 and standard error
// matches the pattern. A failed step prints its name there.
using zq6test::InChild;

// One static host per process; every call in a child gets the same host, and since each body runs
// in its own child, nothing recorded carries over between tests.
IntroHost& InstallHost() {
  static IntroHost host;
  zq6rt::SetHostServices(&host);
  return host;
}

// Unsets each intro variable listed, so a value in the environment the tests run in cannot reach a
// child.
void ClearIntroEnvironment() {
  for (const char* name : {"ZQ6_SKIP_INTRO", "ZQ6_AUTOSTART", "ZQ6_SKIP_INTRO_MAX", "ZQ6_AUTOSTART_SECONDS",
                           "ZQ6_SKIP_INTRO_SPEED", "ZQ6_SKIP_INTRO_FF_MAX", "ZQ6_TEST_LOGO_PRESS", "ZQ6_INPUT_TRACE",
                           "ZQ6_TIMELINE", "XDG_CONFIG_HOME"}) {
    unsetenv(name);
  }
  setenv("HOME", "/nonexistent-home", 1);  // no config.toml of the machine's user
}

TEST(IntroSwitchesDeathTest, TheEnvironmentTurnsTheSkipOnOnce) {
  struct Case {
    const char* env;  // ZQ6_SKIP_INTRO, null for unset
    const char* mode;
    bool on;
  } cases[] = {{"0", "normal", false}, {"0x", "normal", false}, {"1", "normal", true}, {"yes", "normal", true},
               {"", "normal", true},   {nullptr, "menu", true},   {nullptr, "normal", false}};
  for (const Case& c : cases) {
    // Each case runs in its own child: the decision is made once per process, so a later case in
    // the same process would only see the first answer.
    InChild(
        [&] {
          ClearIntroEnvironment();
          if (c.env) setenv("ZQ6_SKIP_INTRO", c.env, 1);
          InstallHost().settings.startup_mode = c.mode;
          // The first call decides from the environment and the start-up mode, with the same
          // outcomes as the truth table above.
          REQUIRE(zq6rt::hooks::SkipIntroEnabled() == c.on);
          setenv("ZQ6_SKIP_INTRO", c.on ? "0" : "1", 1);  // read once: a later change does not count
          REQUIRE(zq6rt::hooks::SkipIntroEnabled() == c.on);
          return 0;
        },
        "^$");
  }
}

TEST(IntroFastForwardDeathTest, BegunOnceEndedOnce) {
  InChild(
      [] {
        ClearIntroEnvironment();
        IntroHost& host = InstallHost();
        // The first begin sets the guest time scale to 16 and prints one line. The second begin,
        // with 8, changes nothing and prints nothing, as the expected output holds just two lines.
        zq6rt::hooks::FastForwardBegin(16, "startup mode");
        zq6rt::hooks::FastForwardBegin(8, "again");
        REQUIRE(host.scalars == std::vector<double>{16});
        // The begin sets both the flag and a start time above zero.
        REQUIRE(detail::g_fast_forward.load() && detail::g_ff_started_s.load() > 0);
        // The first end restores a scale of 1 and prints its reason; the second adds neither a
        // scale nor a line.
        detail::FastForwardEnd("intro video reached");
        detail::FastForwardEnd("timeout");
        REQUIRE((host.scalars == std::vector<double>{16, 1}));
        return 0;
      },
      "^T\\+[0-9]+\\.[0-9]s intro fast-forward x16 \\(startup mode\\)\n"
      "T\\+[0-9]+\\.[0-9]s intro fast-forward off \\(intro video reached\\)\n$");
}

TEST(IntroFastForwardDeathTest, TheFirstSwapStartsItAndTheSpeedVariableCanStopIt) {
  // Each of these speed values gives a factor of 0, so the first swap of a skipping run sets no
  // scale and leaves the fast-forward off.
  for (const char* speed : {"nan", "inf", "-3", "abc", "1e400", "1"}) {
    InChild(
        [&] {
          ClearIntroEnvironment();
          setenv("ZQ6_SKIP_INTRO", "1", 1);
          setenv("ZQ6_SKIP_INTRO_SPEED", speed, 1);
          IntroHost& host = InstallHost();
          detail::IntroSwapStart();
          REQUIRE(host.scalars.empty() && !detail::g_fast_forward.load());
          return 0;
        },
        "^$");
  }
  InChild(
      [] {
        ClearIntroEnvironment();
        setenv("ZQ6_SKIP_INTRO", "1", 1);
        setenv("ZQ6_SKIP_INTRO_FF_MAX", "0", 1);
        IntroHost& host = InstallHost();
        detail::IntroSwapStart();
        // A second swap does not begin it again; the scale list still holds a single 16.
        detail::IntroSwapStart();
        REQUIRE(host.scalars == std::vector<double>{16});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // With ZQ6_SKIP_INTRO_FF_MAX at 0, this timeout check after the 5 ms sleep ends the
        // fast-forward, and its line gives timeout as the reason.
        detail::IntroSwapTimeout();
        REQUIRE((host.scalars == std::vector<double>{16, 1}));
        return 0;
      },
      "^T\\+[0-9.]+s intro fast-forward x16 \\(startup mode\\)\nT\\+[0-9.]+s intro fast-forward off \\(timeout\\)\n$");
}

TEST(IntroSkipWindowDeathTest, ATimedOutWindowCountsTheMenuAsReached) {
  InChild(
      [] {
        ClearIntroEnvironment();
        // A limit of 0 in menu mode times the window out at once. The first IntroSkipActive call
        // already reports it inactive, marks the intro done and records a menu time no later than
        // now.
        setenv("ZQ6_SKIP_INTRO_MAX", "0", 1);
        IntroHost& host = InstallHost();
        host.settings.startup_mode = "menu";
        REQUIRE(!detail::IntroSkipActive());
        REQUIRE(detail::g_intro_done.load());
        const double menu = detail::g_menu_reached_s.load();
        REQUIRE(menu >= 0 && menu <= zq6rt::hooks::SinceStart());
        // The menu press window follows the timeout 1.2 s later.
        bool pressed = false;
        // Polls every 5 ms for up to 1.7 s after the menu time; the press window must not open
        // before 1.2 s and must have opened by the end.
        while (!pressed && zq6rt::hooks::SinceStart() - menu < 1.7) {
          pressed = detail::IntroSkipActive();
          REQUIRE(!pressed || zq6rt::hooks::SinceStart() - menu >= 1.2);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        REQUIRE(pressed);
        return 0;
      },
      "^$");
  InChild(
      [] {
        ClearIntroEnvironment();
        setenv("ZQ6_SKIP_INTRO", "1", 1);
        InstallHost();
        // With only the skip switch set and the default limit, the window is open at the start, no
        // menu time is recorded (it stays negative) and the intro is not done.
        REQUIRE(detail::IntroSkipActive());
        REQUIRE(detail::g_menu_reached_s.load() < 0 && !detail::g_intro_done.load());
        return 0;
      },
      "^$");
}

// Polls for the watcher, counting them; answers `buttons` for `user` and 1167 for the others.
struct FakePads {
  std::atomic<int> polls{0};
  uint32_t user = 0;
  uint16_t buttons = 0;
  bool connected = false;
  // The returned callback captures this, so the FakePads must outlive every use of the callback,
  // including uses on the watcher's thread.
  detail::LogoPoll Poll() {
    return [this](uint32_t u, uint16_t* b) -> uint32_t {
      ++polls;
      // A disconnected pad or a different user both answer 1167 and leave the button word
      // untouched.
      if (!connected || u != user) return 1167;
      *b = buttons;
      return 0;
    };
  }
};

TEST(LogoWatcherDeathTest, NotStartedWithTheSkipOn) {
  InChild(
      [] {
        ClearIntroEnvironment();
        setenv("ZQ6_SKIP_INTRO", "1", 1);
        InstallHost();
        FakePads pads;
        // With the skip on, no watcher is started, and StartLogoWatcher returns false.
        REQUIRE(!detail::StartLogoWatcher(pads.Poll()));
        Zq6StartLogoSkipWatcher(nullptr);  // no runtime: nothing
        return 0;
      },
      "^$");
}

TEST(LogoWatcherDeathTest, EndsAtOnceWhenTheIntroIsUnderway) {
  InChild(
      [] {
        ClearIntroEnvironment();
        InstallHost();
        // When a video open time is already set, WatchLogos returns before its first poll.
        detail::g_video_open_s.store(0.5);
        FakePads pads;
        REQUIRE(detail::WatchLogos(pads.Poll(), -1) == detail::LogoWatchEnd::kIntroUnderway);
        REQUIRE(pads.polls == 0);
        return 0;
      },
      "^$");
}

TEST(LogoWatcherDeathTest, AButtonOrTheSimulatedPressStartsTheFastForward) {
  InChild(
      [] {
        ClearIntroEnvironment();
        setenv("ZQ6_INPUT_TRACE", "1", 1);
        IntroHost& host = InstallHost();
        FakePads pads;
        pads.connected = true;
        // Only user 2 answers, with button bits 0x1000. The watch ends after three polls, and the
        // trace line shows the button word in hex.
        pads.user = 2;
        pads.buttons = 0x1000;
        REQUIRE(detail::WatchLogos(pads.Poll(), -1) == detail::LogoWatchEnd::kButtonPressed);
        REQUIRE(pads.polls == 3);
        // A press during the logos begins the fast-forward at the default factor of 16.
        REQUIRE(host.scalars == std::vector<double>{16});
        return 0;
      },
      "^LOGOWATCH polling user 2: connected, buttons=1000\n"
      "T\\+[0-9.]+s intro fast-forward x16 \\(button pressed during the logos\\)\n$");
  InChild(
      [] {
        ClearIntroEnvironment();
        InstallHost();
        FakePads pads;
        // A second argument of 0 ends the watch as a simulated press with no pad connected, and
        // the fast-forward begins with that reason.
        REQUIRE(detail::WatchLogos(pads.Poll(), 0) == detail::LogoWatchEnd::kSimulatedPress);
        return 0;
      },
      "^T\\+[0-9.]+s intro fast-forward x16 \\(simulated button press\\)\n$");
}

TEST(LogoWatcherDeathTest, TheShutdownStopsAndJoinsIt) {
  InChild(
      [] {
        ClearIntroEnvironment();
        setenv("ZQ6_INPUT_TRACE", "1", 1);
        InstallHost();
        FakePads pads;
        pads.connected = true;  // connected, nothing held: the watcher keeps polling
        // The first start runs a watcher thread. A second start is refused while it runs, and, as
        // the later check shows, also after it has been stopped.
        REQUIRE(detail::StartLogoWatcher(pads.Poll()));
        REQUIRE(!detail::StartLogoWatcher(pads.Poll()));  // one watcher per process
        while (pads.polls < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The input trace line appears once in the expected output, though the watcher polls at
        // least eight times.
        const auto before = std::chrono::steady_clock::now();
        // The stop must return within a second and join the thread, so the poll count stays the
        // same over the next 60 ms.
        Zq6StopLogoSkipWatcher();
        REQUIRE(std::chrono::steady_clock::now() - before < std::chrono::seconds(1));
        const int polls = pads.polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        REQUIRE(pads.polls == polls);  // joined: nothing polls any more
        REQUIRE(!detail::StartLogoWatcher(pads.Poll()));
        Zq6StopLogoSkipWatcher();  // a second stop is harmless
        return 0;
      },
      "^LOGOWATCH polling user 0: connected, buttons=0000\n$");
}

// The intro video's open time is written by the open hook while the watcher and the swap hook read it.
TEST(IntroStateDeathTest, TheVideoOpenTimeIsSharedSafely) {
  InChild(
      [] {
        ClearIntroEnvironment();
        setenv("ZQ6_SKIP_INTRO", "1", 1);
        InstallHost();
        // A zeroed 4 KiB guest area, whose words are stored big-endian as the guest reads them.
        std::vector<uint8_t> guest(0x1000);
        uint8_t* base = guest.data();
        const char path[] = "game:\\Media\\intro.wmv";
        // sizeof path - 1 leaves out the NUL, so the 21 path bytes go to 0x100 and the zeroed
        // bytes after them stay zero.
        std::memcpy(base + 0x100, path, sizeof path - 1);
        zq6k::mem::StoreBE<uint16_t>(base + 0x20, sizeof path - 1);
        zq6k::mem::StoreBE<uint16_t>(base + 0x22, sizeof path - 1);
        zq6k::mem::StoreBE<uint32_t>(base + 0x24, 0x100);
        // Both 16-bit fields at 0x20 and 0x22 hold the length 21, and the word at 0x24 points at
        // the text. The word at 0x44, four bytes into the record passed as 0x40, points at 0x20.
        // The word at 0x60 holds the handle the open is expected to report.
        zq6k::mem::StoreBE<uint32_t>(base + 0x44, 0x20);
        zq6k::mem::StoreBE<uint32_t>(base + 0x60, 0x7E000010);

        // go releases the watcher and the swap thread together, so both are running while the open
        // is noted.
        std::atomic<bool> go{false};
        FakePads pads;
        pads.connected = true;
        detail::LogoWatchEnd watched = detail::LogoWatchEnd::kTimeOut;
        std::thread watcher([&] {
          while (!go) std::this_thread::yield();
          watched = detail::WatchLogos(pads.Poll(), -1);
        });
        std::thread swaps([&] {
          while (!go) std::this_thread::yield();
          for (int i = 0; i < 2000; ++i) detail::IntroSwapMenuSpeed(std::chrono::steady_clock::now());
        });
        go = true;
        // The open is noted while the watcher polls connected pads with nothing held and the other
        // thread runs 2000 menu-speed swaps; the watcher can only end by seeing the intro
        // underway.
        NoteIntroOpen(base, 0x40, 0x60, 0);
        watcher.join();
        swaps.join();
        REQUIRE(watched == detail::LogoWatchEnd::kIntroUnderway);
        // The handle read from 0x60 is kept, and the printed line shows it in lowercase hex.
        REQUIRE(detail::g_intro_video_handle.load() == 0x7E000010);
        REQUIRE(zq6rt::hooks::IntroVideoOpened());
        return 0;
      },
      "^T\\+[0-9.]+s open intro.wmv handle=7e000010\n$");
}

// ---- the song-note hook ---------------------------------------------------------------------------------------

std::atomic<int> g_original_calls{0};
// Registered in zq6h_originals as the game's own routine. It counts its calls, keeps the r3 it was
// given and leaves 0x55 in r3, so each case can check that the hook hands this result back.
uint32_t g_original_r3 = 0;
void SongNoteOriginal(PPCContext& ctx, uint8_t*) {
  ++g_original_calls;
  g_original_r3 = ctx.r3.u32;
  ctx.r3.u64 = 0x55;
}

// Writes a float's bit pattern big-endian, the byte order the hook reads.
void PutFloat(uint8_t* base, uint32_t address, float value) {
  zq6k::mem::StoreBE<uint32_t>(base + address, std::bit_cast<uint32_t>(value));
}

TEST(SongNoteHookDeathTest, ReportsNotesAndAlwaysRunsTheGamesOwn) {
  InChild(
      [] {
        IntroHost& host = InstallHost();
        // The hook calls the routine registered in this slot, so the call counts below come from
        // SongNoteOriginal.
        zq6h_originals[zq6lists::kOvr_sub_821D75F8] = &SongNoteOriginal;
        std::vector<uint8_t> guest(0x1000);
        uint8_t* base = guest.data();
        // The object sits at 0x100, with its time float at offset 0x2B8 and its angle at 0x2BC.
        const uint32_t note = 0x100;
        struct Case {
          uint32_t r3;
          float time, angle;
          int reports;
        } cases[] = {{0, 500.0f, 0.7854f, 0},
                     {note, 500.0f, 0.7854f, 1},
                     {note, std::numeric_limits<float>::quiet_NaN(), 0.7854f, 0},
                     {note, 1000.0f, 0.7854f, 0},
                     {note, 500.0f, 0.5f, 0}};
        // With r3 at 0, the floats read at 0x2B8 and 0x2BC are still zero from the vector, so
        // nothing is reported; the other rows follow the SongNote test.
        for (const Case& c : cases) {
          PutFloat(base, note + 0x2B8, c.time);
          PutFloat(base, note + 0x2BC, c.angle);
          const int before = host.notes, calls = g_original_calls;
          PPCContext ctx{};
          ctx.r3.u64 = c.r3;
          sub_821D75F8(ctx, base);
          REQUIRE(host.notes - before == c.reports);
          // Every case, reported or not, calls the game's routine once with r3 unchanged and hands
          // back its 0x55.
          REQUIRE(g_original_calls == calls + 1 && g_original_r3 == c.r3 && ctx.r3.u64 == 0x55);
        }
        return 0;
      },
      "^$");
}

TEST(SongNoteHookDeathTest, AnObjectAtTheTopOfTheGuestSpaceWrapsAround) {
  InChild(
      [] {
        IntroHost& host = InstallHost();
        zq6h_originals[zq6lists::kOvr_sub_821D75F8] = &SongNoteOriginal;
        // The 4 GiB guest space, with only its first and last pages in memory.
        const size_t space = size_t(1) << 32, page = 4096;
        // Reserves the whole 4 GiB without backing it, so any read outside the two pages opened
        // below faults in the child.
        void* reserved = mmap(nullptr, space, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        REQUIRE(reserved != MAP_FAILED);
        uint8_t* base = static_cast<uint8_t*>(reserved);
        REQUIRE(mprotect(base, page, PROT_READ | PROT_WRITE) == 0);
        REQUIRE(mprotect(base + space - page, page, PROT_READ | PROT_WRITE) == 0);
        // The object's floats lie at 0xFFFFFFFE and 0x00000002: the first one straddles the top.
        const uint32_t object = 0xFFFFFFFEu - 0x2B8;
        const uint32_t time = std::bit_cast<uint32_t>(500.0f);
        base[0xFFFFFFFEu] = uint8_t(time >> 24);
        base[0xFFFFFFFFu] = uint8_t(time >> 16);
        base[0] = uint8_t(time >> 8);
        base[1] = uint8_t(time);
        // The angle at object + 0x2BC is past 2^32 and wraps to address 2.
        PutFloat(base, 2, 0.7854f);
        PPCContext ctx{};
        ctx.r3.u64 = object;
        sub_821D75F8(ctx, base);
        // One note and one call show that both reads wrapped within the space instead of running
        // past its top.
        REQUIRE(host.notes == 1 && g_original_calls == 1);
        return 0;
      },
      "^$");
}

}  // namespace
