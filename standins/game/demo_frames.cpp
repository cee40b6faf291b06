/*
 * Reads the frame loop's switches from the environment, keeps a registry of scenes filled by
 * static registrars, and plays the chosen scenes one after another on the calling guest thread.
 * PlayFrames sorts the registry by order, makes each chosen scene from the Guest, calls Begin,
 * then for each frame PlayFrame followed by pacing, then End. Pacing turns a FramePacer's absolute
 * deadlines into relative KeDelayExecutionThread waits. Once every scene has played, the functions
 * registered through AfterLastScene run, and the count of failed checks is returned.
 */
#include "demo_frames.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zq6_lists.h"

namespace demo {

// ---- switches ------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kDefaultFrames = 10;
constexpr auto kDefaultInterval = std::chrono::nanoseconds(16'667'000);
constexpr uint32_t kFlagGamepad = 1;
constexpr uint32_t kWaitUserMode = 1;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so the callers' fallbacks cover it too.
  return value && *value ? value : nullptr;
}

// A decimal number of the whole text, or `fallback`.
uint32_t EnvCount(const char* name, uint32_t fallback) {
  const char* text = Env(name);
  if (!text) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull would accept "-3" and wrap it to a huge value, hence the first-character test. "12ms"
  // stops at 'm', so *end is not 0 and the fallback is returned.
  return *end == 0 && text[0] != '-' && value <= UINT32_MAX ? static_cast<uint32_t>(value) : fallback;
}

}  // namespace

std::string_view AskedScene() {
  const char* scene = Env("ZQ6_DEMO_SCENE");
  return scene ? scene : "";
}

uint32_t FrameCount() { return EnvCount("ZQ6_DEMO_FRAMES", kDefaultFrames); }

std::chrono::nanoseconds FrameInterval() {
  const char* text = Env("ZQ6_DEMO_FRAME_MS");
  if (!text) return kDefaultInterval;
  char* end = nullptr;
  const double ms = std::strtod(text, &end);
  // Beyond a day is no frame interval either.
  if (*end != 0 || !(ms > 0) || ms > 86'400'000.0) return kDefaultInterval;
  // For example, "16.667" gives 16 667 000 ns. The bound above keeps the product within int64.
  // !(ms > 0) also rejects NaN.
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
}

bool Unpaced() {
  const char* text = Env("ZQ6_DEMO_UNPACED");
  return text && std::string_view(text) == "1";
}

uint32_t StallMs() { return EnvCount("ZQ6_DEMO_STALL_MS", 0); }

bool EndAsked() {
  const char* path = Env("ZQ6_DEMO_RUN_UNTIL");
  return path && access(path, F_OK) == 0;
}

std::chrono::nanoseconds Scaled(std::chrono::nanoseconds bound) {
  // The scale is read once per process, on the first call; 0 or anything above 100 becomes 1.
  static const uint32_t scale = [] {
    const uint32_t value = EnvCount("ZQ6_TEST_TIME_SCALE", 1);
    return value >= 1 && value <= 100 ? value : 1;
  }();
  return bound * scale;
}

// ---- pacing ---------------------------------------------------------------------------------------------

FramePacer::FramePacer() : deadline_(std::chrono::steady_clock::now()) {}

void FramePacer::NextDeadline(std::chrono::nanoseconds interval) { deadline_ += interval; }

int64_t FramePacer::Remaining100ns() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - std::chrono::steady_clock::now());
  // The count is rounded up to whole 100 ns units so that 1 to 99 ns left is still a wait of one
  // unit and not 0, which would end WaitForDeadline's loop early. For example, 250 ns left gives
  // -3. The negative sign marks the interval as relative.
  return left.count() > 0 ? -((left.count() + 99) / 100) : 0;
}

// ---- scenes ---------------------------------------------------------------------------------------------

void FrameScene::Present(uint32_t) {
  // A bare swap uses the loop's own 64 reserved words and passes 0 for the front buffer's fetch
  // constant.
  Swap(guest_.scratch() + FrameLoopRecords::kSwap, 0, FrameLoopRecords::kSwapWords);
}

void FrameScene::Swap(uint32_t packet, uint32_t front_fetch, uint32_t dwords) {
  guest_.Call(zq6lists::kImp_VdSwap, {packet, front_fetch, dwords, 0, 0, 0});
}

