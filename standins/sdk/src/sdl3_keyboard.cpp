// SDL3 keyboard functions over SDL2: the same scancodes, names and key-state bytes.
#include <SDL2/SDL.h>

// The key-state array is handed out as bool* unchanged, so each SDL2 0/1 byte must read as one
// bool.
static_assert(sizeof(bool) == sizeof(Uint8), "SDL3's bool states are SDL2's 0/1 bytes");

extern "C" {

int zq6sdl3_GetScancodeFromName(const char* name) {
  // A null or empty name answers SDL_SCANCODE_UNKNOWN without asking SDL2.
  if (!name || !*name) return SDL_SCANCODE_UNKNOWN;
  return int(SDL_GetScancodeFromName(name));
}

const char* zq6sdl3_GetScancodeName(int scancode) {
  // Out-of-range codes and a null SDL2 name both come back as an empty string.
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return "";
  const char* name = SDL_GetScancodeName(SDL_Scancode(scancode));
  return name ? name : "";
}

const bool* zq6sdl3_GetKeyboardState(int* numkeys) {
  return reinterpret_cast<const bool*>(SDL_GetKeyboardState(numkeys));
}

SDL_Window* zq6sdl3_GetKeyboardFocus(void) { return SDL_GetKeyboardFocus(); }

void zq6sdl3_PumpEvents(void) { SDL_PumpEvents(); }

}  // extern "C"
