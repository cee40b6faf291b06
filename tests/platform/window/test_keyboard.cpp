// Keyboard play read from SDL's real key state: a stand-in window on an X display of the test's own,
// keys pressed with XTest (as a keyboard would), focus taken away by another X window.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <SDL3/SDL.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <rex/cvar.h>
#include <rex/ui/window.h>
#include <rex/ui/windowed_app_context.h>

#include "platform/keyboard.h"
#include "platform/menu_pad.h"
#include "support/child_run.h"
#include "support/own_display.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

// Bit 0 of a poll word marks the slot connected, bit 32 is the whammy key, and Buttons puts the 16
// button bits at bits 16 to 31: Buttons(0x1000) is 0x10000001.
constexpr uint64_t kConnected = 1;
constexpr uint64_t kWhammy = uint64_t(1) << 32;
uint64_t Buttons(uint16_t bits) { return kConnected | uint64_t(bits) << 16; }

// A fake clock in milliseconds: FretsOnlyStrumsNearANote installs TestClock and sets g_now_ms by
// hand, so strum windows are checked to the exact millisecond.
int64_t g_now_ms = 0;
int64_t TestClock() { return g_now_ms; }

using zq6test::WaitFor;

// A display, a focused stand-in window on it, and a second X connection that presses keys.
class KeyboardWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test runs on an X display of its own; DISPLAY and SDL_VIDEODRIVER are set before the app
    // context initializes so SDL opens that display over x11.
    ASSERT_TRUE(display_.Start());
    env_.Set("DISPLAY", display_.name());
    env_.Set("SDL_VIDEODRIVER", "x11");
    context_ = std::make_unique<rex::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
    window_ = rex::ui::Window::Create(*context_, "keys");
    ASSERT_TRUE(window_ && window_->Open());
    // Key() waits on SDL's key state, and the keyboard tests need the window focused, so events
    // are pumped until SDL names a focus window.
    ASSERT_TRUE(WaitFor([] {
      SDL_PumpEvents();
      return SDL_GetKeyboardFocus() != nullptr;
    })) << "the window never had keyboard focus";

    // A second connection to the same display sends the fake key events, as a separate keyboard
    // client would.
    x_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(x_, nullptr);
    // libXtst is opened at run time and XTestFakeKeyEvent looked up by name; the handle stays open
    // until TearDown because fake_key_ points into it.
    xtst_ = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(xtst_, nullptr) << dlerror();
    fake_key_ = reinterpret_cast<FakeKey>(dlsym(xtst_, "XTestFakeKeyEvent"));
    ASSERT_NE(fake_key_, nullptr);

    // Every key-action flag and keyboard_strum is saved so TearDown can put back whatever a test
    // rebinds.
    for (const Zq6KeyAction& action : kZq6KeyActions) {
      saved_.emplace_back(action.flag, rex::cvar::GetFlagByName(action.flag));
    }
    saved_.emplace_back("keyboard_strum", rex::cvar::GetFlagByName("keyboard_strum"));
    // The keyboard's state is reset and its bindings read from the flags, then slot 0 is made the
    // keyboard's, the slot most tests poll.
    Zq6KeyboardResetForTest();
    Zq6KeyboardRefreshBindings();
    Zq6SetKeyboardSlot(0);
  }

  void TearDown() override {
    // Flags are restored first; the keyboard is then wound down in the reverse of SetUp: menu
    // closed, no slot, real clock, state reset.
    for (const auto& [flag, value] : saved_) rex::cvar::SetFlagByName(flag, value);
    Zq6MenuPadSetOpen(false);
    Zq6SetKeyboardSlot(-1);
    Zq6KeyboardSetClockForTest(nullptr);
    Zq6KeyboardResetForTest();
    // The X connection is closed before the window and app context, and the library is unloaded
    // last.
    if (x_) XCloseDisplay(x_);
    window_.reset();
    context_.reset();
    if (xtst_) dlclose(xtst_);
  }

  // Presses or releases a key (an X keysym name such as "a" or "Shift_L") and waits until SDL's key
  // state shows it for the scancode.
  void Key(const char* keysym, bool down, int scancode) {
    // XKeysymToKeycode gives 0 for a keysym the display's keymap lacks, checked before any event
    // is sent.
    const KeyCode code = XKeysymToKeycode(x_, XStringToKeysym(keysym));
    ASSERT_NE(code, 0) << keysym;
    // XSync flushes the fake event and waits for the server to handle it; SDL sees it only once
    // its events are pumped, hence the wait.
    fake_key_(x_, code, down, 0);
    XSync(x_, False);
    ASSERT_TRUE(WaitFor([&] {
      SDL_PumpEvents();
      int count = 0;
      const bool* keys = SDL_GetKeyboardState(&count);
      // The scancode is checked against the length of SDL's array before indexing; the wait ends
      // only when the key reads as the requested state.
      return scancode < count && keys[scancode] == down;
    })) << keysym << (down ? " never went down" : " never came up");
  }

  // Gives the keyboard focus to a window of another program.
  void FocusElsewhere() {
    // A small window on this test's own X connection, owned by neither SDL nor the app, takes the
    // focus.
    const Window other = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(x_, other);
    XSync(x_, False);
    ASSERT_TRUE(WaitFor([&] {
      // Focus is requested again on each try until SDL reports that none of its windows has the
      // keyboard.
      XSetInputFocus(x_, other, RevertToParent, CurrentTime);
      XSync(x_, False);
      SDL_PumpEvents();
      return SDL_GetKeyboardFocus() == nullptr;
    }));
  }

  using FakeKey = int (*)(Display*, unsigned int, int, unsigned long);
  zq6test::OwnDisplay display_;
  zq6test::ScopedEnv env_;
  std::unique_ptr<rex::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<rex::ui::Window> window_;
  Display* x_ = nullptr;
  void* xtst_ = nullptr;
  FakeKey fake_key_ = nullptr;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(KeyboardWindow, DefaultBindingsGiveTheirBits) {
  // The first poll counts as a change although nothing is pressed, so the counter starts at 1.
  const Zq6KeyboardPollResult first = Zq6KeyboardPoll(0);
  EXPECT_EQ(first.word, kConnected);
  EXPECT_EQ(first.counter, 1u) << "the first reading counts as a change";
  struct Case {
    const char* keysym;
    int scancode;
    uint64_t word;
  };
  // Each row gives the keysym, the SDL scancode Key waits on, and the word while held; h has no
  // default binding and yields only the connected bit.
  const Case cases[] = {
      {"a", 4, Buttons(0x1000)},      {"s", 22, Buttons(0x2000)},     {"d", 7, Buttons(0x8000)},
      {"f", 9, Buttons(0x4000)},      {"g", 10, Buttons(0x0100)},     {"Up", 82, Buttons(0x0001)},
      {"Down", 81, Buttons(0x0002)},  {"Return", 40, Buttons(0x0010)}, {"space", 44, Buttons(0x0020)},
      {"Shift_L", 225, kConnected | kWhammy}, {"h", 11, kConnected},
  };
  uint32_t counter = first.counter;
  for (const Case& c : cases) {
    Key(c.keysym, true, c.scancode);
    const Zq6KeyboardPollResult held = Zq6KeyboardPoll(0);
    EXPECT_EQ(held.word, c.word) << c.keysym;
    // The counter rises by one per change of the word, once on press and once on release; an
    // unbound key changes nothing and counts nothing.
    if (c.word != kConnected) ++counter;
    EXPECT_EQ(held.counter, counter) << c.keysym;
    EXPECT_EQ(Zq6KeyboardPoll(0).counter, counter) << c.keysym << ": no change, no count";
    Key(c.keysym, false, c.scancode);
    EXPECT_EQ(Zq6KeyboardPoll(0).word, kConnected) << c.keysym;
    if (c.word != kConnected) ++counter;
  }
  Key("a", true, 4);
  Key("Shift_L", true, 225);
  // Held keys combine: green's bit and the whammy bit together, 0x10000001 | 1 << 32.
  EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(0x1000) | kWhammy);
  Key("a", false, 4);
  Key("Shift_L", false, 225);
}