namespace {

struct SceneEntry {
  int order;
  const char* name;
  bool in_default_run;
  FrameSceneMaker make;
};

std::vector<SceneEntry>& Scenes() {
  // The registry is built on first use, so a registrar's static initialiser in any translation
  // unit finds it constructed. It is never destroyed.
  static auto* scenes = new std::vector<SceneEntry>();
  return *scenes;
}

volatile uint64_t g_stall_sink = 0;

// The stalled frame's extra time, spent computing as a long game frame would, so that this function's
// own code is what a sample of the stack finds.
[[gnu::noinline]] void StallFrame(uint32_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  uint64_t x = 1;
  while (std::chrono::steady_clock::now() < until) {
    // The inner loop runs 100000 steps between clock reads so that most of the time is spent in
    // this function's own code. The volatile sink keeps the result from being dropped.
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  g_stall_sink = x;
}

struct RunSettings {
  uint32_t frames;
  std::chrono::nanoseconds interval;
  bool paced;
  uint32_t stall_ms;
};

// One frame: the whole of a frame's work, in the order the header gives. False: the scene ended.
bool PlayFrame(Guest& guest, FrameScene& scene, uint32_t frame, uint32_t run_frame, const RunSettings& run) {
  guest.Call(zq6lists::kImp_XamInputGetCapabilities,
             {0, kFlagGamepad, guest.scratch() + FrameLoopRecords::kCapabilities});
  // run_frame counts across scenes, so only the third frame of the whole run stalls, in whichever
  // scene plays it.
  if (run.stall_ms && run_frame == kStalledFrame) {
    char line[64];
    std::snprintf(line, sizeof line, "demo: frame %u is late by %u ms", run_frame, run.stall_ms);
    Log(1, line);
    StallFrame(run.stall_ms);
  }
  if (!scene.Draw(frame)) return false;
  scene.Present(frame);
  return true;
}

void WaitForDeadline(Guest& guest, FramePacer& pacer, std::chrono::nanoseconds interval) {
  pacer.NextDeadline(interval);
  const uint32_t wait_record = guest.scratch() + FrameLoopRecords::kInterval;
  // Each wait may end before the deadline, so the loop repeats until Remaining100ns gives 0. A
  // frame already past its deadline skips the wait entirely.
  for (int64_t wait; (wait = pacer.Remaining100ns()) != 0;) {
    // The 64-bit interval is stored as two words, high word first: -3 gives FFFFFFFF then
    // FFFFFFFD.
    guest.Store32(wait_record, static_cast<uint32_t>(static_cast<uint64_t>(wait) >> 32));
    guest.Store32(wait_record + 4, static_cast<uint32_t>(wait));
    guest.Call(zq6lists::kImp_KeDelayExecutionThread, {kWaitUserMode, 0, wait_record});
  }
}

}  // namespace

namespace {

std::vector<void (*)(Guest&)>& AfterLastSceneFunctions() {
  static auto* functions = new std::vector<void (*)(Guest&)>();
  return *functions;
}

}  // namespace

void AfterLastScene(void (*fn)(Guest& guest)) {
  auto& functions = AfterLastSceneFunctions();
  // A function pointer already in the list is not added again.
  if (std::find(functions.begin(), functions.end(), fn) == functions.end()) functions.push_back(fn);
}

FrameSceneRegistrar::FrameSceneRegistrar(int order, const char* name, bool in_default_run, FrameSceneMaker make) {
  Scenes().push_back({order, name, in_default_run, make});
}

std::unique_ptr<FrameScene> MakeFrameScene(std::string_view name, Guest& guest) {
  for (const SceneEntry& entry : Scenes()) {
    if (name == entry.name) return entry.make(guest);
  }
  return nullptr;
}

uint32_t PlayFrames(PPCContext& ctx, uint8_t* base) {
  Guest guest(ctx, base);
  // A copy is sorted so the registry keeps its order. stable_sort leaves equal orders in
  // registration order, and the check below reports them.
  std::vector<SceneEntry> scenes = Scenes();
  std::stable_sort(scenes.begin(), scenes.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  for (size_t i = 1; i < scenes.size(); ++i) {
    guest.Check(scenes[i - 1].order != scenes[i].order, "frame scene numbers are unique");
  }
  const std::string_view asked = AskedScene();
  const RunSettings run = {FrameCount(), FrameInterval(), !Unpaced(), StallMs()};
  uint32_t run_frame = 0;
  bool named = false, ended = false;
  for (const SceneEntry& entry : scenes) {
    // With no scene asked, only default-run scenes play; otherwise only the scene of that name.
    if (asked.empty() ? !entry.in_default_run : asked != entry.name) continue;
    named = true;
    // After an end request, matching scenes are still counted as named (so the check below passes)
    // but are not played.
    if (ended) continue;
    const std::unique_ptr<FrameScene> scene = entry.make(guest);
    // A scene whose Begin fails gets no End call.
    if (!scene->Begin()) continue;
    FramePacer pacer;
    for (uint32_t frame = 0; frame < run.frames; ++frame, ++run_frame) {
      // A test that saw what it ran the frames for ends them (and the scenes after) before the count.
      if (frame > 0 && EndAsked()) {
        ended = true;
        break;
      }
      if (!PlayFrame(guest, *scene, frame, run_frame, run)) break;
      if (!run.paced) continue;
      const std::chrono::nanoseconds interval = scene->Interval(frame, run.interval);
      // Even a scene that paces itself moves the deadline on, so that if it falls back to the
      // loop's deadlines they stay in step with the frames played.
      if (scene->Pace()) {
        pacer.NextDeadline(interval);
      } else {
        WaitForDeadline(guest, pacer, interval);
      }
    }
    scene->End();
  }
  guest.Check(asked.empty() || named, "ZQ6_DEMO_SCENE names a scene of the frame loop");
  // The list is moved out, then cleared, because a moved-from vector's contents are unspecified.
  // It starts empty for the next PlayFrames.
  const std::vector<void (*)(Guest&)> after = std::move(AfterLastSceneFunctions());
  AfterLastSceneFunctions().clear();
  for (auto* fn : after) fn(guest);
  return guest.failures();
}

}  // namespace demo
