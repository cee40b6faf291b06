// The pad hooks called as the game calls them, over a small guest buffer, with a host-services double and
// the stand-in SDK's recorded exports. Their switches are read once per process, so each configuration
// runs in a child process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <rex/testing/import_calls.h>

#include "platform/hooks_input.h"
#include "platform/intro_skip.h"
#include "rt/boundary.h"
#include "rt/host_services.h"
#include "support/guest_call.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/in_child.h"

namespace {

using zq6test::CallGuest;

constexpr uint32_t kState = 0x1000;  // guest address of the state record
constexpr uint32_t kCaps = 0x2000;   // ... of the capabilities record

class PadHost : public zq6rt::InertServices {
 public:
  zq6rt::Settings GetSettings() override { return settings; }
  bool PadSourceAvailable() override { return source; }
  uint32_t PadGetState(uint32_t user, zq6rt::PadState* out) override {
    asked.push_back({user, out == nullptr});
    const auto it = pads.find(user);
    if (it == pads.end()) return zq6rt::kPadNotConnected;
    if (out) *out = it->second;
    return 0;
  }
  uint32_t PadGetCapabilities(uint32_t user, uint32_t flags, zq6rt::PadCaps* out) override {
    caps_asked.push_back({user, flags});
    const auto it = caps.find(user);
    if (it == caps.end()) return zq6rt::kPadNotConnected;
    *out = it->second;
    return 0;
  }
  zq6rt::KeyboardPad PollKeyboard(uint32_t user) override {
    polled.push_back(user);
    return user == keyboard_user ? keyboard : zq6rt::KeyboardPad{};
  }
  int32_t KeyboardSlot() override { return slot; }
  bool UserIsGuitar(uint32_t user) override { return guitars.count(user) != 0; }
  bool UserHasRealDevice(uint32_t user) override { return real.count(user) != 0; }

  zq6rt::Settings settings;
  bool source = true;
  std::map<uint32_t, zq6rt::PadState> pads;
  std::map<uint32_t, zq6rt::PadCaps> caps;
  uint32_t keyboard_user = 0xFFFFFFFF;
  zq6rt::KeyboardPad keyboard;
  int32_t slot = -1;
  std::set<uint32_t> guitars, real;
  std::vector<std::pair<uint32_t, bool>> asked;  // user, no record
  std::vector<std::pair<uint32_t, uint32_t>> caps_asked;
  std::vector<uint32_t> polled;
};

PadHost& InstallHost() {
  static PadHost host;
  zq6rt::SetHostServices(&host);
  return host;
}

struct Guest {
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0xAA);
  uint8_t* base() { return memory.data(); }
  std::vector<uint8_t> Bytes(uint32_t at, size_t n) { return {memory.begin() + at, memory.begin() + at + n}; }
  uint32_t State(uint32_t user, uint32_t flags, uint32_t record = kState) {
    return CallGuest(&__wrap___imp__XamInputGetState, base(), {user, flags, record});
  }
  uint32_t Caps(uint32_t user, uint32_t flags, uint32_t record = kCaps) {
    return CallGuest(&__wrap___imp__XamInputGetCapabilities, base(), {user, flags, record});
  }
};

using Bytes = std::vector<uint8_t>;

using zq6test::InChild;

void ClearEnvironment() {
  for (const char* name : {"ZQ6_XAM_INPUT", "ZQ6_TIMELINE", "ZQ6_INPUT_LOG", "ZQ6_INPUT_LOG_AXES", "ZQ6_INPUT_TRACE",
                           "ZQ6_SKIP_INTRO", "ZQ6_AUTOSTART", "ZQ6_SKIP_INTRO_BUTTONS", "ZQ6_SKIP_INTRO_PERIOD",
                           "ZQ6_SKIP_INTRO_MAX", "XDG_CONFIG_HOME", "ZQ6_BOUNDARY_TRACE"}) {
    unsetenv(name);
  }
  setenv("HOME", "/nonexistent-home", 1);
}