TEST_F(KeyboardWindow, OnlyTheKeyboardsSlotIsConnected) {
  // With slot 1 the keyboard's, slot 0 reads as not connected with word and counter 0, and slot 2
  // is empty too; slot -1 then disconnects the keyboard from every slot.
  Zq6SetKeyboardSlot(1);
  Key("a", true, 4);
  EXPECT_EQ(Zq6KeyboardPoll(0).word, 0u);
  EXPECT_EQ(Zq6KeyboardPoll(0).counter, 0u);
  EXPECT_EQ(Zq6KeyboardPoll(1).word, Buttons(0x1000));
  EXPECT_EQ(Zq6KeyboardPoll(2).word, 0u);
  Zq6SetKeyboardSlot(-1);
  EXPECT_EQ(Zq6KeyboardPoll(0).word, 0u);
  EXPECT_EQ(Zq6KeyboardPoll(1).word, 0u);
  Key("a", false, 4);
}

TEST_F(KeyboardWindow, WithoutFocusOrWhileCapturingNothingIsPressed) {
  Key("a", true, 4);
  ASSERT_EQ(Zq6KeyboardPoll(0).word, Buttons(0x1000));
  // While a capture runs the game sees the slot connected with nothing pressed and counter 0, so a
  // key being bound does not reach it.
  Zq6KeyboardCaptureBegin();
  Zq6KeyboardPollResult poll = Zq6KeyboardPoll(0);
  EXPECT_EQ(poll.word, kConnected);
  EXPECT_EQ(poll.counter, 0u);
  Zq6KeyboardCaptureEnd();
  // Ending the capture makes the still-held key show again.
  EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(0x1000));

  // Without focus the reading matches a capture's: connected, nothing pressed, counter 0.
  FocusElsewhere();
  poll = Zq6KeyboardPoll(0);
  EXPECT_EQ(poll.word, kConnected);
  EXPECT_EQ(poll.counter, 0u);
}

