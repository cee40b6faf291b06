// SDL3 displays and windows.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t SDL_DisplayID;

typedef struct SDL_DisplayMode {
  SDL_DisplayID displayID;
  uint32_t format;
  int w;
  int h;
  float pixel_density;
  float refresh_rate;
  int refresh_rate_numerator;
  int refresh_rate_denominator;
  void* internal;
} SDL_DisplayMode;

#define SDL_GetPrimaryDisplay zq6sdl3_GetPrimaryDisplay
#define SDL_GetDesktopDisplayMode zq6sdl3_GetDesktopDisplayMode

SDL_DisplayID zq6sdl3_GetPrimaryDisplay(void);
const SDL_DisplayMode* zq6sdl3_GetDesktopDisplayMode(SDL_DisplayID display);

// Windows (the SDK's window hands out its SDL window).
typedef struct SDL_Window SDL_Window;

#define SDL_GetWindowTitle zq6sdl3_GetWindowTitle

const char* zq6sdl3_GetWindowTitle(SDL_Window* window);

}  // extern "C"
