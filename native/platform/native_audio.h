// The native audio system's selection and installation, the audio-latency preset and the mute flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <rex/audio/audio_driver.h>
#include <rex/audio/audio_system.h>

#include "platform/audio_sink.h"

namespace rex {
struct RuntimeConfig;
}

// The SDK's audio system with the host's sink behind each driver: the runtime runs the game's
// render-driver callback, paced by the SDK semaphore that the sink's consumer releases per frame.
class NativeAudioSystem final : public rex::audio::AudioSystem {
 public:
  using rex::audio::AudioSystem::AudioSystem;
  ~NativeAudioSystem() override;

  // 0 and a started driver; 0xC0000001 and none when its sink cannot open.
  uint32_t CreateDriver(size_t index, rex::thread::Semaphore* semaphore, rex::audio::AudioDriver** out_driver) override;
  // Null is ignored.
  void DestroyDriver(rex::audio::AudioDriver* driver) override;
};

class NativeAudioDriver final : public rex::audio::AudioDriver {
 public:
  NativeAudioDriver(rex::memory::Memory* memory, rex::thread::Semaphore* semaphore);
  ~NativeAudioDriver() override;

  bool Open(uint32_t queue_frames);
  // The frame at a guest address goes to the sink; one that would cross the top of the guest space
  // is dropped and counted.
  void SubmitFrame(uint32_t guest_frame) override;

  const zq6plat::audio::AudioSink& sink() const { return sink_; }
  // "audio: 6 ch, ... submit gap ..." of this driver's sink.
  std::string StatsLine() const;

 private:
  void ReportStats();

  rex::thread::Semaphore* semaphore_;
  zq6plat::audio::AudioSink sink_;
  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::thread stats_thread_;
};

// Applies flag audio_latency: SDL's device buffer size hint always, and the guest audio queue depth
// (SDK flag audio_maxqframes) when the user left it at its default. Runs before any audio device opens.
void Zq6ApplyAudioLatency();

// True when Zq6ApplyAudioLatency chose the queue depth itself with a preset other than "balanced" and
// "safe"; false before it ran and when the user set audio_maxqframes.
bool Zq6AudioQueueIsAuto();

// True when flag audio_output is exactly "native".
bool Zq6NativeAudioSelected();

// Puts the native audio system into the configuration's audio-system factory.
void Zq6InstallNativeAudio(rex::RuntimeConfig& config);

// The current driver's statistics line, else the native pump's; empty when neither exists.
std::string Zq6AudioStatsLine();

// The process-wide mute flag: true while the SDK flag audio_mute is exactly "true". Same address for
// every call.
const std::atomic<bool>* Zq6AudioMuteFlag();
