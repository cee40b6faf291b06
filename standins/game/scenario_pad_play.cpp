// Play with the pads (ZQ6_DEMO_SCENE=pad-play): the targets scene's picture every frame while the game
// reads the four users' pads as the pads scene does (its "demo: PAD" and "demo: CAPS" lines), so that
// a run can drive the options menu over a drawn game with a controller. BACK does not end it: the scene
// plays until user 0 clicks the right stick (or ZQ6_DEMO_FRAMES run out).
#include <cstring>
#include <memory>

#include "demo_frames.h"

namespace {

constexpr uint32_t kFlagGamepad = 1;
constexpr uint16_t kRightThumb = 0x0080;
constexpr uint32_t kState = 0x40;  // scratch below the pads scene's records

class PadPlay : public demo::FrameScene {
 public:
  explicit PadPlay(demo::Guest& guest)
      : FrameScene(guest), picture_(demo::MakeFrameScene("targets", guest)), pads_(demo::MakeFrameScene("pads", guest)) {}

  bool Begin() override {
    guest_.Check(picture_ && pads_, "pad-play: the targets and pads scenes exist");
    return picture_ && pads_ && picture_->Begin() && pads_->Begin();
  }
  bool Draw(uint32_t frame) override {
    pads_->Draw(frame);  // the pads scene's own end on BACK is not this scene's
    if (RightThumbClicked()) return false;
    return picture_->Draw(frame);
  }
  void Present(uint32_t frame) override { picture_->Present(frame); }
  bool Pace() override { return picture_->Pace(); }
  void End() override {
    pads_->End();
    picture_->End();
  }
  std::chrono::nanoseconds Interval(uint32_t frame, std::chrono::nanoseconds standard) override {
    return picture_->Interval(frame, standard);
  }

 private:
  bool RightThumbClicked() {
    const uint32_t state = guest_.scratch() + kState;
    std::memset(guest_.base() + state, 0, 16);
    if (guest_.Call(zq6lists::kImp_XamInputGetState, {0, kFlagGamepad, state}) != 0) return false;
    const uint8_t* buttons = guest_.base() + state + 4;
    return ((buttons[0] << 8 | buttons[1]) & kRightThumb) != 0;
  }

  std::unique_ptr<demo::FrameScene> picture_;
  std::unique_ptr<demo::FrameScene> pads_;
};

}  // namespace

DEMO_FRAME_SCENE(910, "pad-play", false, PadPlay);
