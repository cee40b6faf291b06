// Whole runs of zq6 on the demo's pads and intro scenes: the pad hooks with keyboard play (keys pressed
// with xdotool on the test's own display) and a virtual guitar, and the start-up aids (fast-forward, the
// intro video, the title menu found by frame rate, the menu press, autostart and the logo skip).
#include <algorithm>
#include <fstream>
#include <regex>

#include "support/zq6_run.h"
#include "support/text_search.h"

namespace game_test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

using zq6test::Occurrences;

// Every match's first group, as numbers.
std::vector<double> CaughtNumbers(const std::string& text, const std::string& pattern) {
  std::vector<double> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    found.push_back(std::stod((*it)[1]));
  }
  return found;
}

class PlayAidsRun : public Zq6Run {
 protected:
  // Presses or releases keys on the test's display, as a keyboard would.
  void Keys(std::vector<std::string> args) {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"DISPLAY", display_.name()}};
    const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0) << run.output;
  }

  zq6test::ChildRun RunIntro(const char* scene, Env env, std::vector<std::string> args) {
    env.emplace_back("ZQ6_DEMO_SCENE", scene);
    env.emplace_back("ZQ6_DEMO_FRAMES", "100000");
    env.emplace_back("ZQ6_TIMELINE", "1");
    args.insert(args.begin(), DemoRoot());
    return RunZq6(env, args);
  }
};

// ---- the pad hooks -------------------------------------------------------------------------------------

TEST_F(PlayAidsRun, TheKeyboardPlaysPlayerOneThroughThePadHooks) {
  struct Case {
    const char* xam_input;
    bool native;
  } cases[] = {{"native", true}, {"sdk", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xam_input);
    int step = 0;
    const auto watch = [&](const std::string& out) {
      switch (step) {
        case 0:
          if (out.find("demo: PAD u=0 r=0 ") == std::string::npos) return false;
          Keys({"keydown", "a"});
          ++step;
          return false;
        case 1:
          if (out.find("btn=1000") == std::string::npos) return false;
          Keys({"keydown", "Shift_L"});
          ++step;
          return false;
        case 2:
          if (out.find("rx=32767") == std::string::npos) return false;
          Keys({"keyup", "a", "keyup", "Shift_L", "keydown", "space"});  // select is back: the scene ends
          ++step;
          return true;
      }
      return true;
    };
    const auto run = RunZq6({{"ZQ6_DEMO_SCENE", "pads"}, {"ZQ6_DEMO_FRAMES", "1000000"}},
                            {DemoRoot(), std::string("--xam_input=") + c.xam_input}, watch);
    Keys({"keyup", "space"});
    const std::string& out = run.output;
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_EQ(step, 3) << out;
    EXPECT_EQ(Occurrences(out,
                          "INPUT native entries: XamInputGetState / XamInputGetCapabilities are answered by the hooks, "
                          "the pad comes from the host\n"),
              c.native ? 1u : 0u);
    // No pad: the keyboard's change counter is the packet number, one more for each change.
    const std::vector<double> idle = CaughtNumbers(out, R"(demo: PAD u=0 r=0 pkt=([0-9]+) btn=0000 )");
    const std::vector<double> green =
        CaughtNumbers(out, R"(demo: PAD u=0 r=0 pkt=([0-9]+) btn=1000 lt=0 rt=0 lx=0 ly=0 rx=0 )");
    const std::vector<double> whammy = CaughtNumbers(out, R"(demo: PAD u=0 r=0 pkt=([0-9]+) btn=1000 .* rx=32767 )");
    ASSERT_FALSE(idle.empty() || green.empty() || whammy.empty()) << out;
    EXPECT_EQ(green.front(), idle.front() + 1) << out;
    EXPECT_EQ(whammy.front(), green.front() + 1) << out;
    EXPECT_THAT(out, HasSubstr("demo: CAPS u=0 r=0 type=1 sub=7 flags=0000 btn=f3ff"));
    EXPECT_THAT(out, HasSubstr("demo: PAD u=1 r=1167 "));
    EXPECT_THAT(out, Not(HasSubstr("demo check failed")));
  }
}