TEST_F(KeyboardWindow, WhileTheMenuHasThePadsTheKeysAreKeptFromTheGame) {
  Key("Return", true, 40);  // start, which the menu reads as its own key too
  const Zq6KeyboardPollResult before = Zq6KeyboardPoll(0);
  ASSERT_EQ(before.word, Buttons(0x0010));
  // With the menu open the game's reading freezes: connected with no bits, and the counter kept at
  // its earlier value, unlike a capture, which reports 0.
  Zq6MenuPadSetOpen(true);
  Key("Shift_L", true, 225);  // whammy, pressed with the menu open
  for (int poll = 0; poll < 3; ++poll) {
    const Zq6KeyboardPollResult open = Zq6KeyboardPoll(0);
    EXPECT_EQ(open.word, kConnected) << "connected, nothing pressed";
    EXPECT_EQ(open.counter, before.counter) << "the number the game reads stays, as a pad's does";
  }
  Zq6MenuPadSetOpen(false);
  const Zq6KeyboardPollResult after = Zq6KeyboardPoll(0);
  // After closing, keys held from before and pressed during the menu show at once, and the counter
  // moves on from its old value.
  EXPECT_EQ(after.word, Buttons(0x0010) | kWhammy);
  EXPECT_GT(after.counter, before.counter);
  Key("Shift_L", false, 225);
  Key("Return", false, 40);
}

TEST_F(KeyboardWindow, CaptureReturnsANewKeyOnceAndNeverOneHeldBefore) {
  Key("a", true, 4);
  Zq6KeyboardCaptureBegin();
  // Capture reports only keys that go down after it began; a, held from before, is never reported,
  // even later.
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "") << "held since before the capture began";
  Key("Shift_L", true, 225);
  // Keys come back by SDL's scancode names, one per poll, each only once.
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "Left Shift");
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "") << "returned once";
  Key("a", false, 4);
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "");
  Key("Return", true, 40);
  Key("a", true, 4);
  // Two keys pressed between polls are queued and returned in press order; releasing a key returns
  // nothing.
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "Return") << "in the order they were pressed";
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "A");
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "");
  Zq6KeyboardCaptureEnd();
  for (const auto& [keysym, scancode] : {std::pair{"a", 4}, {"Shift_L", 225}, {"Return", 40}}) {
    Key(keysym, false, scancode);
  }
}

// A tap (pressed and released before the menu's next poll) is a key the player chose; one pressed while
// no capture ran is not, nor one pressed before the capture ended and polled after.
TEST_F(KeyboardWindow, CaptureTakesATapBetweenTwoPolls) {
  Key("b", true, 5);
  Key("b", false, 5);
  Zq6KeyboardCaptureBegin();
  // b went down and up before the capture began, so it is not queued.
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "") << "tapped before the capture began";
  Key("q", true, 20);
  Key("q", false, 20);
  // A press and release both before the next poll still yield the key.
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "Q");
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "");
  Key("w", true, 26);
  Key("w", false, 26);
  Zq6KeyboardCaptureEnd();
  // w was tapped while the capture ran but polled after it ended, so it is dropped.
  EXPECT_EQ(Zq6KeyboardCapturePoll(), "") << "the capture ended";
}

