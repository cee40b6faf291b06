// SDL3 subsystem start and stop over SDL2's: the flag bits are the same, the results are inverted
// (SDL2 answers 0 for success).
#include <SDL2/SDL.h>

#include <cstring>

#include "sdl3_internal.h"

namespace {
bool InitSubSystem2(uint32_t flags) { return SDL_InitSubSystem(flags) == 0; }
void QuitSubSystem2(uint32_t flags) { SDL_QuitSubSystem(flags); }
uint32_t WasInit2(uint32_t flags) { return SDL_WasInit(flags); }
const char* GetError2() { return SDL_GetError(); }
void Free2(void* memory) { SDL_free(memory); }
bool SetHint2(const char* name, const char* value) { return SDL_SetHint(name, value) == SDL_TRUE; }
}  // namespace

#include <SDL3/SDL_init.h>

bool zq6sdl3_InitSubSystem(SDL_InitFlags flags) {
  if (!InitSubSystem2(flags)) return false;
  if (flags & (SDL_INIT_JOYSTICK | SDL_INIT_GAMEPAD)) zq6sdl3::StartVirtualPadScript();
  return true;
}

void zq6sdl3_QuitSubSystem(SDL_InitFlags flags) {
  // The virtual-pad script never runs a command while a subsystem goes away under it.
  std::lock_guard lock(zq6sdl3::SubsystemMutex());
  QuitSubSystem2(flags);
}

SDL_InitFlags zq6sdl3_WasInit(SDL_InitFlags flags) { return WasInit2(flags); }
const char* zq6sdl3_GetError(void) { return GetError2(); }
void zq6sdl3_free(void* memory) { Free2(memory); }

bool zq6sdl3_SetAppMetadataProperty(const char* name, const char* value) {
  if (!name) return false;
  // SDL2 learns the application's name from a hint; the other metadata have no SDL2 counterpart.
  if (std::strcmp(name, SDL_PROP_APP_METADATA_NAME_STRING) == 0) return SetHint2("SDL_APP_NAME", value);
  return true;
}