TEST_F(PlayAidsRun, AGuitarReadsNoTriggersAndOneSubType) {
  const std::string script = (home() / "pads.txt").string();
  std::ofstream(script) << "attach 0 guitar 1234:0002 10 4 1 Test SDL Guitar\naxis 0 2 32767\naxis 0 3 32767\n"
                           "press 0 0\n";
  const auto run = RunZq6({{"ZQ6_DEMO_SCENE", "pads"}, {"ZQ6_DEMO_FRAMES", "150"}, {"REX_TEST_VIRTUAL_PADS", script}},
                          {DemoRoot(), "--keyboard_player=off"});
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  EXPECT_THAT(out, HasSubstr("CONTROLLER CONNECTED: Guitar - Test SDL Guitar"));
  EXPECT_THAT(out, ContainsRegex(R"(demo: PAD u=0 r=0 pkt=[0-9]+ btn=1000 lt=0 rt=0 )"));
  EXPECT_THAT(out, Not(ContainsRegex(R"(demo: PAD u=0 r=0 pkt=[0-9]+ btn=[0-9a-f]+ lt=[1-9])")));
  EXPECT_THAT(out, Not(ContainsRegex(R"(demo: PAD u=0 r=0 pkt=[0-9]+ btn=[0-9a-f]+ lt=[0-9]+ rt=[1-9])")));
  EXPECT_THAT(out, ContainsRegex(R"(demo: CAPS u=0 r=0 type=1 sub=7 )"));
  EXPECT_THAT(out, Not(HasSubstr("demo check failed")));
}

// ---- the start-up aids --------------------------------------------------------------------------------

// Where each piece first appears in the output, in the order given; fails at the first one missing or
// out of order.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const std::regex re(piece);
    std::smatch m;
    const std::string rest = out.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, re)) << "missing or out of order: " << piece << "\n" << out;
    at += size_t(m.position(0)) + size_t(m.length(0));
  }
}

constexpr const char* kT = R"(T\+[0-9]+\.[0-9]s )";

TEST_F(PlayAidsRun, TheSkipFastForwardsTheLogosUntilTheVideoAndEndsWithIt) {
  const auto run = RunIntro("intro", {}, {"--skip_intro=true"});
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  // The open hook ends the fast-forward as it sees the name, before the open is reported.
  ExpectInOrder(out, {std::string(kT) + "first XamInputGetState\n", std::string(kT) + "VdSwap #1\n",
                      std::string(kT) + R"(intro fast-forward x16 \(startup mode\)\n)",
                      "demo: logos ended by A at [0-9.]+ guest s",
                      std::string(kT) + R"(intro fast-forward off \(intro video reached\)\n)",
                      std::string(kT) + "open intro.wmv handle=[0-9a-f]+\n",
                      "demo: intro video status=00000000 handle=", std::string(kT) + "close intro.wmv\n",
                      std::string(kT) + "INTRO done: intro video closed\n", "demo: song notes reported", "demo: done"});
  EXPECT_EQ(Occurrences(out, "intro fast-forward x"), 1u);
  EXPECT_THAT(out, Not(HasSubstr("guest reached menu speed")));
  // The logos took 5 guest seconds at most; at 16 times the speed they were over within a real second.
  const std::vector<double> logos = CaughtNumbers(out, R"(demo: logos ended by A at ([0-9.]+) guest s)");
  ASSERT_EQ(logos.size(), 1u);
  EXPECT_GT(logos[0], 1.0);
  EXPECT_LT(logos[0], 5.0);
  EXPECT_THAT(out, Not(HasSubstr("demo check failed")));
}

TEST_F(PlayAidsRun, AVideoKeptOpenEndsTheIntroAtMenuSpeed) {
  const auto run = RunIntro("intro-keep", {}, {"--skip_intro=true"});
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  ExpectInOrder(out, {std::string(kT) + "open intro.wmv handle=", std::string(kT) + "INTRO done: guest reached menu speed\n",
                      "demo: done"});
  EXPECT_THAT(out, Not(HasSubstr("close intro.wmv")));
  EXPECT_THAT(out, Not(HasSubstr("INTRO done: intro video closed")));
}

