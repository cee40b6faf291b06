// The intro scenes (ZQ6_DEMO_SCENE=intro or intro-keep), scenes of the frame loop (demo_frames.h): a
// game's start, from its logos to a song, with what the host's start-up aids act on.
//   logos  5 guest seconds (the guest tick count, so a faster guest clock shortens them), ended early by
//          user 0's A once they have shown 10 frames: "demo: logos ended by A at %.2f guest s", else
//          "demo: logos ended at %.2f guest s"
//   video  from the next frame: NtCreateFile of game:\Media\intro.wmv ("demo: intro video status=%08x
//          handle=%08x"), about a second of 40 ms frames, then NtClose (intro-keep never closes it, as a
//          game that keeps the video file open); a video that does not open goes straight to the menu
//   menu   2.5 s of 16.667 ms frames; every A press seen: "demo: menu A pressed %.2f s into the menu"
//   song   the song-note function (override slot 0) with a note object (500.0 and 0.7854 at +0x2B8 and
//          +0x2BC), with r3 = 0 and with other floats; each call must reach the game's own function
// User 0's pad is read once a frame.
#include <bit>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "demo_frames.h"

namespace {

constexpr uint64_t kGuestTicksPerSecond = 50'000'000;
constexpr double kLogosGuestSeconds = 5.0;
constexpr uint32_t kLogosBeforeA = 10;
constexpr uint32_t kVideoFrames = 25;
constexpr auto kVideoFrame = std::chrono::milliseconds(40);
constexpr double kMenuSeconds = 2.5;
constexpr uint16_t kButtonA = 0x1000;
constexpr uint32_t kFlagGamepad = 1;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kFileOpen = 1;
constexpr uint32_t kSongNoteSlot = 0;

// The scene's guest block.
struct Layout {
  static constexpr uint32_t kPad = 0x000;         // 16-byte pad state
  static constexpr uint32_t kHandle = 0x020;
  static constexpr uint32_t kIosb = 0x028;
  static constexpr uint32_t kName = 0x040;        // counted string
  static constexpr uint32_t kAttributes = 0x050;  // object attributes
  static constexpr uint32_t kNameBytes = 0x080;
  static constexpr uint32_t kNote = 0x100;        // song-note object, 0x2C0 bytes
  static constexpr uint32_t kSize = 0x1000;
};

class IntroScene : public demo::FrameScene {
 public:
  IntroScene(demo::Guest& guest, bool keep_video) : FrameScene(guest), keep_video_(keep_video) {}

  bool Begin() override {
    block_ = guest_.AllocateBlock(Layout::kSize);
    guest_.Check(block_ != 0, "intro: guest memory for the scene");
    start_ticks_ = demo::Contract()->guest_tick_count();
    return block_ != 0;
  }

  void End() override {
    if (block_) guest_.FreeBlock(block_);
  }

  bool Draw(uint32_t) override {
    const bool was_held = held_;
    held_ = ReadA();
    ++phase_frames_;
    switch (phase_) {
      case Phase::kLogos:
        Logos(held_);
        return true;
      case Phase::kVideo:
        Video();
        return true;
      case Phase::kMenu:
        Menu(held_ && !was_held);
        return true;
      case Phase::kSong:
        Song();
        return false;
    }
    return false;
  }

  std::chrono::nanoseconds Interval(uint32_t, std::chrono::nanoseconds standard) override {
    return phase_ == Phase::kVideo ? std::chrono::nanoseconds(kVideoFrame) : standard;
  }

 private:
  enum class Phase { kLogos, kVideo, kMenu, kSong };

  void Next(Phase phase) {
    phase_ = phase;
    phase_frames_ = 0;
    phase_start_ = std::chrono::steady_clock::now();
  }

  bool ReadA() {
    const uint32_t r = guest_.Call(zq6lists::kImp_XamInputGetState, {0, kFlagGamepad, block_ + Layout::kPad});
    return r == 0 && (demo::Load16(guest_.base(), block_ + Layout::kPad + 4) & kButtonA) != 0;
  }

