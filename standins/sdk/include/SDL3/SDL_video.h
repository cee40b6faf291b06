// SDL3 displays and windows.
#pragma once

#include <cstdint>

#include <SDL3/SDL_properties.h>
#include <SDL3/SDL_rect.h>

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

#define SDL_GetDisplays zq6sdl3_GetDisplays
#define SDL_GetDisplayBounds zq6sdl3_GetDisplayBounds
#define SDL_GetDisplayUsableBounds zq6sdl3_GetDisplayUsableBounds

// The connected displays, 0-terminated (free with SDL_free); count (may be null) gets their number. Null
// on failure.
SDL_DisplayID* zq6sdl3_GetDisplays(int* count);
// The display's place and size on the desktop, in screen coordinates; false for an unknown display.
bool zq6sdl3_GetDisplayBounds(SDL_DisplayID display, SDL_Rect* rect);
// The part of the display that windows may take: its bounds less what the desktop keeps (panels, docks),
// as the window manager tells it; the bounds when it tells nothing. False for an unknown display.
bool zq6sdl3_GetDisplayUsableBounds(SDL_DisplayID display, SDL_Rect* rect);

#define SDL_GetWindowTitle zq6sdl3_GetWindowTitle
#define SDL_GetWindows zq6sdl3_GetWindows
#define SDL_GetWindowProperties zq6sdl3_GetWindowProperties
#define SDL_GetWindowSizeInPixels zq6sdl3_GetWindowSizeInPixels
#define SDL_GetWindowSize zq6sdl3_GetWindowSize
#define SDL_GetWindowPosition zq6sdl3_GetWindowPosition
#define SDL_SetWindowPosition zq6sdl3_SetWindowPosition
#define SDL_GetWindowBordersSize zq6sdl3_GetWindowBordersSize
#define SDL_SyncWindow zq6sdl3_SyncWindow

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
// The window's client area: its size, and the place of its top-left corner on the desktop, in screen
// coordinates. False (outputs 0) for no window.
bool zq6sdl3_GetWindowSize(SDL_Window* window, int* w, int* h);
bool zq6sdl3_GetWindowPosition(SDL_Window* window, int* x, int* y);
// Moves the window's client area to x, y (screen coordinates); the window manager may place it otherwise.
bool zq6sdl3_SetWindowPosition(SDL_Window* window, int x, int y);
// Waits until the window's pending changes (its showing, a move, a resize) have been taken by the window
// manager, or a time-out; false on the time-out.
bool zq6sdl3_SyncWindow(SDL_Window* window);
// The width of the frame the window manager puts around the window on each side; false (all 0) when
// it tells none (no window manager, or none that says).
bool zq6sdl3_GetWindowBordersSize(SDL_Window* window, int* top, int* left, int* bottom, int* right);

}  // extern "C"
