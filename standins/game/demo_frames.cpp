#include "demo_frames.h"

#include <cstdlib>

namespace demo {

bool SceneAsked(std::string_view scene) {
  const char* asked = std::getenv("ZQ6_DEMO_SCENE");
  return asked && scene == asked;
}

uint32_t FrameCount(uint32_t fallback) {
  const char* frames = std::getenv("ZQ6_DEMO_FRAMES");
  return frames && *frames ? static_cast<uint32_t>(std::strtoul(frames, nullptr, 10)) : fallback;
}

FramePacer::FramePacer(std::chrono::nanoseconds interval)
    : start_(std::chrono::steady_clock::now()), interval_(interval) {}

int64_t FramePacer::NextWait100ns() {
  ++frame_;
  const auto deadline = start_ + interval_ * frame_;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? -((left.count() + 99) / 100) : 0;
}

}  // namespace demo
