// The demo's frame loop: after the scenarios, at the end of the game's entry and before the
// ZQ6_DEMO_RUN_SECONDS hold, the game plays frames as a game's main loop does. Its switches:
//   ZQ6_DEMO_SCENE     the one scene to play ("pads", "d3d", ...); unset or empty: every scene of the
//                      default run, in order (a name that no scene has is a failed check)
//   ZQ6_DEMO_FRAMES    the frames of each scene played (default 10)
//   ZQ6_DEMO_FRAME_MS  the frame interval in milliseconds, fractions allowed (default 16.667)
//   ZQ6_DEMO_UNPACED   "1": no pacing, each frame follows the last at once
//   ZQ6_DEMO_STALL_MS  one early frame (the third of the run) is late by that many milliseconds, spent
//                      computing in a demo function of its own (what a stall watchdog samples)
//   ZQ6_DEMO_RUN_UNTIL a file whose appearance ends the frames (after the first) and the scenes after,
//                      and the ZQ6_DEMO_RUN_SECONDS hold (a test that saw what it ran them for)
//   ZQ6_TEST_TIME_SCALE how many times longer the bounds of the scenes' waits for the GPU are (a
//                      sanitized build's tests set it: the host runs that much slower there); 1 when unset
//
// Every frame, in this order (PlayFrame in demo_frames.cpp, the one place a frame's work is done):
//   1. XamInputGetCapabilities for user 0 through the import table, as a game polls its pad;
//   2. the stall, on the stalled frame;
//   3. the scene's Draw: the frame's work; false ends the scene without presenting this frame;
//   4. the scene's Present: exactly one VdSwap through the import table;
//   5. pacing: the scene's own Pace when it paces the frame itself (the GPU scene, on vertical blanks),
//      otherwise absolute deadlines from the scene's start, one interval apart (a scene may ask for its
//      own intervals), waited for with relative KeDelayExecutionThread waits, called again while time
//      remains (a late frame pushes no later one back; frames behind their deadline follow at once).
//
// VdSwap's arguments, one convention for every scene: r3 = the guest address of the dwords reserved for
// the swap packet (in the ring for GPU frames, otherwise a guest buffer of the scene's own; never 0),
// r4 = the guest address of the front buffer's six-word texture fetch constant, or 0 when the frame has
// none, r5 = the number of dwords reserved (at least the swap packet's size), r6 to r8 = 0. The default
// Present makes a bare swap: the loop's own buffer, no front buffer.
//
// A scene is a FrameScene subclass registered with DEMO_FRAME_SCENE(order, "name", in_default_run, Type);
// Type is made from the Guest that plays it, for one run of its frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "demo_guest.h"

namespace demo {

// ---- switches ------------------------------------------------------------------------------------------

// ZQ6_DEMO_SCENE, empty when unset.
std::string_view AskedScene();
// ZQ6_DEMO_FRAMES, or 10 when it is unset, empty or not a number.
uint32_t FrameCount();
// ZQ6_DEMO_FRAME_MS as an interval; 16.667 ms when unset or not a positive number.
std::chrono::nanoseconds FrameInterval();
// ZQ6_DEMO_UNPACED is "1".
bool Unpaced();
// ZQ6_DEMO_STALL_MS, 0 when unset or not a number.
uint32_t StallMs();
// ZQ6_DEMO_RUN_UNTIL names a file that exists.
bool EndAsked();
// A bound on waiting for the host, times ZQ6_TEST_TIME_SCALE (a whole number from 1 to 100; else 1).
std::chrono::nanoseconds Scaled(std::chrono::nanoseconds bound);

// The frame (counted over the whole run, from 0) that ZQ6_DEMO_STALL_MS makes late.
inline constexpr uint32_t kStalledFrame = 2;

// ---- pacing ---------------------------------------------------------------------------------------------

// Absolute deadlines, each the frame's interval after the last, the first counted from construction.
class FramePacer {
 public:
  FramePacer();

  // Moves on to the next frame's deadline, `interval` after the last.
  void NextDeadline(std::chrono::nanoseconds interval);
  // The relative wait left to the deadline in the kernel's unit (100 ns, negative: relative); 0 once
  // it has passed.
  int64_t Remaining100ns() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// ---- scenes ---------------------------------------------------------------------------------------------

// Guest records of the loop, in the top of the guest's scratch area (scenes use the scratch below
// kLoopRecords): the capabilities record of the per-frame poll, the wait interval and the bare swap's
// reserved dwords.
struct FrameLoopRecords {
  static constexpr uint32_t kLoopRecords = 0xE00;
  static constexpr uint32_t kCapabilities = 0xE00;  // 20 bytes
  static constexpr uint32_t kInterval = 0xE20;      // 8 bytes
  static constexpr uint32_t kSwap = 0xE40;
  static constexpr uint32_t kSwapWords = 64;
};
static_assert(FrameLoopRecords::kSwap + 4 * FrameLoopRecords::kSwapWords <= 0x1000);

class FrameScene {
 public:
  explicit FrameScene(Guest& guest) : guest_(guest) {}
  virtual ~FrameScene() = default;

  // Before the first frame; false: the scene cannot play (a failed check says why).
  virtual bool Begin() { return true; }
  // The frame's work before it is presented; false ends the scene without presenting this frame.
  virtual bool Draw(uint32_t frame) = 0;
  // Ends the frame with exactly one VdSwap through the import table; by default a bare swap.
  virtual void Present(uint32_t frame);
  // Paces the frame on something of its own (the GPU's vertical blanks); false: the loop's deadlines.
  virtual bool Pace() { return false; }
  // After the scene's last frame.
  virtual void End() {}
  // The time from this frame's deadline to the next one's; by default the loop's interval.
  virtual std::chrono::nanoseconds Interval(uint32_t frame, std::chrono::nanoseconds standard) { return standard; }

 protected:
  // VdSwap with the convention's arguments.
  void Swap(uint32_t packet, uint32_t front_fetch, uint32_t dwords);

  Guest& guest_;
};

using FrameSceneMaker = std::unique_ptr<FrameScene> (*)(Guest& guest);
struct FrameSceneRegistrar {
  FrameSceneRegistrar(int order, const char* name, bool in_default_run, FrameSceneMaker make);
};

// Plays the frames (see above) on the calling guest thread; returns the number of failed checks.
uint32_t PlayFrames(PPCContext& ctx, uint8_t* base);

// A new scene of the registered name, for a scene made of others; null when no scene has that name.
std::unique_ptr<FrameScene> MakeFrameScene(std::string_view name, Guest& guest);

// Runs `fn` once after the last scene of the frame loop (what several scenes share is freed there);
// asking twice for one function runs it once.
void AfterLastScene(void (*fn)(Guest& guest));

}  // namespace demo

// Registers scene `Type` (a FrameScene made from a Guest&) as `name`, played at place `order` (unique);
// `in_default_run`: played when ZQ6_DEMO_SCENE is unset.
#define DEMO_FRAME_SCENE(order, name, in_default_run, Type)                                         \
  static const ::demo::FrameSceneRegistrar DEMO_CAT(demo_frame_scene_registrar_, order)(             \
      order, name, in_default_run,                                                                   \
      [](::demo::Guest& guest) -> std::unique_ptr<::demo::FrameScene> { return std::make_unique<Type>(guest); })
