// SDL3 audio: playback device streams fed from a callback.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t SDL_AudioDeviceID;
#define SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK ((SDL_AudioDeviceID)0xFFFFFFFFu)

typedef enum SDL_AudioFormat {
  SDL_AUDIO_UNKNOWN = 0x0000u,
  SDL_AUDIO_S16 = 0x8010u,
  SDL_AUDIO_F32 = 0x8120u,  // 32-bit float, the machine's byte order (little-endian here)
} SDL_AudioFormat;

typedef struct SDL_AudioSpec {
  SDL_AudioFormat format;
  int channels;
  int freq;
} SDL_AudioSpec;

typedef struct SDL_AudioStream SDL_AudioStream;

// Called on the device's thread when it needs data: additional_amount bytes are missing from the
// stream's queue for the total_amount bytes the device takes now.
typedef void (*SDL_AudioStreamCallback)(void* userdata, SDL_AudioStream* stream, int additional_amount,
                                        int total_amount);

#define SDL_OpenAudioDeviceStream zq6sdl3_OpenAudioDeviceStream
#define SDL_GetAudioStreamDevice zq6sdl3_GetAudioStreamDevice
#define SDL_GetAudioDeviceFormat zq6sdl3_GetAudioDeviceFormat
#define SDL_GetAudioDeviceName zq6sdl3_GetAudioDeviceName
#define SDL_ResumeAudioStreamDevice zq6sdl3_ResumeAudioStreamDevice
#define SDL_PauseAudioStreamDevice zq6sdl3_PauseAudioStreamDevice
#define SDL_PutAudioStreamData zq6sdl3_PutAudioStreamData
#define SDL_GetAudioStreamQueued zq6sdl3_GetAudioStreamQueued
#define SDL_ClearAudioStream zq6sdl3_ClearAudioStream
#define SDL_DestroyAudioStream zq6sdl3_DestroyAudioStream
#define SDL_GetAudioPlaybackDevices zq6sdl3_GetAudioPlaybackDevices

// Opens a playback device (SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK for the default) with a stream of the
// given format bound to it; the device starts paused. Null on failure (SDL_GetError tells why). The
// device's buffer holds the hint "SDL_AUDIO_DEVICE_SAMPLE_FRAMES" sample frames (default 512).
SDL_AudioStream* zq6sdl3_OpenAudioDeviceStream(SDL_AudioDeviceID device, const SDL_AudioSpec* spec,
                                               SDL_AudioStreamCallback callback, void* userdata);
// The device a stream is bound to, 0 when none.
SDL_AudioDeviceID zq6sdl3_GetAudioStreamDevice(SDL_AudioStream* stream);
// The device's own format and its buffer size in sample frames; false when the device cannot tell.
bool zq6sdl3_GetAudioDeviceFormat(SDL_AudioDeviceID device, SDL_AudioSpec* spec, int* sample_frames);
// The device's name, null when unknown.
const char* zq6sdl3_GetAudioDeviceName(SDL_AudioDeviceID device);
bool zq6sdl3_ResumeAudioStreamDevice(SDL_AudioStream* stream);
bool zq6sdl3_PauseAudioStreamDevice(SDL_AudioStream* stream);
// Appends len bytes to the stream's queue; false when they do not fit.
bool zq6sdl3_PutAudioStreamData(SDL_AudioStream* stream, const void* buf, int len);
// Bytes queued in the stream and not yet taken by the device; -1 for a null stream.
int zq6sdl3_GetAudioStreamQueued(SDL_AudioStream* stream);
// Drops everything queued in the stream.
bool zq6sdl3_ClearAudioStream(SDL_AudioStream* stream);
// Closes the stream's device and frees the stream.
void zq6sdl3_DestroyAudioStream(SDL_AudioStream* stream);
// The playback devices, 0-terminated (free with SDL_free); their number goes to *count. Null on failure.
SDL_AudioDeviceID* zq6sdl3_GetAudioPlaybackDevices(int* count);

}  // extern "C"
