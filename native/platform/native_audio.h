// The native audio system's selection and installation, the audio-latency preset and the mute flag.
#pragma once

#include <atomic>

namespace rex {
struct RuntimeConfig;
}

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

// The process-wide mute flag: true while the SDK flag audio_mute is exactly "true". Same address for
// every call.
const std::atomic<bool>* Zq6AudioMuteFlag();
