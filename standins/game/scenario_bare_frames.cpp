// Bare frames (ZQ6_DEMO_SCENE=bare, and the default run): frames with no work of their own; each is the
// frame loop's pad poll and a bare swap.
#include "demo_frames.h"

namespace {

class BareFrames : public demo::FrameScene {
 public:
  using FrameScene::FrameScene;
  bool Draw(uint32_t) override { return true; }
};

}  // namespace

DEMO_FRAME_SCENE(100, "bare", true, BareFrames);
