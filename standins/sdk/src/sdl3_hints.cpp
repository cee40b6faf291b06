// SDL3 hints over SDL2's: both keep hints by name, so SDL2 stores them. A few SDL3 hints have another
// name in SDL2; the rest (SDL3's own, such as the audio device's sample frames, which the audio streams
// read back when a device opens) are stored under their own name.
#include <SDL2/SDL.h>

#include <cstring>

namespace {
const char* Sdl2Name(const char* name) {
  if (name && std::strcmp(name, "SDL_AUDIO_DRIVER") == 0) return "SDL_AUDIODRIVER";
  return name;
}
bool SetHint2(const char* name, const char* value) { return SDL_SetHint(Sdl2Name(name), value) == SDL_TRUE; }
const char* GetHint2(const char* name) { return SDL_GetHint(Sdl2Name(name)); }
}  // namespace

#include <SDL3/SDL_hints.h>

bool zq6sdl3_SetHint(const char* name, const char* value) { return SetHint2(name, value); }
const char* zq6sdl3_GetHint(const char* name) { return GetHint2(name); }
