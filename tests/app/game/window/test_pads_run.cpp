// Whole runs of zq6 on the demo's pads scene with virtual controllers plugged, pressed, unplugged and
// plugged again through REX_TEST_VIRTUAL_PADS: what the native controller reader reports and what the
// game reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SDL3/SDL.h>

#include <fstream>
#include <regex>

#include <rex/testing/virtual_pads.h>

#include "platform/input_core.h"
#include "support/pad_script.h"
#include "support/text_search.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using zq6test::Occurrences;

// The GUID SDL gives a virtual device: the same whenever a device of that name and ids is attached.
std::string VirtualGuid(const rex::testing::VirtualPad& pad) {
  zq6plat::InputCore::Options options;
  if (!zq6plat::InputCore::InitSdl(options)) return {};
  const uint32_t id = rex::testing::AttachVirtualPad(pad);
  char guid[33] = {};
  SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, sizeof guid);
  rex::testing::DetachVirtualPad(id);
  zq6plat::InputCore::QuitSdl();
  return guid;
}

using zq6test::PadScript;

// Steps of a pad script, each written once the game's output so far shows what it waits for.
struct ScriptStep {
  std::vector<std::string> wait_for;  // all of these in the output
  std::string lines;                   // then written to the script
};

class PadsRun : public Zq6Run {
 protected:
  // Runs the pads scene with the steps; the last step's lines must end the scene (user 0 presses back).
  zq6test::ChildRun RunSteps(const std::vector<ScriptStep>& steps, Env env, std::vector<std::string> args,
                             size_t* reached) {
    PadScript script((home() / "pads.fifo").string());
    *reached = 0;
    const auto watch = [&](const std::string& out) {
      while (*reached < steps.size()) {
        const ScriptStep& step = steps[*reached];
        for (const std::string& piece : step.wait_for) {
          if (out.find(piece) == std::string::npos) return false;
        }
        if (!script.Write(step.lines)) return false;
        ++*reached;
      }
      script.Close();
      return true;
    };
    env.emplace_back("ZQ6_DEMO_SCENE", "pads");
    env.emplace_back("ZQ6_DEMO_FRAMES", "1000000");
    env.emplace_back("REX_TEST_VIRTUAL_PADS", script.path());
    args.insert(args.begin(), DemoRoot());
    return RunZq6(env, args, watch);
  }
};