  void Logos(bool a_held) {
    const double guest_s = double(demo::Contract()->guest_tick_count() - start_ticks_) / kGuestTicksPerSecond;
    const bool by_a = a_held && phase_frames_ > kLogosBeforeA;
    if (!by_a && guest_s < kLogosGuestSeconds) return;
    char line[80];
    std::snprintf(line, sizeof line, by_a ? "demo: logos ended by A at %.2f guest s" : "demo: logos ended at %.2f guest s",
                  guest_s);
    demo::Log(1, line);
    Next(Phase::kVideo);
  }

  void Video() {
    if (phase_frames_ == 1) {
      const uint32_t status = Open("game:\\Media\\intro.wmv");
      handle_ = status == 0 ? guest_.Load32(block_ + Layout::kHandle) : 0;
      char line[80];
      std::snprintf(line, sizeof line, "demo: intro video status=%08x handle=%08x", status, handle_);
      demo::Log(1, line);
      if (status != 0) return Next(Phase::kMenu);
    }
    if (phase_frames_ < kVideoFrames) return;
    if (!keep_video_) {
      guest_.Check(guest_.Call(zq6lists::kImp_NtClose, {handle_}) == 0, "intro: the video closes");
    }
    Next(Phase::kMenu);
  }

  void Menu(bool a_pressed) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - phase_start_).count();
    if (a_pressed) {
      char line[80];
      std::snprintf(line, sizeof line, "demo: menu A pressed %.2f s into the menu", s);
      demo::Log(1, line);
    }
    if (s >= kMenuSeconds) Next(Phase::kSong);
  }

  void Song() {
    const uint32_t note = block_ + Layout::kNote;
    const auto put = [&](float time, float angle) {
      guest_.Store32(note + 0x2B8, std::bit_cast<uint32_t>(time));
      guest_.Store32(note + 0x2BC, std::bit_cast<uint32_t>(angle));
    };
    const uint32_t before = demo::OriginalCalls(kSongNoteSlot);
    put(500.0f, 0.7854f);
    guest_.CallGame(kSongNoteSlot, {note});
    guest_.CallGame(kSongNoteSlot, {0});
    put(1500.0f, 0.5f);
    guest_.CallGame(kSongNoteSlot, {note});
    guest_.Check(demo::OriginalCalls(kSongNoteSlot) == before + 3, "intro: every song-note call reaches the game's own");
    demo::Log(1, "demo: song notes reported");
  }

  uint32_t Open(std::string_view path) {
    uint8_t* base = guest_.base();
    for (size_t i = 0; i < path.size(); ++i) base[block_ + Layout::kNameBytes + i] = uint8_t(path[i]);
    demo::Store16(base, block_ + Layout::kName, uint16_t(path.size()));
    demo::Store16(base, block_ + Layout::kName + 2, uint16_t(path.size()));
    guest_.Store32(block_ + Layout::kName + 4, block_ + Layout::kNameBytes);
    guest_.Store32(block_ + Layout::kAttributes, 0);
    guest_.Store32(block_ + Layout::kAttributes + 4, block_ + Layout::kName);
    guest_.Store32(block_ + Layout::kAttributes + 8, 0x40);  // OBJ_CASE_INSENSITIVE
    return guest_.Call(zq6lists::kImp_NtCreateFile, {block_ + Layout::kHandle, kGenericRead, block_ + Layout::kAttributes,
                                                     block_ + Layout::kIosb, 0, 0x80, 1, kFileOpen});
  }

  const bool keep_video_;
  uint32_t block_ = 0;
  uint64_t start_ticks_ = 0;
  Phase phase_ = Phase::kLogos;
  uint32_t phase_frames_ = 0;
  std::chrono::steady_clock::time_point phase_start_;
  uint32_t handle_ = 0;
  bool held_ = false;  // user 0's A at the last read
};

class IntroKeepScene : public IntroScene {
 public:
  explicit IntroKeepScene(demo::Guest& guest) : IntroScene(guest, true) {}
};

class IntroCloseScene : public IntroScene {
 public:
  explicit IntroCloseScene(demo::Guest& guest) : IntroScene(guest, false) {}
};

}  // namespace

DEMO_FRAME_SCENE(980, "intro", false, IntroCloseScene);
DEMO_FRAME_SCENE(985, "intro-keep", false, IntroKeepScene);
