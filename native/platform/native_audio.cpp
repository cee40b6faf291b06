#include "platform/native_audio.h"

#include <string>

#include <SDL3/SDL.h>
#include <rex/cvar.h>
#include <rex/runtime_config.h>

#include "rt/flags.h"

namespace {

struct LatencyPreset {
  const char* device_sample_frames;
  const char* queue_frames;
  bool automatic;  // the low-latency preset lets the queue depth adapt
};

LatencyPreset PresetFor(const std::string& name) {
  if (name == "balanced") return {"256", "4", false};
  if (name == "safe") return {"512", "8", false};
  return {"128", "2", true};
}

std::atomic<bool> g_audio_queue_auto{false};

bool IsMuteText(const std::string& text) { return text == "true"; }

}  // namespace

void Zq6ApplyAudioLatency() {
  const LatencyPreset preset = PresetFor(FLAGS_audio_latency_storage_().get());
  SDL_SetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", preset.device_sample_frames);
  if (rex::cvar::GetFlagSource("audio_maxqframes") != rex::cvar::Source::kDefault) return;
  rex::cvar::SetFlagByName("audio_maxqframes", preset.queue_frames);
  g_audio_queue_auto.store(preset.automatic, std::memory_order_release);
}

bool Zq6AudioQueueIsAuto() { return g_audio_queue_auto.load(std::memory_order_acquire); }

bool Zq6NativeAudioSelected() { return FLAGS_audio_output_storage_().get() == "native"; }

// The native audio system is not part of this build: the SDK's audio system keeps playing the game.
void Zq6InstallNativeAudio(rex::RuntimeConfig&) {}

const std::atomic<bool>* Zq6AudioMuteFlag() {
  static std::atomic<bool>* const mute = [] {
    auto* flag = new std::atomic<bool>(IsMuteText(rex::cvar::GetFlagByName("audio_mute")));
    // The flag's own text, not the text it was set from: "1" sets the flag to "true" too.
    rex::cvar::RegisterChangeCallback("audio_mute", [flag](const std::string&, const std::string&) {
      flag->store(IsMuteText(rex::cvar::GetFlagByName("audio_mute")), std::memory_order_relaxed);
    });
    return flag;
  }();
  return mute;
}