TEST_F(PadsRun, ControllersComeAndGoAndTheGameReadsThem) {
  rex::testing::VirtualPad mapped;
  mapped.type = 0;
  mapped.name = "Mapped Stick";
  mapped.buttons = 8;
  mapped.axes = 2;
  mapped.hats = 0;
  const std::string guid = VirtualGuid(mapped);
  ASSERT_EQ(guid.size(), 32u);
  const std::string maps = (home() / "guitar_maps.ini").string();
  std::ofstream(maps) << "[" << guid << "]\nname = Mapped Stick\ngreen = b0\nstart = b7\n";

  PadScript script((home() / "pads.fifo").string());
  int step = 0;
  size_t gone_before = 0;
  const auto watch = [&](const std::string& out) {
    switch (step) {
      case 0:
        if (out.find(kNativeReaderRunning) == std::string::npos) return false;
        if (!script.Write("attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n"
                          "attach 1 guitar 1234:0002 10 4 1 Test SDL Guitar\n"
                          "attach 2 unknown 1430:4748 10 4 1 Table Guitar\n"
                          "attach 3 unknown 0000:0000 10 4 1 Big Fretted Controller\n"
                          "attach 4 unknown 0000:0000 8 2 0 Mapped Stick\n"
                          "attach 5 unknown 0000:0000 8 2 0 Mystery Box\n"
                          "this line is not understood\n"
                          "press 0 0\n")) {
          return false;
        }
        ++step;
        return false;
      case 1:
        if (out.find("btn=1000") == std::string::npos) return false;
        script.Write("press 0 3\n");
        ++step;
        return false;
      case 2:
        if (out.find("btn=9000") == std::string::npos) return false;
        gone_before = Occurrences(out, "demo: PAD u=0 r=1167");
        script.Write("detach 0\ndetach 1\ndetach 2\ndetach 3\ndetach 4\ndetach 5\n");
        ++step;
        return false;
      case 3:
        // The game saw the pad go before it comes back.
        if (Occurrences(out, "INPUT removed: ") < 5 || Occurrences(out, "demo: PAD u=0 r=1167") <= gone_before) {
          return false;
        }
        script.Write("attach 6 gamepad 1234:5678 15 6 0 Test Gamepad\npress 6 1\n");
        ++step;
        return false;
      default:
        // Back on the re-plugged pad ends the scene.
        if (out.find("btn=2000") == std::string::npos) return false;
        script.Write("release 6 1\npress 6 4\n");
        script.Close();
        return true;
    }
  };
  const auto run = RunZq6({{"ZQ6_DEMO_SCENE", "pads"},
                           {"ZQ6_DEMO_FRAMES", "1000000"},
                           {"REX_TEST_VIRTUAL_PADS", script.path()},
                           {"ZQ6_GUITAR_MAPS", maps}},
                          // Without the keyboard: by default it takes player 1 once no controller is left, and
                          // the game would read the keyboard there instead of the pad gone.
                          {DemoRoot(), "--controller_guitars_first=false", "--keyboard_player=off"}, watch);
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  EXPECT_EQ(step, 4) << out;
  EXPECT_EQ(Occurrences(out, "INPUT native reader: dedicated SDL3 thread running (1000 Hz), guide button off\n"), 1u);
  EXPECT_THAT(out, HasSubstr("INPUT guitar maps: 1 in " + maps + "\n"));
  EXPECT_THAT(out, HasSubstr("INPUT added: serial 1 'Test Gamepad' 1234:5678  -> Gamepad (default: no instrument "
                             "evidence)\n"));
  EXPECT_THAT(out, HasSubstr("INPUT added: serial 2 'Test SDL Guitar' 1234:0002  [raw layout] -> Guitar (sdl-type: "
                             "SDL_JOYSTICK_TYPE_GUITAR)\n"));
  EXPECT_THAT(out, HasSubstr("INPUT added: serial 3 'Table Guitar' 1430:4748  [raw layout] -> Guitar (usb-id: "));
  EXPECT_THAT(out, HasSubstr("INPUT added: serial 4 'Big Fretted Controller' 0000:0000  [raw layout] -> Guitar "
                             "(name: fret)\n"));
  EXPECT_THAT(out, HasSubstr("INPUT added: serial 5 'Mapped Stick' 0000:0000  [guitar map] -> Guitar (player's "
                             "guitar map: guitar map)\n"));
  EXPECT_EQ(Occurrences(out, "INPUT not opened: 'Mystery Box' (0000:0000) is not a gamepad in SDL (no mapping), kind "
                       "Gamepad\n"),
            1u);
  EXPECT_EQ(Occurrences(out, "REX_TEST_VIRTUAL_PADS: line 7 skipped: this line is not understood\n"), 1u);
  EXPECT_THAT(out, HasSubstr("INPUT removed: Test Gamepad (id "));
  EXPECT_THAT(out, HasSubstr("INPUT added: serial 6 'Test Gamepad'"));
  EXPECT_EQ(Occurrences(out, "INPUT window focus gained (the pad is still read)\n"), 1u);

  // The game's view: the pressed buttons as XInput bits with rising packets, 1167 once the pads are
  // gone, and values again from the re-plugged pad.
  const std::regex pad_line(R"(demo: PAD u=0 r=([0-9]+) pkt=([0-9]+) btn=([0-9a-f]{4}))");
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> user0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pad_line); it != std::sregex_iterator(); ++it) {
    user0.emplace_back(std::stoul((*it)[1]), std::stoul((*it)[2]), (*it)[3]);
  }
  size_t a = user0.size(), a_y = user0.size(), gone = user0.size(), back = user0.size();
  for (size_t i = 0; i < user0.size(); ++i) {
    const auto& [r, pkt, btn] = user0[i];
    if (a == user0.size() && r == 0 && btn == "1000") a = i;
    if (a_y == user0.size() && r == 0 && btn == "9000") a_y = i;
    if (gone == user0.size() && a_y < i && r == 1167) gone = i;
    if (back == user0.size() && gone < i && r == 0 && btn == "2000") back = i;
  }
  ASSERT_LT(back, user0.size()) << out;
  EXPECT_LT(std::get<1>(user0[a]), std::get<1>(user0[a_y])) << "packet numbers rise";
  EXPECT_THAT(out, HasSubstr("demo: CAPS u=0 r=0 type=1 sub=1 flags=0000 btn=f3ff"));
  EXPECT_THAT(out, HasSubstr("demo: CAPS u=0 r=1167"));
  EXPECT_THAT(out, Not(HasSubstr("demo check failed")));
}


