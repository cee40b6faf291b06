// SDL3 displays and windows.
#pragma once

#include <cstdint>

#include <SDL3/SDL_properties.h>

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

// Windows (the SDK's window hands out its SDL window).
typedef struct SDL_Window SDL_Window;

#define SDL_GetPrimaryDisplay zq6sdl3_GetPrimaryDisplay
#define SDL_GetDesktopDisplayMode zq6sdl3_GetDesktopDisplayMode
#define SDL_GetDisplayForWindow zq6sdl3_GetDisplayForWindow

SDL_DisplayID zq6sdl3_GetPrimaryDisplay(void);
const SDL_DisplayMode* zq6sdl3_GetDesktopDisplayMode(SDL_DisplayID display);
// The display that holds the window (its centre); 0 for no window.
SDL_DisplayID zq6sdl3_GetDisplayForWindow(SDL_Window* window);

#define SDL_GetWindowTitle zq6sdl3_GetWindowTitle
#define SDL_GetWindows zq6sdl3_GetWindows
#define SDL_GetWindowProperties zq6sdl3_GetWindowProperties
#define SDL_GetWindowSizeInPixels zq6sdl3_GetWindowSizeInPixels

#define SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER "SDL.window.wayland.display"
#define SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER "SDL.window.wayland.surface"
#define SDL_PROP_WINDOW_X11_DISPLAY_POINTER "SDL.window.x11.display"
#define SDL_PROP_WINDOW_X11_WINDOW_NUMBER "SDL.window.x11.window"

const char* zq6sdl3_GetWindowTitle(SDL_Window* window);
// The windows that exist, oldest first, ended by null (free with SDL_free); count (may be null) gets
// their number. Null when there are none.
SDL_Window** zq6sdl3_GetWindows(int* count);
// The window's property set: its Wayland display and surface, or its X11 display and window id,
// whichever video driver the window runs on. 0 for no window.
SDL_PropertiesID zq6sdl3_GetWindowProperties(SDL_Window* window);
// The window's drawable size in pixels; false (both 0) for no window.
bool zq6sdl3_GetWindowSizeInPixels(SDL_Window* window, int* w, int* h);

}  // extern "C"
