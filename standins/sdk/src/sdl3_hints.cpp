// SDL3 hints over SDL2's: both keep hints by name, so SDL2 stores them.
#include <SDL2/SDL.h>

namespace {
bool SetHint2(const char* name, const char* value) { return SDL_SetHint(name, value) == SDL_TRUE; }
const char* GetHint2(const char* name) { return SDL_GetHint(name); }
}  // namespace

#include <SDL3/SDL_hints.h>

bool zq6sdl3_SetHint(const char* name, const char* value) { return SetHint2(name, value); }
const char* zq6sdl3_GetHint(const char* name) { return GetHint2(name); }