TEST_F(PadsRun, GuitarsComeFirstAndTheKeyboardKeepsItsPlayer) {
  size_t reached = 0;
  const auto run = RunSteps(
      {{{kNativeReaderRunning}, "attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n"},
       {{"CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n"},
        "attach 1 guitar 1234:0002 10 4 1 Test SDL Guitar\n"},
       {{"CONTROLLER CONNECTED: Guitar - Test SDL Guitar  [player 1]\n"}, "press 1 0\npress 0 1\n"},
       {{"btn=1000", "btn=2000"}, "detach 1\n"},
       {{"CONTROLLER REMOVED: Guitar - Test SDL Guitar\n"}, "press 0 4\n"}},
      {{"ZQ6_CTRL_DEBUG", "1"}}, {"--keyboard_player=2"}, &reached);
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  EXPECT_EQ(reached, 5u) << out;
  EXPECT_LT(out.find("CONTROLLER CONNECTED: Gamepad"), out.find("CONTROLLER CONNECTED: Guitar")) << out;
  // The guitar's green fret as player 1, the gamepad's B as player 3; player 2 is the keyboard, with no
  // key held.
  EXPECT_THAT(out, testing::ContainsRegex(R"(demo: PAD u=0 r=0 pkt=[0-9]+ btn=1000)"));
  EXPECT_THAT(out, testing::ContainsRegex(R"(demo: PAD u=2 r=0 pkt=[0-9]+ btn=2000)"));
  EXPECT_THAT(out, testing::ContainsRegex(R"(demo: PAD u=1 r=0 pkt=[0-9]+ btn=0000)"));
  EXPECT_THAT(out, Not(testing::ContainsRegex(R"(demo: PAD u=1 r=[0-9]+ pkt=[0-9]+ btn=[0-9a-f]*[1-9a-f])")));
  // After the guitar left, the gamepad is player 1 again.
  EXPECT_THAT(out, testing::ContainsRegex(R"(demo: PAD u=0 r=0 pkt=[0-9]+ btn=2020)"));
  EXPECT_THAT(out, testing::ContainsRegex(R"(CTRLDBG dev id=[0-9]+ ord=0 synth=0 sub=6 name='Test SDL Guitar')"));
  EXPECT_THAT(out, testing::ContainsRegex(R"(CTRLDBG user2 n=1 first=[1-9][0-9]*)"));
  EXPECT_THAT(out, HasSubstr("CTRLDBG user1 n=0 first=0\n"));
}

// What the game read of one user, line by line: packet number and buttons.
std::vector<std::pair<uint32_t, std::string>> UserReads(const std::string& out, uint32_t user) {
  const std::regex line("demo: PAD u=" + std::to_string(user) + R"( r=0 pkt=([0-9]+) btn=([0-9a-f]{4}))");
  std::vector<std::pair<uint32_t, std::string>> reads;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    reads.emplace_back(std::stoul((*it)[1]), (*it)[2]);
  }
  return reads;
}

// Player 2 holds B on pad two; pad one holds X, its own packet number the same as pad two's. A guitar
// plugged in goes first and pad one becomes player 2: the game must see a new packet number, or it never
// sees X. No connected player's number stays or falls through the re-deal.
TEST_F(PadsRun, APlayerDealtAnotherDeviceSeesANewPacketNumber) {
  size_t reached = 0;
  const auto run = RunSteps(
      {{{kNativeReaderRunning}, "attach 0 gamepad 1234:5678 15 6 0 Pad One\n"},
       {{"CONTROLLER CONNECTED: Gamepad - Pad One"}, "attach 1 gamepad 1234:5679 15 6 0 Pad Two\n"},
       {{"CONTROLLER CONNECTED: Gamepad - Pad Two"}, "press 0 2\npress 1 1\n"},
       {{"btn=4000", "btn=2000"}, "attach 2 guitar 1234:0002 10 4 1 Test SDL Guitar\n"},
       // Pad two as player 3 is read in the frame of the re-deal or the one after; every frame reads
       // player 2 again before the guitar's back ends the scene.
       {{"CONTROLLER CONNECTED: Guitar - Test SDL Guitar", "demo: PAD u=2 r=0 "}, "press 2 4\n"}},
      {}, {"--keyboard_player=off"}, &reached);
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  EXPECT_EQ(reached, 5u) << out;
  for (uint32_t user : {0u, 1u}) {
    const auto reads = UserReads(out, user);
    for (size_t i = 1; i < reads.size(); ++i) {
      EXPECT_GT(reads[i].first, reads[i - 1].first) << "player " << user + 1 << ", read " << i << "\n" << out;
    }
  }
  const auto player2 = UserReads(out, 1);
  ASSERT_FALSE(player2.empty()) << out;
  EXPECT_EQ(player2.back().second, "4000") << "pad one's X as player 2\n" << out;
}

