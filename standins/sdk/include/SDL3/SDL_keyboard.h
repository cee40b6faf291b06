// SDL3 keyboard: scancode names, the key-state array and the window with keyboard focus.
#pragma once

#include <SDL3/SDL_video.h>

extern "C" {

// USB usage numbers of the keys, as in SDL2 (0 = unknown); SDL_SCANCODE_COUNT states in the array.
typedef int SDL_Scancode;
#define SDL_SCANCODE_UNKNOWN 0
#define SDL_SCANCODE_COUNT 512

#define SDL_GetScancodeFromName zq6sdl3_GetScancodeFromName
#define SDL_GetScancodeName zq6sdl3_GetScancodeName
#define SDL_GetKeyboardState zq6sdl3_GetKeyboardState
#define SDL_GetKeyboardFocus zq6sdl3_GetKeyboardFocus

// 0 for a null, empty or unknown name.
SDL_Scancode zq6sdl3_GetScancodeFromName(const char* name);
// "" for a scancode without a name (never null).
const char* zq6sdl3_GetScancodeName(SDL_Scancode scancode);
// true for each key held as SDL last saw it (updated when events are pumped); numkeys (may be null)
// receives the array's length. Never null.
const bool* zq6sdl3_GetKeyboardState(int* numkeys);
// The window that has keyboard focus, or null.
SDL_Window* zq6sdl3_GetKeyboardFocus(void);

}  // extern "C"
