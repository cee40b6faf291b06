// The demo's frame-loop switches, shared by its scenes:
//   ZQ6_DEMO_SCENE   the one scene to run beside the default program ("pads", "d3d", ...); unset: none
//   ZQ6_DEMO_FRAMES  how many frames a scene runs (each scene has its own default)
// and the pacing of a frame loop that runs without a GPU to wait for: absolute deadlines, one interval
// apart from the loop's start, waited for with relative KeDelayExecutionThread waits, so a late frame
// does not push every later one back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace demo {

// True when ZQ6_DEMO_SCENE names the scene.
bool SceneAsked(std::string_view scene);

// ZQ6_DEMO_FRAMES, or `fallback` when it is unset or empty.
uint32_t FrameCount(uint32_t fallback);

class FramePacer {
 public:
  // Frames `interval` apart, the first deadline one interval after now.
  explicit FramePacer(std::chrono::nanoseconds interval);

  // The relative wait to the next frame's deadline in the kernel's unit (100 ns, negative: relative);
  // 0 when the deadline has passed. Each call moves on to the next deadline.
  int64_t NextWait100ns();

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds interval_;
  uint64_t frame_ = 0;
};

}  // namespace demo