TEST_F(KeyboardWindow, UnknownKeyNamesBindNothing) {
  const std::string long_name(5000, 'K');
  // Names SDL cannot resolve: unknown, empty, 5000 characters, bytes that are not valid UTF-8, and
  // one holding a newline; each must leave green unbound, so a, green's default key, gives
  // nothing.
  for (const std::string& name : {std::string("NoSuchKey"), std::string(), long_name, std::string("\xc3\xa4\xff"),
                                  std::string("A\nB")}) {
    ASSERT_TRUE(rex::cvar::SetFlagByName("kb_green", name));
    Zq6KeyboardRefreshBindings();
    Key("a", true, 4);
    EXPECT_EQ(Zq6KeyboardPoll(0).word, kConnected) << name.substr(0, 20);
    Key("a", false, 4);
  }
  // Rebinding swaps roles: Left Shift, the default whammy key, now gives green's bit only, because
  // whammy moved to Return.
  ASSERT_TRUE(rex::cvar::SetFlagByName("kb_green", "Left Shift"));
  ASSERT_TRUE(rex::cvar::SetFlagByName("kb_whammy", "Return"));
  Zq6KeyboardRefreshBindings();
  Key("Shift_L", true, 225);
  EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(0x1000)) << "a rebound key";
  Key("Shift_L", false, 225);
}

TEST_F(KeyboardWindow, FretsOnlyStrumsNearANote) {
  // frets_only makes the keyboard add the strum bit 0x0002 on its own when a fret goes down near a
  // note, timed by the fake clock.
  Zq6KeyboardSetClockForTest(TestClock);
  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_strum", "frets_only"));
  Zq6KeyboardRefreshBindings();
  struct Case {
    const char* what;
    int64_t after_note_ms;
    bool strums;
  };
  // A fret press strums if it comes less than 500 ms after the last note: 499 does, 500 does not,
  // 0 does.
  const Case cases[] = {{"499 ms after a note", 499, true}, {"500 ms after a note", 500, false},
                        {"at the note", 0, true}};
  int64_t base = 10000;
  for (const Case& c : cases) {
    g_now_ms = base;
    Zq6KeyboardNoteInSong();
    g_now_ms = base + c.after_note_ms;
    Key("s", true, 22);
    EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(c.strums ? 0x2002 : 0x2000)) << c.what;
    // The added strum lasts 60 ms: with the press at t, a poll at t+59 still has 0x2002 and one at
    // t+60 has 0x2000.
    g_now_ms += 59;
    EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(c.strums ? 0x2002 : 0x2000)) << c.what << ", 59 ms on";
    g_now_ms += 1;
    EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(0x2000)) << c.what << ", 60 ms on";
    // A held fret does not strum again, however near the next note.
    Zq6KeyboardNoteInSong();
    g_now_ms += 10;
    EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(0x2000)) << c.what << ", held";
    Key("s", false, 22);
    // The release is polled so the next row starts with no fret held; base moves 100000 ms on so
    // no earlier note is near.
    Zq6KeyboardPoll(0);
    base += 100000;
  }
  // A second fret going down while one is held is new.
  g_now_ms = base;
  Zq6KeyboardNoteInSong();
  // a goes down at the note, then d goes down 100 ms later, still within 500 ms of it, so the
  // reading is a and d plus strum: 0x1000 | 0x8000 | 0x0002 = 0x9002.
  Key("a", true, 4);
  Zq6KeyboardPoll(0);
  g_now_ms += 100;
  Key("d", true, 7);
  EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(0x9002));
  Key("a", false, 4);
  Key("d", false, 7);

  // In pick mode no strum is added, even at the note; strumming is left to the player.
  ASSERT_TRUE(rex::cvar::SetFlagByName("keyboard_strum", "pick"));
  Zq6KeyboardRefreshBindings();
  g_now_ms += 100000;
  Zq6KeyboardNoteInSong();
  Key("s", true, 22);
  EXPECT_EQ(Zq6KeyboardPoll(0).word, Buttons(0x2000)) << "picking strums by hand";
  Key("s", false, 22);
}

