// The pads scene (ZQ6_DEMO_SCENE=pads), a scene of the frame loop (demo_frames.h): each frame the game
// reads the four users' pads through its imports, as a game's input loop does, and logs every change it
// sees:
//   "demo: PAD u=%u r=%u pkt=%u btn=%04x lt=%u rt=%u lx=%d ly=%d rx=%d ry=%d" per change of a user's
//   result or packet number, and "demo: CAPS u=%u r=%u type=%u sub=%u flags=%04x btn=%04x" on the first
//   frame and whenever that user's result changes.
// The scene ends early once user 0 presses back, as a game's menu is left.
#include <array>
#include <cstdio>
#include <cstring>

#include "demo_frames.h"

namespace {

constexpr uint32_t kUsers = 4;
constexpr uint32_t kFlagGamepad = 1;
constexpr uint32_t kFlagAnyUser = 1u << 30;
constexpr uint32_t kBadArguments = 160;
constexpr uint32_t kNotConnected = 1167;
constexpr uint16_t kBackButton = 0x0020;

int16_t Signed(uint16_t v) { return int16_t(v); }

struct PadSeen {
  bool any = false;
  uint32_t result = 0;
  uint32_t packet = 0;
};

class PadReader {
 public:
  explicit PadReader(demo::Guest& guest) : guest_(guest), state_(guest.scratch()), caps_(guest.scratch() + 0x20) {}

  // False once user 0 pressed back.
  bool Frame(uint32_t frame) {
    for (uint32_t u = 0; u < kUsers; ++u) ReadUser(u);
    // Now and then the calls a game also makes: no record, the any-user index and the any-user flag.
    if (frame % 30 == 7) {
      // Without a record: the SDK refuses it, the host's pad service answers whether the pad is there.
      const uint32_t no_record = guest_.Call(zq6lists::kImp_XamInputGetState, {0, kFlagGamepad, 0});
      guest_.Check(no_record == kBadArguments || no_record == 0 || no_record == kNotConnected,
                   "pad state without a record gives a pad result");
      guest_.Call(zq6lists::kImp_XamInputGetState, {255, kFlagGamepad, state_});
      guest_.Call(zq6lists::kImp_XamInputGetState, {0, kFlagGamepad | kFlagAnyUser, state_});
    }
    return !back_pressed_;
  }

 private:
  void ReadUser(uint32_t u) {
    std::memset(guest_.base() + state_, 0, 16);
    const uint32_t r = guest_.Call(zq6lists::kImp_XamInputGetState, {u, kFlagGamepad, state_});
    const uint8_t* s = guest_.base() + state_;
    const uint32_t packet = guest_.Load32(state_);
    PadSeen& seen = seen_[u];
    const bool result_changed = !seen.any || seen.result != r;
    if (result_changed || seen.packet != packet) {
      char line[160];
      std::snprintf(line, sizeof line, "demo: PAD u=%u r=%u pkt=%u btn=%04x lt=%u rt=%u lx=%d ly=%d rx=%d ry=%d", u, r,
                    packet, Load16(s + 4), s[6], s[7], Signed(Load16(s + 8)), Signed(Load16(s + 10)),
                    Signed(Load16(s + 12)), Signed(Load16(s + 14)));
      demo::Log(1, line);
    }
    if (result_changed) Capabilities(u);
    if (u == 0 && r == 0 && (Load16(s + 4) & kBackButton)) back_pressed_ = true;
    seen = {true, r, packet};
  }

  void Capabilities(uint32_t u) {
    std::memset(guest_.base() + caps_, 0, 20);
    const uint32_t r = guest_.Call(zq6lists::kImp_XamInputGetCapabilities, {u, kFlagGamepad, caps_});
    const uint8_t* c = guest_.base() + caps_;
    char line[128];
    std::snprintf(line, sizeof line, "demo: CAPS u=%u r=%u type=%u sub=%u flags=%04x btn=%04x", u, r, c[0], c[1],
                  Load16(c + 2), Load16(c + 4));
    demo::Log(1, line);
  }

  static uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

  demo::Guest& guest_;
  uint32_t state_;
  uint32_t caps_;
  std::array<PadSeen, kUsers> seen_{};
  bool back_pressed_ = false;
};

class PadsScene : public demo::FrameScene {
 public:
  explicit PadsScene(demo::Guest& guest) : FrameScene(guest), pads_(guest) {}
  bool Draw(uint32_t frame) override { return pads_.Frame(frame); }

 private:
  PadReader pads_;
};

}  // namespace

DEMO_FRAME_SCENE(900, "pads", false, PadsScene);