const char* const kNativeLine =
    "^INPUT native entries: XamInputGetState / XamInputGetCapabilities are answered by the hooks, the pad comes "
    "from the host\n$";

zq6rt::PadState Pad(uint32_t packet, uint16_t buttons, uint8_t lt = 0, uint8_t rt = 0, int16_t rx = 0, int16_t ry = 0) {
  zq6rt::PadState p;
  p.packet = packet;
  p.buttons = buttons;
  p.left_trigger = lt;
  p.right_trigger = rt;
  p.thumb_rx = rx;
  p.thumb_ry = ry;
  return p;
}

TEST(PadHooksDeathTest, TheHostAnswersAndTheStateIsWrittenBigEndian) {
  InChild(
      [] {
        ClearEnvironment();
        PadHost& host = InstallHost();
        zq6rt::PadState pad = Pad(0x01020304, 0x1234, 0x56, 0x78, 0x3344, -32768);
        pad.thumb_lx = -2;
        pad.thumb_ly = 0x1122;
        host.pads[0] = pad;
        Guest g;
        REQUIRE(g.State(0, 1) == 0);
        REQUIRE(g.Bytes(kState, 17) == (Bytes{0x01, 0x02, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFE, 0x11, 0x22,
                                              0x33, 0x44, 0x80, 0x00, 0xAA}));
        REQUIRE(host.asked.back() == std::make_pair(0u, false));

        // No record: the host is still asked and its answer returned; nothing else happens.
        host.polled.clear();
        REQUIRE(g.State(0, 1, 0) == 0 && host.asked.back() == std::make_pair(0u, true));
        REQUIRE(g.State(1, 1, 0) == 1167 && host.asked.back() == std::make_pair(1u, true));
        REQUIRE(host.polled.empty());

        // The any-user index and flag read user 0's pad; the keyboard is asked for the index as given.
        REQUIRE(g.State(255, 1) == 0 && host.asked.back().first == 0 && host.polled.back() == 255);
        REQUIRE(g.State(0x12FF, 0) == 0 && host.asked.back().first == 0);
        REQUIRE(g.State(1, 1u | 1u << 30) == 0 && host.asked.back().first == 0 && host.polled.back() == 1);

        // Flags: none, or the gamepad bit; anything else is not connected, without asking.
        const size_t asked = host.asked.size();
        REQUIRE(g.State(0, 0) == 0 && g.State(0, 3) == 0 && host.asked.size() == asked + 2);
        std::memset(g.base() + kState, 0xAA, 16);
        REQUIRE(g.State(0, 2) == 1167 && g.State(0, 0x100) == 0 && host.asked.size() == asked + 3);

        // Users 4 to 254: the service's answer, untouched record.
        std::memset(g.base() + kState, 0xAA, 16);
        REQUIRE(g.State(7, 1) == 1167 && g.State(254, 1) == 1167);
        REQUIRE(g.Bytes(kState, 16) == Bytes(16, 0xAA));
        REQUIRE(host.asked.back().first == 254);
        return 0;
      },
      kNativeLine);
}

