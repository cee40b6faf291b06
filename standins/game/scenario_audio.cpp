// The game's audio (ZQ6_DEMO_AUDIO=1, or "twice"): a render-driver client whose callback renders one
// frame per call, six channels each carrying its own sine, and submits it. The run lasts
// ZQ6_DEMO_AUDIO_SECONDS (default 3) and logs the callback rate once per second.
//
// Failure knobs: ZQ6_DEMO_AUDIO_STALL_MS=<ms> makes one callback in the middle of the run sleep that
// long (an underrun), ZQ6_DEMO_AUDIO_STALLS=<n> n such callbacks half a second apart;
// ZQ6_DEMO_AUDIO_BURST=<n> makes the middle callback submit n extra frames (an overrun).
// "twice" unregisters after half the run and registers again.
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "demo_guest.h"

namespace {

constexpr uint32_t kCallbackAddress = 0x826F0000;
constexpr uint32_t kContextWord = 0xC0FFEE01;
constexpr uint32_t kInvalidArgument = 0x80070057;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kRate = 48000.0;
constexpr float kAmplitude = 0.25f;
// Front left, front right, centre, low-frequency, surround left, surround right.
constexpr double kToneHz[6] = {440, 550, 660, 110, 770, 880};

// The block the scenario keeps its guest records in (allocated at the start).
struct AudioBlock {
  static constexpr uint32_t kDescriptor = 0x00;  // {callback, context}
  static constexpr uint32_t kBadDescriptor = 0x08;
  static constexpr uint32_t kHandle = 0x10;
  static constexpr uint32_t kMask = 0x14;
  static constexpr uint32_t kVolume = 0x18;
  static constexpr uint32_t kFrame = 0x100;  // 6 planes of 256 big-endian floats
  static constexpr uint32_t kSize = 0x2000;
};

std::atomic<uint32_t> g_block{0};
std::atomic<uint64_t> g_calls{0};
std::atomic<uint32_t> g_bad_context{0};
std::atomic<uint32_t> g_bad_submits{0};
std::atomic<uint64_t> g_stall_at{0};  // the first call that stalls or bursts (0: none)
std::atomic<uint32_t> g_stalls{1};    // how many calls stall, kStallSpacing apart
constexpr uint64_t kStallSpacing = 94;  // half a second of callbacks
double g_phase[6] = {};              // the callback's own: one callback runs at a time

uint32_t EnvNumber(const char* name, uint32_t otherwise) {
  const char* text = std::getenv(name);
  if (!text || !*text) return otherwise;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return *end == '\0' && value <= 3600000 ? uint32_t(value) : otherwise;
}

uint32_t Submit(PPCContext& ctx, uint8_t* base, uint32_t handle, uint32_t frame) {
  PPCContext call = ctx;
  call.r3.u64 = handle;
  call.r4.u64 = frame;
  demo::CallImport(zq6lists::kImp_XAudioSubmitRenderDriverFrame, call, base);
  return call.r3.u32;
}

}  // namespace