TEST(KeyboardNames, ScancodesOfTheStandIn) {
  // These check SDL's own scancode name table, whose names the flags and capture results use;
  // unknown, empty, null and out-of-range inputs give 0 or "".
  EXPECT_EQ(SDL_GetScancodeFromName("Left Shift"), 225);
  EXPECT_EQ(SDL_GetScancodeFromName("Return"), 40);
  EXPECT_EQ(SDL_GetScancodeFromName("NoSuchKey"), 0);
  EXPECT_EQ(SDL_GetScancodeFromName(""), 0);
  EXPECT_EQ(SDL_GetScancodeFromName(nullptr), 0);
  EXPECT_STREQ(SDL_GetScancodeName(21), "R");
  EXPECT_STREQ(SDL_GetScancodeName(0), "");
  EXPECT_STREQ(SDL_GetScancodeName(512), "");
  EXPECT_STREQ(SDL_GetScancodeName(-1), "");
}

// Ctrl+R: the command is read once per process, so each case runs in a child of its own.
constexpr const char* kHotkeyCaseVariable = "ZQ6_TEST_HOTKEY_CASE";

TEST_F(KeyboardWindow, HotkeyChild) {
  const char* which = std::getenv(kHotkeyCaseVariable);
  // Run alone, the child case skips; the parent sets the case, the marks file and the command that
  // appends a line to it per run.
  if (!which) GTEST_SKIP() << "runs as a child of KeyboardHotkey.RunsTheCommandOncePerPress";
  const std::string marks = std::getenv("ZQ6_TEST_HOTKEY_MARKS");
  // Counts the lines in the marks file, one per run of the command; a file not yet written counts
  // 0.
  const auto lines = [&marks] {
    std::ifstream in(marks);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // twice repeats the press with Ctrl held; right uses Right Control, scancode 228, instead of
  // Left, 224.
  const int presses = std::string(which) == "twice" ? 2 : 1;
  const char* ctrl = std::string(which) == "right" ? "Control_R" : "Control_L";
  const int ctrl_scancode = std::string(which) == "right" ? 228 : 224;
  Key(ctrl, true, ctrl_scancode);
  for (int press = 0; press < presses; ++press) {
    Key("r", true, 21);
    // Twenty polls with R held: the command must run on the press, not once per poll.
    for (int i = 0; i < 20; ++i) Zq6KeyboardPoll(3);  // any player: the hotkey needs no slot
    // The command runs apart from the poll, so the marks file is waited on.
    ASSERT_TRUE(WaitFor([&] { return lines() >= size_t(press + 1); })) << "the command never ran";
    Key("r", false, 21);
    // R is released and polled so the next press counts as a new one.
    Zq6KeyboardPoll(3);
  }
  Key(ctrl, false, ctrl_scancode);
  Key("r", true, 21);
  Zq6KeyboardPoll(3);  // R without Ctrl
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a run too many would show by now
  // The parent matches this line against the expected count.
  std::printf("HOTKEY RUNS %zu\n", lines());
}

TEST(KeyboardHotkey, RunsTheCommandOncePerPress) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Case {
    const char* which;
    const char* runs;
  } cases[] = {{"held", "HOTKEY RUNS 1"}, {"right", "HOTKEY RUNS 1"}, {"twice", "HOTKEY RUNS 2"}};
  for (const Case& c : cases) {
    // Each case gets a fresh marks file so runs from one child do not carry into the next.
    zq6test::TempDir dir;
    const std::string marks = (dir.path() / "marks").string();
    zq6os::SpawnOptions options;
    options.argv = {self, "--gtest_filter=KeyboardWindow.HotkeyChild"};
    // ZQ6_CTRL_R_CMD holds a shell command that appends one line per run to this case's marks
    // file, quoted for the temp path.
    options.env = {{kHotkeyCaseVariable, c.which},
                   {"ZQ6_TEST_HOTKEY_MARKS", marks},
                   {"ZQ6_CTRL_R_CMD", "echo run >> '" + marks + "'"}};
    const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << c.which << "\n" << run.output;
    // held and right expect one run and twice expects two, so the R pressed without Ctrl at the
    // end of the child must run nothing.
    EXPECT_NE(run.output.find(c.runs), std::string::npos) << c.which << "\n" << run.output;
  }
}

}  // namespace