TEST(PadHooksDeathTest, KeyboardPlayMergesIntoThePadOrReplacesAMissingOne) {
  InChild(
      [] {
        ClearEnvironment();
        PadHost& host = InstallHost();
        Guest g;
        // No pad for user 1, the keyboard plays it with green held and the whammy bar.
        host.keyboard_user = 1;
        host.keyboard = {.connected = true, .buttons = 0x1000, .whammy = true, .counter = 7};
        REQUIRE(g.State(1, 1) == 0);
        REQUIRE(g.Bytes(kState, 16) == (Bytes{0, 0, 0, 7, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0, 0}));
        // A pad and the keyboard on user 0: packets add (wrapping), buttons combine.
        host.keyboard_user = 0;
        host.keyboard = {.connected = true, .buttons = 0x0020, .whammy = false, .counter = 3};
        host.pads[0] = Pad(0xFFFFFFFE, 0x1001, 10, 20, 1234, 55);
        REQUIRE(g.State(0, 1) == 0);
        REQUIRE(g.Bytes(kState, 16) == (Bytes{0, 0, 0, 1, 0x10, 0x21, 10, 20, 0, 0, 0, 0, 0x04, 0xD2, 0, 55}));
        // A guitar's triggers read 0.
        host.guitars = {0};
        REQUIRE(g.State(0, 1) == 0 && g.base()[kState + 6] == 0 && g.base()[kState + 7] == 0);
        REQUIRE(g.base()[kState + 5] == 0x21);
        // Without the keyboard a missing pad stays missing and its record untouched.
        std::memset(g.base() + kState, 0xAA, 16);
        REQUIRE(g.State(2, 1) == 1167 && g.Bytes(kState, 16) == Bytes(16, 0xAA));
        return 0;
      },
      kNativeLine);
}

TEST(PadHooksDeathTest, CapabilitiesOfPadsGuitarsAndTheKeyboardPlayer) {
  InChild(
      [] {
        ClearEnvironment();
        PadHost& host = InstallHost();
        Guest g;
        zq6rt::PadCaps caps;
        caps.type = 1;
        caps.sub_type = 1;
        caps.flags = 0xABCD;
        caps.gamepad = Pad(0x99999999, 0xF3FF, 0xFF, 0xFE, 0x7FFF, -1);
        caps.left_motor = 0x1234;
        caps.right_motor = 0x5678;
        host.caps[0] = caps;
        REQUIRE(g.Caps(0, 1) == 0);
        REQUIRE(g.Bytes(kCaps, 21) == (Bytes{1, 1, 0xAB, 0xCD, 0xF3, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF,
                                             0x12, 0x34, 0x56, 0x78, 0xAA}));
        REQUIRE(host.caps_asked.back() == std::make_pair(0u, 1u));
        // No record: bad arguments, the host is not asked.
        const size_t asked = host.caps_asked.size();
        REQUIRE(g.Caps(0, 1, 0) == 160 && host.caps_asked.size() == asked);
        REQUIRE(g.Caps(0, 2) == 1167 && host.caps_asked.size() == asked);
        REQUIRE(g.Caps(255, 1) == 0 && host.caps_asked.back().first == 0);

        // Guitar sub-types the game does not know read as 7.
        struct Case {
          uint8_t type, sub, seen;
        } cases[] = {{1, 6, 7}, {1, 11, 7}, {1, 7, 7}, {1, 1, 1}, {1, 8, 8}, {2, 6, 6}};
        for (const Case& c : cases) {
          host.caps[0].type = c.type;
          host.caps[0].sub_type = c.sub;
          REQUIRE(g.Caps(0, 1) == 0 && g.base()[kCaps] == c.type && g.base()[kCaps + 1] == c.seen);
        }

        // The keyboard's player without a device of its own reads as a guitar with every fret.
        host.slot = 2;
        REQUIRE(g.Caps(2, 1) == 0);
        REQUIRE(g.Bytes(kCaps, 20) == (Bytes{1, 7, 0, 0, 0xF3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0, 0, 0, 0}));
        REQUIRE(g.Caps(2, 1, 0) == 160);
        host.caps[0] = caps;
        REQUIRE(g.Caps(255, 1) == 0 && g.base()[kCaps + 1] == 1);  // index 255 is not the keyboard's
        host.real = {2};
        std::memset(g.base() + kCaps, 0xAA, 20);
        REQUIRE(g.Caps(2, 1) == 1167 && g.Bytes(kCaps, 20) == Bytes(20, 0xAA));
        return 0;
      },
      kNativeLine);
}

