// SDL2's audio devices, as the SDL3 audio streams of the SDK use them. SDL2's headers stay inside
// sdl2_audio.cpp: their types share names with SDL3's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rex::sdl2 {

struct DeviceFormat {
  int channels = 0;
  int freq = 0;
  int samples = 0;  // the device buffer, in sample frames
};

// Fills len bytes of the device's buffer; runs on SDL2's device thread.
using PullFn = void (*)(void* user, uint8_t* out, int len);

struct Playback;

// Opens the default playback device paused, with 32-bit float samples in the machine's byte order; the
// format the device really has goes to *have. Null on failure (SDL's error text tells why).
Playback* OpenPlayback(int channels, int freq, int samples, PullFn pull, void* user, DeviceFormat* have);
// Closes the device (waiting for a running pull) and frees the playback.
void ClosePlayback(Playback* playback);
void PausePlayback(Playback* playback, bool pause);
// SDL2's id of the device (never 0).
uint32_t PlaybackDevice(const Playback* playback);

// Playback devices of the current driver: their number (-1 when unknown), and each one's name and
// format (false when the driver cannot tell).
int CountPlayback();
const char* PlaybackName(int index);
bool PlaybackFormat(int index, DeviceFormat* format);

void SetError(const char* text);
const char* Hint(const char* name);
void* Malloc(size_t size);

}  // namespace rex::sdl2
