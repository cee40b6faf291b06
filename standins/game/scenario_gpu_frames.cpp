// GPU frames (ZQ6_DEMO_SCENE=gpu, and the default run): the demo's GPU program (demo_gpu.h), one frame of
// PM4 packets in the ring per frame, swapped into the ring and paced on the GPU's vertical blanks while
// they come.
#include "demo_frames.h"
#include "demo_gpu.h"

namespace {

class GpuFrames : public demo::FrameScene {
 public:
  explicit GpuFrames(demo::Guest& guest) : FrameScene(guest), gpu_(guest) {}
  bool Begin() override { return gpu_.Begin(); }
  bool Draw(uint32_t frame) override { return gpu_.Draw(frame); }
  void Present(uint32_t frame) override { gpu_.Present(frame); }
  bool Pace() override { return gpu_.PaceOnVerticalBlank(); }
  void End() override { gpu_.End(); }

 private:
  demo::gpu::GpuProgram gpu_;
};

}  // namespace

DEMO_FRAME_SCENE(200, "gpu", true, GpuFrames);