TEST_F(PadsRun, WithoutGuitarsFirstTheGamepadStaysFirst) {
  size_t reached = 0;
  const auto run = RunSteps(
      {{{kNativeReaderRunning}, "attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\n"},
       {{"CONTROLLER CONNECTED: Gamepad - Test Gamepad  [player 1]\n"},
        "attach 1 guitar 1234:0002 10 4 1 Test SDL Guitar\n"},
       {{"CONTROLLER CONNECTED: Guitar - Test SDL Guitar  [player 2]\n"}, "press 1 0\n"},
       {{"btn=1000"}, "press 0 4\n"}},
      {}, {"--controller_guitars_first=false"}, &reached);
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  EXPECT_EQ(reached, 4u) << out;
  EXPECT_THAT(out, testing::ContainsRegex(R"(demo: PAD u=1 r=0 pkt=[0-9]+ btn=1000)"));
  EXPECT_THAT(out, testing::ContainsRegex(R"(demo: PAD u=0 r=0 pkt=[0-9]+ btn=0020)"));
  EXPECT_THAT(out, Not(HasSubstr("CTRLDBG")));
}

TEST_F(PadsRun, AFifthControllerPlaysForNobody) {
  std::string attach;
  for (int slot = 0; slot < 5; ++slot) {
    attach += "attach " + std::to_string(slot) + " gamepad 1234:567" + std::to_string(slot) + " 15 6 0 Pad No" +
              std::to_string(slot + 1) + "\n";
  }
  size_t reached = 0;
  const auto run = RunSteps(
                            {{{kNativeReaderRunning}, attach},
                             {{"CONTROLLER CONNECTED: Gamepad - Pad No5"}, "press 4 0\npress 3 1\n"},
                             {{"btn=2000"}, "press 0 4\n"}},
                            {}, {"--keyboard_player=off"}, &reached);
  const std::string& out = run.output;
  EXPECT_EQ(run.status, 0) << out;
  EXPECT_EQ(reached, 3u) << out;
  EXPECT_THAT(out, HasSubstr("CONTROLLER CONNECTED: Gamepad - Pad No5\n")) << "no player tag for the fifth";
  EXPECT_THAT(out, testing::ContainsRegex(R"(demo: PAD u=3 r=0 pkt=[0-9]+ btn=2000)"));
  EXPECT_THAT(out, Not(HasSubstr("btn=1000"))) << "the fifth pad's A reaches nobody";
}

TEST_F(PadsRun, TheSdkReaderReadsNoController) {
  const std::string script = (home() / "pads.txt").string();
  std::ofstream(script) << "attach 0 gamepad 1234:5678 15 6 0 Test Gamepad\npress 0 0\n";
  const auto run = RunZq6({{"ZQ6_DEMO_SCENE", "pads"}, {"ZQ6_DEMO_FRAMES", "30"}, {"REX_TEST_VIRTUAL_PADS", script}},
                          {DemoRoot(), "--input_reader=sdk", "--keyboard_player=off"});
  EXPECT_EQ(run.status, 0) << run.output;
  // The pad hooks answer; the native reader never starts.
  EXPECT_THAT(run.output, HasSubstr("INPUT native entries: "));
  EXPECT_THAT(run.output, Not(testing::ContainsRegex("INPUT [^n]")));
  EXPECT_THAT(run.output, Not(HasSubstr("INPUT native reader")));
  for (int u = 0; u < 4; ++u) {
    EXPECT_THAT(run.output, HasSubstr("demo: PAD u=" + std::to_string(u) + " r=1167 pkt=0"));
  }
  EXPECT_THAT(run.output, Not(HasSubstr(" r=0 pkt=")));
}

}  // namespace
}  // namespace game_test
