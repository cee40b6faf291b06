// The menu pad: the START + BACK hold, the merged navigation, the tab steps, ImGui's gamepad keys, and
// the hold through the whole pad path (SDK input system, native driver, virtual gamepad).
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <rex/cvar.h>
#include <rex/input/input_system.h>
#include <rex/testing/virtual_pads.h>
#include <rex/ui/imgui_compat.h>

#include "platform/controllers.h"
#include "platform/input_core.h"
#include "platform/menu_pad.h"
#include "platform/native_input.h"

namespace {

// Button bits as PadState carries them; kHold is the START + BACK pair whose hold toggles the
// menu.
constexpr uint16_t kUp = 0x0001, kDown = 0x0002, kLeft = 0x0004, kStart = 0x0010, kBack = 0x0020;
constexpr uint16_t kLB = 0x0100, kRB = 0x0200, kA = 0x1000, kB = 0x2000, kX = 0x4000, kY = 0x8000;
constexpr uint16_t kHold = kStart | kBack;

// The menu pad's clock in these tests. Feed sets it before each feed, so hold times follow the
// step times.
double g_now = 0;
double TestClock() { return g_now; }

class MenuPad : public ::testing::Test {
 protected:
  // Each test starts from a reset pad, with the fake clock and a toggle that counts its calls.
  void SetUp() override {
    Zq6MenuPadResetForTest();
    Zq6MenuPadSetClockForTest(TestClock);
    Zq6MenuPadSetToggle([this] { ++toggles_; });
  }
  void TearDown() override {
    Zq6MenuPadResetForTest();
    Zq6MenuPadSetClockForTest(nullptr);
  }
  // Feeds one player's state at time t. guitar marks the pad as a guitar, which changes what some
  // buttons and the stick mean.
  static void Feed(double t, uint32_t user, uint16_t buttons, bool guitar = false, int16_t x = 0, int16_t y = 0) {
    g_now = t;
    zq6rt::PadState state;
    state.buttons = buttons;
    state.thumb_lx = x;
    state.thumb_ly = y;
    state.left_trigger = 255;  // ignored
    Zq6MenuPadFeed(user, state, guitar);
  }
  std::atomic<int> toggles_{0};
};

TEST_F(MenuPad, HoldingStartAndBackToggles) {
  struct Step {
    double t;
    uint32_t user;
    uint16_t buttons;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int toggles;
  };
  // A hold must last 0.7 s, so 0.69 s falls short. After the release at 0.8, the hold from 1.0
  // reaches 1.75 (0.75 s) and toggles again. The hold begun again at 0.6 lasts only 0.65 s by
  // 1.25. Each player's hold is timed on its own, and only players 0 to 3 count.
  const Case cases[] = {
      {"0.69 s does nothing", {{0, 0, kHold}, {0.69, 0, kHold}}, 0},
      {"0.7 s toggles once, holding on does not again",
       {{0, 0, kHold}, {0.7, 0, kHold}, {0.8, 0, kHold}, {9, 0, kHold}},
       1},
      {"other buttons do not break the hold", {{0, 0, kHold}, {0.75, 0, kHold | kA | kUp}}, 1},
      {"released and held again toggles again",
       {{0, 0, kHold}, {0.7, 0, kHold}, {0.8, 0, kStart}, {1.0, 0, kHold}, {1.75, 0, kHold}}, 2},
      {"a release inside the hold starts it over",
       {{0, 0, kHold}, {0.5, 0, kBack}, {0.6, 0, kHold}, {1.25, 0, kHold}},
       0},
      {"two players each holding toggle twice",
       {{0, 0, kHold}, {0.25, 1, kHold}, {0.75, 0, kHold}, {1.0, 1, kHold}},
       2},
      {"START alone", {{0, 0, kStart}, {1, 0, kStart}}, 0},
      {"a player above 3 is ignored", {{0, 4, kHold}, {1, 4, kHold}}, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset pad and a zeroed count, with the counting toggle set again.
    Zq6MenuPadResetForTest();
    toggles_ = 0;
    Zq6MenuPadSetToggle([this] { ++toggles_; });
    for (const Step& s : c.steps) Feed(s.t, s.user, s.buttons);
    EXPECT_EQ(toggles_, c.toggles) << c.what;
  }
}

TEST_F(MenuPad, OpenedByPadOnlyWhenTheMenuWasClosed) {
  // A hold that toggles while the menu is closed marks the menu as opened by the pad, until the
  // flag is taken.
  Feed(0, 0, kHold);
  Feed(1, 0, kHold);
  EXPECT_TRUE(Zq6MenuPadTakeOpenedByPad());
  EXPECT_FALSE(Zq6MenuPadTakeOpenedByPad()) << "taken once";
  Zq6MenuPadSetOpen(true);
  // The release at 2 ends the first hold, so the hold from 3 to 4 toggles again; with the menu
  // open, that toggle leaves the flag unset.
  Feed(2, 0, 0);
  Feed(3, 0, kHold);
  Feed(4, 0, kHold);
  EXPECT_EQ(toggles_, 2);
  EXPECT_FALSE(Zq6MenuPadTakeOpenedByPad()) << "the hold closes an open menu";
}

TEST_F(MenuPad, TheToggleRunsOutsideTheLockOnTheFeedingThread) {
  // A callback that feeds and replaces the callback itself would deadlock under the menu pad's lock.
  int ran = 0;
  Zq6MenuPadSetToggle([&ran] {
    ++ran;
    Feed(1, 1, 0);
    Zq6MenuPadSetToggle(nullptr);
  });
  Feed(0, 0, kHold);
  Feed(1, 0, kHold);
  // ran is 1 because the callback cleared itself, so the feed made from inside it could not run it
  // again.
  EXPECT_EQ(ran, 1);
}

TEST_F(MenuPad, AClosedMenuGivesNoNavigationAndNoTabSteps) {
  // Buttons, a full stick and a guitar's yellow fret fed while the menu is closed leave no
  // navigation, no tab step and no capture.
  Feed(0, 0, kUp | kA | kLB, false, 30000, 30000);
  Feed(0, 1, kY, true);
  const Zq6MenuNav nav = Zq6MenuPadNavForTest();
  EXPECT_EQ(nav.bits, 0u);
  EXPECT_EQ(nav.nav_x, 0);
  EXPECT_EQ(nav.nav_y, 0);
  EXPECT_EQ(Zq6MenuPadTabDelta(), 0);
  EXPECT_FALSE(Zq6MenuPadCapturing());
}

TEST_F(MenuPad, OpenMenuMergesThePlayers) {
  Zq6MenuPadSetOpen(true);
  EXPECT_TRUE(Zq6MenuPadCapturing());
  struct Case {
    const char* what;
    uint16_t gamepad;  // player 0
    uint16_t guitar;   // player 1
    uint32_t bits;
  };
  // The bits of both players are combined. On a guitar, X moves left and Y gives no Y bit, and
  // shoulder presses count only as tab steps.
  const Case cases[] = {
      {"d-pad, A and B of either", kUp | kA, kDown | kB, kZq6NavUp | kZq6NavDown | kZq6NavAccept | kZq6NavBack},
      {"a gamepad's X and Y", kX | kY, 0, kZq6NavX | kZq6NavY},
      {"a guitar's blue fret moves left, its yellow is no Y", 0, kX | kY, kZq6NavLeft},
      {"a guitar's d-pad left", 0, kLeft, kZq6NavLeft},
      {"tab bits are not stored", kLB | kRB, kLB, 0},
  };
  for (const Case& c : cases) {
    Feed(0, 0, c.gamepad);
    Feed(0, 1, c.guitar, true);
    EXPECT_EQ(Zq6MenuPadNavForTest().bits, c.bits) << c.what;
    // Both players are released and the tab delta is taken, so presses from this case do not carry
    // into the next.
    Feed(0, 0, 0);
    Feed(0, 1, 0, true);
    Zq6MenuPadTabDelta();
  }
  Zq6MenuPadSetOpen(false);
  EXPECT_EQ(Zq6MenuPadNavForTest().bits, 0u);
}

TEST_F(MenuPad, TabStepsCountPresses) {
  Zq6MenuPadSetOpen(true);
  struct Step {
    const char* what;
    uint32_t user;
    uint16_t buttons;
    bool guitar;
    int32_t delta;
  };
  // Steps count presses, so a held fret or shoulder adds nothing. On a guitar yellow steps back
  // and orange (LB) steps forward; on a gamepad LB steps back and RB forward.
  const Step steps[] = {
      {"yellow fret pressed", 1, kY, true, -1},   {"yellow held", 1, kY, true, 0},
      {"yellow released", 1, 0, true, 0},         {"yellow pressed again", 1, kY, true, -1},
      {"orange fret", 1, kY | kLB, true, +1},     {"frets released", 1, 0, true, 0},
      {"gamepad left shoulder", 0, kLB, false, -1},
      {"gamepad right shoulder", 0, kLB | kRB, false, +1},
      {"shoulders held", 0, kLB | kRB, false, 0},
  };
  for (const Step& s : steps) {
    Feed(0, s.user, s.buttons, s.guitar);
    EXPECT_EQ(Zq6MenuPadTabDelta(), s.delta) << s.what;
  }
  Feed(0, 1, 0, true);
  Feed(0, 0, 0);
  // Player 2's LB and player 3's RB add -1 and +1 before a single take, which returns their sum,
  // 0.
  Feed(0, 2, kLB);
  Feed(0, 3, kRB);
  EXPECT_EQ(Zq6MenuPadTabDelta(), 0) << "steps add up between takes";
}

TEST_F(MenuPad, StickOverridesInPlayerOrder) {
  Zq6MenuPadSetOpen(true);
  struct Case {
    const char* what;
    std::array<std::pair<int16_t, int16_t>, 4> sticks;  // x, y of players 0 to 3
    int32_t nav_x, nav_y;
  };
  // A stick counts once it is past 16000 either way, and y up gives nav_y -1. Later players
  // override earlier ones per axis, but only when deflected. In the last row x comes from player 3
  // (-1) and y from player 1 (+1).
  const Case cases[] = {
      {"centred", {}, 0, 0},
      {"up is y above 16000", {{{0, 16001}, {0, 0}, {0, 0}, {0, 0}}}, 0, -1},
      {"16000 is not past the threshold", {{{16000, -16000}, {0, 0}, {0, 0}, {0, 0}}}, 0, 0},
      {"down and left", {{{-20000, -20000}, {0, 0}, {0, 0}, {0, 0}}}, -1, +1},
      {"a later deflected stick wins", {{{20000, 20000}, {-20000, -20000}, {0, 0}, {0, 0}}}, -1, +1},
      {"a later centred stick keeps the earlier", {{{20000, 20000}, {0, 0}, {0, 0}, {0, 0}}}, +1, -1},
      {"each axis on its own", {{{20000, 0}, {0, -20000}, {0, 0}, {-20000, 0}}}, -1, +1},
  };
  for (const Case& c : cases) {
    for (uint32_t u = 0; u < 4; ++u) Feed(0, u, 0, false, c.sticks[u].first, c.sticks[u].second);
    const Zq6MenuNav nav = Zq6MenuPadNavForTest();
    EXPECT_EQ(nav.nav_x, c.nav_x) << c.what;
    EXPECT_EQ(nav.nav_y, c.nav_y) << c.what;
  }
  // A guitar's stick (its tilt sensor) is not used.
  for (uint32_t u = 0; u < 4; ++u) Feed(0, u, 0, true, 30000, 30000);
  EXPECT_EQ(Zq6MenuPadNavForTest().nav_x, 0);
}

// Apply on a bare ImGui context, the way the stand-in drawer runs its frames.
class MenuPadApply : public MenuPad {
 protected:
  // ImGui's NewFrame needs a display size and a built font atlas, so both are set up here; a null
  // IniFilename keeps ImGui from writing a settings file.
  void SetUp() override {
    MenuPad::SetUp();
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  void TearDown() override {
    ImGuiCompat_ForgetIO(ImGui::GetIO());
    ImGui::DestroyContext(context_);
    MenuPad::TearDown();
  }
  // One frame with Apply called in its middle; the navigation inputs the frame read at its start.
  std::vector<float> Frame(bool apply = true) {
    // NavInputs are copied right after NewFrame and before Apply, so they show what the previous
    // frame's Apply left.
    ImGuiCompat_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    std::vector<float> read(std::begin(io.NavInputs), std::end(io.NavInputs));
    if (apply) Zq6MenuPadApply(io);
    ImGui::EndFrame();
    return read;
  }
  ImGuiContext* context_ = nullptr;
};

TEST_F(MenuPadApply, NavigationReachesTheNextFrameStaysWhileHeldAndIsReleasedOnce) {
  ImGuiIO& io = ImGui::GetIO();
  Feed(0, 0, kA | kDown, false, -20000, 0);
  Frame();
  // While the menu is closed, Apply does not turn on gamepad navigation.
  EXPECT_EQ(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad, 0) << "nothing while closed";

  Zq6MenuPadSetOpen(true);
  Feed(0, 0, kA | kDown, false, -20000, 0);
  std::vector<float> read = Frame();  // frame N: Apply inside it
  // Frame N read its inputs before Apply ran, so Activate is still 0 here and shows up from the
  // next frame on.
  EXPECT_EQ(read[ImGuiNavInput_Activate], 0.0f);
  EXPECT_NE(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad, 0);
  EXPECT_NE(io.BackendFlags & ImGuiBackendFlags_HasGamepad, 0);
  for (int frame = 0; frame < 3; ++frame) {
    read = Frame();
    EXPECT_EQ(read[ImGuiNavInput_Activate], 1.0f) << frame;
    EXPECT_EQ(read[ImGuiNavInput_DpadDown], 1.0f) << frame;
    EXPECT_EQ(read[ImGuiNavInput_LStickLeft], 1.0f) << frame;
    EXPECT_EQ(read[ImGuiNavInput_Cancel], 0.0f) << frame;
    EXPECT_EQ(read[ImGuiNavInput_FocusPrev], 0.0f) << frame;
  }
  read = Frame(false);
  EXPECT_EQ(read[ImGuiNavInput_Activate], 1.0f) << "held until released, also in a frame without Apply";

  // Closing keeps the held inputs for one more frame, and that frame's Apply clears them; the
  // frame after reads all zeros.
  Zq6MenuPadSetOpen(false);
  Frame();  // the release, once
  read = Frame();
  for (float value : read) EXPECT_EQ(value, 0.0f);
  Feed(0, 0, kA, false, -20000, 0);  // closed: not merged
  read = Frame();
  EXPECT_EQ(read[ImGuiNavInput_Activate], 0.0f);
}

TEST(MenuPadHelp, Text) {
  EXPECT_STREQ(Zq6MenuPadHelp(),
               "Guitar / gamepad: strum or D-pad = move, green (A) = select, red (B) = back, yellow / orange (or "
               "bumpers) = previous / next tab. Hold START + SELECT to close.");
}

// The whole pad path: a virtual gamepad holding START and BACK, read through the pad service.
TEST(MenuPadThroughThePadPath, AHeldStartAndBackTogglesOnce) {
  // The keyboard_player flag is turned off for this test and restored at its end.
  const std::string keyboard = rex::cvar::GetFlagByName("keyboard_player");
  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_player", "off"));
  Zq6MenuPadResetForTest();
  zq6plat::InputCore::Options options;
  ASSERT_TRUE(zq6plat::InputCore::InitSdl(options)) << SDL_GetError();
  rex::testing::VirtualPad gamepad;
  gamepad.name = "Menu Gamepad";
  // A nonzero id means the virtual pad was attached.
  const uint32_t pad = rex::testing::AttachVirtualPad(gamepad);
  ASSERT_NE(pad, 0u);
  std::atomic<int> toggles{0};
  Zq6MenuPadSetToggle([&toggles] { ++toggles; });
  {
    // The input system with the native driver and the controller assignment make up the pad path
    // that Zq6PadGetState reads.
    auto system = std::make_unique<rex::input::InputSystem>(false);
    auto driver = Zq6CreateNativeInputDriver();
    driver->OnWindowAvailable(nullptr);
    system->AddDriver(std::move(driver));
    Zq6InstallControllerAssignmentInto(system.get());

    using Clock = std::chrono::steady_clock;
    const auto read = [] {
      zq6rt::PadState state;
      // 0xFFFF marks a failed read, so the waits below can tell no state apart from released
      // buttons.
      return Zq6PadGetState(0, &state) == 0 ? state.buttons : uint16_t(0xFFFF);
    };
    // One 10 s deadline covers all three waits.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read() == 0xFFFF && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    rex::testing::SetVirtualButton(pad, 4, true);  // SDL's back
    rex::testing::SetVirtualButton(pad, 6, true);  // SDL's start
    while (read() != kHold && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto held = Clock::now();
    ASSERT_EQ(read(), kHold);
    // The pad is read the whole time, so the held buttons keep reaching the menu pad as real time
    // passes.
    while (toggles == 0 && Clock::now() < deadline) {
      read();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The toggle must not come sooner than 690 ms after both buttons were first read as held.
    EXPECT_GE(Clock::now() - held, std::chrono::milliseconds(690));
    // A further 300 ms of the same hold must not toggle again.
    const auto more = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < more) {
      read();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(Zq6MenuPadTakeOpenedByPad());
  }
  // By now the block has closed, so the input system and its driver are gone before the pad is
  // detached and SDL is shut down.
  rex::testing::DetachVirtualPad(pad);
  zq6plat::InputCore::QuitSdl();
  Zq6MenuPadResetForTest();
  rex::cvar::SetFlagByName("keyboard_player", keyboard);
}

}  // namespace
