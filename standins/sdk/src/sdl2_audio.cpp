/*
 * Opens SDL2's default playback device for 32-bit float output and forwards its buffer callback to
 * a plain function pointer, keeping SDL2 types inside this file. A heap Playback record pairs the
 * pull function with its user pointer and serves as SDL2's callback userdata. The record is
 * created before the device opens and freed only after the device closes, so the callback never
 * sees a freed record. The remaining functions wrap device enumeration, errors, hints and
 * allocation.
 */
#include "sdl2_audio.h"

#include <SDL2/SDL.h>

namespace rex::sdl2 {

struct Playback {
  PullFn pull;
  void* user;
  SDL_AudioDeviceID device = 0;
};

namespace {
void SDLCALL Trampoline(void* userdata, Uint8* stream, int len) {
  auto* playback = static_cast<Playback*>(userdata);
  playback->pull(playback->user, stream, len);
}
}  // namespace

Playback* OpenPlayback(int channels, int freq, int samples, PullFn pull, void* user, DeviceFormat* have) {
  // Checked first because the values are narrowed to Uint8 and Uint16 below; for example, 256
  // channels would become 0.
  if (channels < 1 || channels > 255 || samples < 1 || samples > 65535) {
    SDL_SetError("audio format out of range: %d channels, %d sample frames", channels, samples);
    return nullptr;
  }
  auto* playback = new Playback{pull, user};
  SDL_AudioSpec want{};
  want.freq = freq;
  want.format = AUDIO_F32SYS;
  want.channels = Uint8(channels);
  want.samples = Uint16(samples);
  want.callback = Trampoline;
  want.userdata = playback;
  SDL_AudioSpec got{};
  // No changes allowed: SDL2 converts to whatever the hardware takes, the callback sees the asked format.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
  // On failure the record is freed, and SDL's error text stays set for the caller.
  if (device == 0) {
    delete playback;
    return nullptr;
  }
  playback->device = device;
  have->channels = got.channels;
  have->freq = got.freq;
  have->samples = got.samples;
  return playback;
}

void ClosePlayback(Playback* playback) {
  if (!playback) return;
  SDL_CloseAudioDevice(playback->device);  // waits for a running callback
  delete playback;
}

void PausePlayback(Playback* playback, bool pause) { SDL_PauseAudioDevice(playback->device, pause ? 1 : 0); }

uint32_t PlaybackDevice(const Playback* playback) { return playback->device; }

int CountPlayback() { return SDL_GetNumAudioDevices(0); }
const char* PlaybackName(int index) { return SDL_GetAudioDeviceName(index, 0); }

bool PlaybackFormat(int index, DeviceFormat* format) {
  SDL_AudioSpec device_spec{};
  if (SDL_GetAudioDeviceSpec(index, 0, &device_spec) != 0) return false;
  format->channels = device_spec.channels;
  format->freq = device_spec.freq;
  format->samples = device_spec.samples;
  return true;
}

// Passed through "%s" so that a % in the text is not read as a format directive.
void SetError(const char* text) { SDL_SetError("%s", text); }
const char* Hint(const char* name) { return SDL_GetHint(name); }
void* Malloc(size_t size) { return SDL_malloc(size); }

}  // namespace rex::sdl2