// What the stand-in SDK answers in these tests: user 0 holds A, packet 5; other users are not connected.
void SdkState(PPCContext& ctx, uint8_t* base) {
  if (ctx.r3.u32 != 0 || ctx.r5.u32 == 0) {
    ctx.r3.u64 = ctx.r5.u32 == 0 ? 160 : 1167;
    return;
  }
  const uint8_t state[16] = {0, 0, 0, 5, 0x10, 0, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(base + ctx.r5.u32, state, 16);
  ctx.r3.u64 = 0;
}

TEST(PadHooksDeathTest, TheSwitchChoosesTheHostOrTheSdk) {
  struct Case {
    const char* setting;
    const char* env;  // ZQ6_XAM_INPUT, null for unset
    bool source;
    bool native;
  } cases[] = {{"native", nullptr, true, true}, {"native", "", true, true},     {"sdk", "native", true, true},
               {"native", "sdk", true, false},  {"native", nullptr, false, false}, {"Native", nullptr, true, false}};
  for (const Case& c : cases) {
    InChild(
        [&] {
          ClearEnvironment();
          if (c.env) setenv("ZQ6_XAM_INPUT", c.env, 1);
          PadHost& host = InstallHost();
          host.settings.xam_input = c.setting;
          host.source = c.source;
          host.pads[0] = Pad(1, 0x2000);
          rex::testing::SetImportBehaviour(zq6lists::kImp_XamInputGetState, &SdkState);
          const uint64_t sdk_before = rex::testing::ImportCalls(zq6lists::kImp_XamInputGetState).count;
          Guest g;
          REQUIRE(g.State(0, 1) == 0);
          const bool sdk_called = rex::testing::ImportCalls(zq6lists::kImp_XamInputGetState).count > sdk_before;
          REQUIRE(sdk_called == !c.native && host.asked.empty() == !c.native);
          REQUIRE(g.base()[kState + 4] == (c.native ? 0x20 : 0x10));
          // The keyboard merge applies to the SDK's answer too.
          host.keyboard_user = 1;
          host.keyboard = {.connected = true, .buttons = 0x0010, .whammy = false, .counter = 4};
          REQUIRE(g.State(1, 1) == 0 && g.Bytes(kState, 6) == (Bytes{0, 0, 0, 4, 0x00, 0x10}));
          host.keyboard_user = 0;
          REQUIRE(g.State(0, 1) == 0 && g.base()[kState + 3] == (c.native ? 1 : 5) + 4);
          rex::testing::SetImportBehaviour(zq6lists::kImp_XamInputGetState, nullptr);
          return 0;
        },
        c.native ? kNativeLine : "^$");
  }
}

// Reads user 0 `n` times; the packet numbers and buttons the game saw.
std::vector<std::pair<uint32_t, uint16_t>> Reads(Guest& g, int n) {
  std::vector<std::pair<uint32_t, uint16_t>> seen;
  for (int i = 0; i < n; ++i) {
    if (g.State(0, 1) != 0) return {};
    seen.push_back({zq6k::mem::LoadBE<uint32_t>(g.base() + kState), zq6k::mem::LoadBE<uint16_t>(g.base() + kState + 4)});
  }
  return seen;
}

TEST(PadHooksDeathTest, TheIntroSkipPulsesAButtonAndMovesThePacket) {
  InChild(
      [] {
        ClearEnvironment();
        setenv("ZQ6_SKIP_INTRO", "1", 1);
        PadHost& host = InstallHost();
        host.pads[0] = Pad(100, 0x0001);
        Guest g;
        // No record: not a read that counts.
        g.State(0, 1, 0);
        REQUIRE(zq6rt::hooks::detail::g_intro_poll_count.load() == 0);
        const std::vector<std::pair<uint32_t, uint16_t>> expected = {
            {101, 0x1001}, {101, 0x1001}, {101, 0x1001}, {101, 0x1001}, {102, 0x0001}, {102, 0x0001},
            {102, 0x0001}, {102, 0x0001}, {103, 0x1001}, {103, 0x1001}, {103, 0x1001}, {103, 0x1001}};
        REQUIRE(Reads(g, 12) == expected);
        // Every user's read advances the one schedule.
        host.pads[1] = Pad(0, 0);
        REQUIRE(g.State(1, 1) == 0 && zq6k::mem::LoadBE<uint32_t>(g.base() + kState) == 4);
        REQUIRE(zq6rt::hooks::detail::g_intro_poll_count.load() == 13);
        return 0;
      },
      kNativeLine);
  InChild(
      [] {
        ClearEnvironment();
        setenv("ZQ6_SKIP_INTRO", "1", 1);
        setenv("ZQ6_SKIP_INTRO_PERIOD", "0", 1);
        setenv("ZQ6_SKIP_INTRO_BUTTONS", "0x12345", 1);  // the low 16 bits count
        InstallHost().pads[0] = Pad(100, 0);
        Guest g;
        const auto seen = Reads(g, 10);
        REQUIRE(seen.size() == 10);
        for (const auto& [packet, buttons] : seen) REQUIRE(packet == 101 && buttons == 0x2345);
        return 0;
      },
      kNativeLine);
  InChild(
      [] {
        ClearEnvironment();  // the skip off: no pulses
        InstallHost().pads[0] = Pad(100, 0);
        Guest g;
        for (const auto& [packet, buttons] : Reads(g, 6)) REQUIRE(packet == 100 && buttons == 0);
        REQUIRE(zq6rt::hooks::detail::g_intro_poll_count.load() == 0);
        return 0;
      },
      kNativeLine);
}

TEST(PadHooksDeathTest, TheTimelineAndTheInputTrace) {
  InChild(
      [] {
        ClearEnvironment();
        setenv("ZQ6_TIMELINE", "1", 1);
        setenv("ZQ6_INPUT_TRACE", "1", 1);
        setenv("ZQ6_XAM_INPUT", "sdk", 1);  // no native line in the way
        PadHost& host = InstallHost();
        host.keyboard_user = 0;
        host.keyboard = {.connected = true, .buttons = 0, .whammy = false, .counter = 0};
        Guest g;
        for (int i = 1; i <= 400; ++i) {
          if (i == 300) host.keyboard.buttons = 0x1000;
          g.State(0, 1);
        }
        // CAPS: the first two calls per user, bytes only with a record (the SDK refuses a missing one).
        g.Caps(0, 1, 0);
        host.slot = 0;
        g.Caps(0, 1);
        g.Caps(0, 1);
        g.Caps(7, 1);
        return 0;
      },
      "^T\\+[0-9]+\\.[0-9]s first XamInputGetState\n"
      "GETSTATE call #1 at 0\\.0s\n"
      "PAD btn=0000 LX=0 LY=0 RX=0 RY=0\n"
      "GETSTATE call #200 at [0-9]+\\.[0-9]s\n"
      "PAD btn=1000 LX=0 LY=0 RX=0 RY=0\n"
      "GETSTATE call #400 at [0-9]+\\.[0-9]s\n"
      "CAPS user=0 result=160 \n"
      "CAPS user=0 result=0 01 07 00 00 f3 ff ff ff ff ff ff ff ff ff ff ff 00 00 00 00 \n$");
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The folder of the test's logs: made by the test, found again by its child processes (which run the test
// from its start in a fresh process) through the environment they inherit.
class LogFolder {
 public:
  LogFolder() {
    if (const char* inherited = std::getenv(kVariable)) {
      path_ = inherited;
      return;
    }
    dir_.emplace("zq6-input-log");
    path_ = dir_->path();
    setenv(kVariable, path_.c_str(), 1);
  }
  ~LogFolder() {
    if (dir_) unsetenv(kVariable);
  }
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  static constexpr const char* kVariable = "ZQ6_TEST_PAD_LOG_FOLDER";
  std::optional<zq6test::TempDir> dir_;
  std::filesystem::path path_;
};

TEST(PadHooksDeathTest, ThePadReadLog) {
  const LogFolder dir;
  const std::string axes_log = dir.File("axes.log");
  InChild(
      [&] {
        ClearEnvironment();
        setenv("ZQ6_INPUT_LOG", axes_log.c_str(), 1);
        setenv("ZQ6_INPUT_LOG_AXES", "1", 1);
        PadHost& host = InstallHost();
        Guest g;
        host.pads[0] = Pad(1, 0, 0, 0, 0, 0);
        g.State(0, 1);  // first read of user 0: a line
        g.State(0, 1);  // nothing changed
        host.pads[0] = Pad(2, 0, 0, 0, 4096, -4096);
        g.State(0, 1);  // moved by 4096: not enough
        host.pads[0] = Pad(3, 0, 0, 0, 4097, 0);
        g.State(0, 1);  // moved by more: a line
        host.pads[0] = Pad(4, 0x1000, 0, 0, 4097, 0);
        g.State(0, 1);  // buttons: a line
        host.pads[5] = Pad(1, 0x1000);
        g.State(5, 1);  // users 4 and up are not logged
        g.State(1, 1);  // not connected: no line
        return 0;
      },
      "^INPUT native entries");
  const std::vector<std::string> lines = Lines(axes_log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "# steady_clock ns of the XamInputGetState call, user, packet number, buttons (hex), rx, ry");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9]+ 0 1 0000 0 0"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("[0-9]+ 0 3 0000 4097 0"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("[0-9]+ 0 4 1000 4097 0"))) << lines[3];

  const std::string plain_log = dir.File("plain.log");
  InChild(
      [&] {
        ClearEnvironment();
        setenv("ZQ6_INPUT_LOG", plain_log.c_str(), 1);
        PadHost& host = InstallHost();
        Guest g;
        host.pads[2] = Pad(9, 0x0010, 0, 0, 30000, 0);
        g.State(2, 1);
        host.pads[2] = Pad(10, 0x0010, 0, 0, -30000, 0);
        g.State(2, 1);  // without the axes switch a stick move is no change
        return 0;
      },
      "^INPUT native entries");
  const std::vector<std::string> plain = Lines(plain_log);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0], "# steady_clock ns of the XamInputGetState call, user, packet number, buttons (hex)");
  EXPECT_TRUE(std::regex_match(plain[1], std::regex("[0-9]+ 2 9 0010"))) << plain[1];

  // On a full disk (the file-size limit) the log says why once, keeps only whole lines, and the pads are
  // still read.
  const std::string full_log = dir.File("full.log");
  const std::string told = "^INPUT native entries[^\n]*\nZQ6_INPUT_LOG: cannot write " + full_log + ": File too large\n$";
  InChild(
      [&] {
        ClearEnvironment();
        setenv("ZQ6_INPUT_LOG", full_log.c_str(), 1);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit room{400, 400};
        REQUIRE(setrlimit(RLIMIT_FSIZE, &room) == 0);
        PadHost& host = InstallHost();
        Guest g;
        for (uint32_t packet = 1; packet <= 40; ++packet) {
          host.pads[0] = Pad(packet, packet % 2 ? 0x1000 : 0);
          REQUIRE(g.State(0, 1) == 0);
        }
        return 0;
      },
      told.c_str());
  const std::vector<std::string> kept = Lines(full_log);
  ASSERT_GT(kept.size(), 1u);
  EXPECT_LE(zq6test::ReadWhole(full_log).size(), 400u);
  EXPECT_EQ(zq6test::ReadWhole(full_log).back(), '\n');

  // A log that cannot be made changes nothing.
  InChild(
      [] {
        ClearEnvironment();
        setenv("ZQ6_INPUT_LOG", "/nonexistent-folder/pads.log", 1);
        InstallHost().pads[0] = Pad(1, 0x1000);
        Guest g;
        REQUIRE(g.State(0, 1) == 0 && g.base()[kState + 4] == 0x10);
        return 0;
      },
      "^INPUT native entries");
}

}  // namespace
