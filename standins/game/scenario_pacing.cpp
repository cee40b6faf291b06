// The pacing scene (ZQ6_DEMO_SCENE=pacing): bare frames whose intervals ZQ6_DEMO_PACING lists in
// milliseconds, repeating: "16.667" steady, "16.667*50,80" a hitch after every 50 frames, "16.667*1300,20*70"
// a slow stretch after about 21 s. A list that does not read so is a failed check.
#include <cstdlib>
#include <string>
#include <vector>

#include "demo_frames.h"

namespace {

struct Step {
  std::chrono::nanoseconds interval;
  uint32_t count;
};

// "<ms>[*<count>]" items separated by commas; false for anything else.
bool ParsePacing(const char* text, std::vector<Step>* steps) {
  const char* at = text;
  for (;;) {
    char* end = nullptr;
    const double ms = std::strtod(at, &end);
    if (end == at || !(ms > 0) || ms > 60000) return false;
    uint32_t count = 1;
    if (*end == '*') {
      const char* digits = end + 1;
      const unsigned long n = std::strtoul(digits, &end, 10);
      if (end == digits || n == 0 || n > 1000000) return false;
      count = static_cast<uint32_t>(n);
    }
    steps->push_back({std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6)), count});
    if (*end == 0) return true;
    if (*end != ',') return false;
    at = end + 1;
  }
}

class PacingScene : public demo::FrameScene {
 public:
  using FrameScene::FrameScene;

  bool Begin() override {
    const char* text = std::getenv("ZQ6_DEMO_PACING");
    const bool ok = ParsePacing(text && *text ? text : "16.667", &steps_);
    guest_.Check(ok, "ZQ6_DEMO_PACING lists frame intervals as <ms>[*<count>],...");
    return ok;
  }
  bool Draw(uint32_t) override { return true; }
  std::chrono::nanoseconds Interval(uint32_t, std::chrono::nanoseconds) override {
    const Step& step = steps_[index_];
    if (++used_ == step.count) {
      used_ = 0;
      index_ = (index_ + 1) % steps_.size();
    }
    return step.interval;
  }

 private:
  std::vector<Step> steps_;
  size_t index_ = 0;
  uint32_t used_ = 0;
};

}  // namespace

DEMO_FRAME_SCENE(970, "pacing", false, PacingScene);