// The game's render-driver callback: r3 points at the runtime's object whose first word is the context.
DEMO_FUNCTION(kCallbackAddress, AudioCallback) {
  const uint64_t call = g_calls.fetch_add(1) + 1;
  if (demo::Load32(base, ctx.r3.u32) != kContextWord) g_bad_context.fetch_add(1);
  const uint32_t block = g_block.load();
  const uint32_t frame = block + AudioBlock::kFrame;
  for (uint32_t c = 0; c < 6; ++c) {
    const double step = kTwoPi * kToneHz[c] / kRate;
    for (uint32_t f = 0; f < 256; ++f) {
      const float sample = kAmplitude * float(std::sin(g_phase[c] + step * f));
      demo::Store32(base, frame + (c * 256 + f) * 4, std::bit_cast<uint32_t>(sample));
    }
    g_phase[c] = std::fmod(g_phase[c] + step * 256, kTwoPi);
  }
  const uint32_t handle = demo::Load32(base, block + AudioBlock::kHandle);
  const uint64_t first = g_stall_at.load();
  const bool special = call == first;
  const bool stall = call >= first && (call - first) % kStallSpacing == 0 && (call - first) / kStallSpacing < g_stalls;
  if (stall) {
    if (const uint32_t ms = EnvNumber("ZQ6_DEMO_AUDIO_STALL_MS", 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  if (Submit(ctx, base, handle, frame) != 0) g_bad_submits.fetch_add(1);
  if (special) {
    for (uint32_t i = EnvNumber("ZQ6_DEMO_AUDIO_BURST", 0); i > 0; --i) {
      if (Submit(ctx, base, handle, frame) != 0) g_bad_submits.fetch_add(1);
    }
  }
  if (call % 64 == 0) {
    PPCContext query = ctx;
    query.r3.u64 = handle;
    query.r4.u64 = block + AudioBlock::kMask;
    demo::CallImport(zq6lists::kImp_XAudioGetVoiceCategoryVolumeChangeMask, query, base);
    query.r3.u64 = 0;
    query.r4.u64 = block + AudioBlock::kVolume;
    demo::CallImport(zq6lists::kImp_XAudioGetVoiceCategoryVolume, query, base);
  }
}

DEMO_SCENARIO(600, "audio") {
  const char* mode = std::getenv("ZQ6_DEMO_AUDIO");
  if (!mode || !*mode || *mode == '0') return;
  const bool twice = std::string(mode) == "twice";
  const uint32_t seconds = std::max(1u, EnvNumber("ZQ6_DEMO_AUDIO_SECONDS", 3));
  g_stall_at = uint64_t(seconds) * 187 / 2;
  g_stalls = EnvNumber("ZQ6_DEMO_AUDIO_STALLS", 1);

  const uint32_t out = guest.scratch() + 0x800;
  guest.Check(guest.Call(zq6lists::kImp_XamAlloc, {0, AudioBlock::kSize, out}) == 0, "audio block");
  const uint32_t block = guest.Load32(out);
  if (!block) return;
  std::memset(guest.base() + block, 0, AudioBlock::kSize);
  g_block = block;
  guest.Store32(block + AudioBlock::kDescriptor, kCallbackAddress);
  guest.Store32(block + AudioBlock::kDescriptor + 4, kContextWord);
  guest.Store32(block + AudioBlock::kBadDescriptor, 0);
  guest.Store32(block + AudioBlock::kBadDescriptor + 4, kContextWord);

  char line[96];
  const uint32_t bad = guest.Call(zq6lists::kImp_XAudioRegisterRenderDriverClient,
                                  {block + AudioBlock::kBadDescriptor, block + AudioBlock::kHandle});
  std::snprintf(line, sizeof line, "demo: audio bad descriptor r=%08x", bad);
  demo::Log(1, line);
  guest.Check(bad == kInvalidArgument, "audio descriptor without a callback is refused");

  auto register_client = [&] {
    const uint32_t r = guest.Call(zq6lists::kImp_XAudioRegisterRenderDriverClient,
                                  {block + AudioBlock::kDescriptor, block + AudioBlock::kHandle});
    guest.Check(r == 0, "audio client registered");
    return r == 0;
  };
  auto unregister_client = [&] {
    guest.Call(zq6lists::kImp_XAudioUnregisterRenderDriverClient, {guest.Load32(block + AudioBlock::kHandle)});
  };
  if (!register_client()) return;
  uint64_t last = g_calls.load();
  auto last_time = std::chrono::steady_clock::now();
  for (uint32_t s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t now = g_calls.load();
    const auto now_time = std::chrono::steady_clock::now();
    // By the time that passed: a loaded machine wakes this thread late, and the late part is no second.
    const double elapsed = std::chrono::duration<double>(now_time - last_time).count();
    std::snprintf(line, sizeof line, "demo: audio callbacks %u/s", uint32_t(double(now - last) / elapsed + 0.5));
    demo::Log(1, line);
    last = now;
    last_time = now_time;
    if (twice && s == seconds / 2) {
      unregister_client();
      if (!register_client()) return;
    }
  }
  unregister_client();
  guest.Check(g_bad_context.load() == 0, "audio callback gets its context word");
  guest.Check(g_bad_submits.load() == 0, "every audio submit answers 0");
  guest.Check(guest.Load32(block + AudioBlock::kVolume) == std::bit_cast<uint32_t>(1.0f) || g_calls.load() < 64,
              "audio category volume");
}
