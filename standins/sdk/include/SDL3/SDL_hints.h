// SDL3 configuration hints.
#pragma once

extern "C" {

#define SDL_SetHint zq6sdl3_SetHint
#define SDL_GetHint zq6sdl3_GetHint

// Sets a hint at normal priority; false when it was not set.
bool zq6sdl3_SetHint(const char* name, const char* value);
// The hint's value, or null when it is not set.
const char* zq6sdl3_GetHint(const char* name);

}  // extern "C"