TEST_F(PlayAidsRun, AHiddenVideoFailsToOpen) {
  const auto run = RunIntro("intro", {{"ZQ6_SKIP_INTRO_VIDEO", "1"}}, {"--skip_intro=true"});
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  ExpectInOrder(out, {std::string(kT) + R"(intro fast-forward off \(intro video reached\)\n)",
                      std::string(kT) + R"(SKIP: hiding game:\\Media\\intro\.wmv\n)",
                      "demo: intro video status=c0000034 handle=00000000"});
  EXPECT_THAT(out, Not(HasSubstr("open intro.wmv")));
}

TEST_F(PlayAidsRun, MenuModePressesOnceAfterTheMenuAndAutostartKeepsPressing) {
  // Start-up mode "menu": one pulse window, 1.2 to 1.7 s after the intro closed (the menu's start).
  const auto menu = RunIntro("intro", {}, {"--startup_mode=menu"});
  EXPECT_EQ(menu.status, 0) << menu.output;
  const std::vector<double> presses = CaughtNumbers(menu.output, R"(demo: menu A pressed ([0-9.]+) s into the menu)");
  ASSERT_FALSE(presses.empty()) << menu.output;
  for (double s : presses) {
    EXPECT_GE(s, 1.1) << menu.output;
    EXPECT_LE(s, 1.8) << menu.output;
  }
  EXPECT_THAT(menu.output, HasSubstr("INTRO done: intro video closed"));

  // Autostart for 2 s: presses from the menu's start for about 2 s.
  const auto autostart = RunIntro("intro", {}, {"--autostart=true", "--autostart_seconds=2"});
  EXPECT_EQ(autostart.status, 0) << autostart.output;
  const std::vector<double> held = CaughtNumbers(autostart.output, R"(demo: menu A pressed ([0-9.]+) s into the menu)");
  ASSERT_GE(held.size(), 8u) << autostart.output;
  EXPECT_LT(held.front(), 0.4) << autostart.output;
  EXPECT_GE(held.back(), 1.6) << autostart.output;
  EXPECT_LE(held.back(), 2.1) << autostart.output;
}

TEST_F(PlayAidsRun, WithoutTheSkipAButtonDuringTheLogosSpeedsThemUp) {
  const std::string script = (home() / "pads.txt").string();
  std::ofstream(script) << "attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\npress 0 0\n";
  const auto pressed = RunIntro("intro", {{"REX_TEST_VIRTUAL_PADS", script}, {"ZQ6_INPUT_TRACE", "1"}}, {});
  const std::string& out = pressed.output;
  EXPECT_EQ(pressed.status, 0) << out;
  EXPECT_THAT(out, ContainsRegex("LOGOWATCH polling user 0: connected, buttons=(0000|1000)\n"));
  ExpectInOrder(out, {std::string(kT) + R"(intro fast-forward x16 \(button pressed during the logos\)\n)",
                      std::string(kT) + R"(intro fast-forward off \(intro video reached\)\n)",
                      std::string(kT) + "close intro.wmv\n"});
  EXPECT_THAT(out, Not(HasSubstr("INTRO done")));  // the skip is off: the intro is the game's own

  // The aid's second counts from the start, and the watcher acts at its first look once that passed: on a
  // loaded machine the watcher starts later than that and acts at once, before the game it launches can
  // reach the intro video (the logos last 5 guest seconds), which is what would stop it.
  const auto simulated = RunIntro("intro", {{"ZQ6_TEST_LOGO_PRESS", "1"}}, {});
  EXPECT_EQ(simulated.status, 0) << simulated.output;
  EXPECT_THAT(simulated.output, ContainsRegex(std::string(kT) + R"(intro fast-forward x16 \(simulated button press\))"));
  EXPECT_THAT(simulated.output, Not(HasSubstr("LOGOWATCH")));
}

}  // namespace
}  // namespace game_test
