/*
 * Records the platform handles and pixel size of the game's first SDL window for the renderer, and
 * fits the window to its display. Zq6NativeWindowOpened takes the handles once from that window's
 * properties, trying Wayland before X11, and publishes them by a release store of `ready`;
 * Zq6GetNativeWindow returns false until an acquire load sees it, then hands out pointers to the
 * atomic size, so its reader follows every later Zq6NativeWindowResized, which also calls the
 * registered listener. Zq6FitWindowToDisplay shrinks the configured size to the room the display
 * leaves, moves the window when needed and keeps the result for Zq6NativeWindowFit.
 */
#include "overlay/native_window.h"

#include <SDL3/SDL_init.h>
#include <SDL3/SDL_properties.h>
#include <SDL3/SDL_video.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include <rex/cvar.h>
#include <rex/ui/window.h>

#include "overlay/menu_rules.h"
#include "rt/flags.h"


namespace {

// The handles are written once, before `ready` is published; the size follows every resize.
struct WindowRecord {
  // Released last by Zq6NativeWindowOpened, so a reader that sees true also sees kind, display and
  // surface.
  std::atomic<bool> ready{false};
  int32_t kind = 0;
  void* display = nullptr;
  uintptr_t surface = 0;
  // Relaxed loads and stores suffice: only the number itself is read, and no other data is
  // published with it.
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
};
WindowRecord g_window;

// Told after every resize (Zq6SetNativeWindowResizeListener).
std::atomic<void (*)()> g_resize_listener{nullptr};

bool IsOpen(const rex::ui::Window* window) {
  const auto phase = window->phase();
  // Counts every phase from kOpening through kClosing, both included, so it relies on the enum's
  // declared order.
  return phase >= rex::ui::Window::Phase::kOpening && phase <= rex::ui::Window::Phase::kClosing;
}

// What the last fit asked for and gave, and whether the open window was waited for once (UI thread).
Zq6WindowFit g_fit;
// Set after the first SyncWindow, so the wait for the window manager happens at most once per
// process.
bool g_synced = false;

// The display the window is on; before it has an SDL window, the one it opens on: the display numbered by
// flag monitor, else the first. 0 when SDL knows none.
SDL_DisplayID DisplayOf(SDL_Window* sdl) {
  if (sdl) return SDL_GetDisplayForWindow(sdl);
  int count = 0;
  SDL_DisplayID* displays = SDL_GetDisplays(&count);
  const long monitor = zq6flags::LongFromText(rex::cvar::GetFlagByName("monitor"));
  SDL_DisplayID display = 0;
  // With three displays, monitor 2 picks the third; a negative value or one of 3 or more picks the
  // first.
  if (displays && count > 0) display = displays[monitor >= 0 && monitor < count ? monitor : 0];
  SDL_free(displays);
  return display;
}

// Where windows may lie on the display: its usable area (without panels), else its bounds; false when SDL
// can tell neither.
bool AreaOf(SDL_DisplayID display, zq6menu::ScreenArea* area) {
  SDL_Rect rect{};
  // The usable area is tried first and the full bounds only when it fails; a display id of 0 fails
  // at once.
  if (!display || (!SDL_GetDisplayUsableBounds(display, &rect) && !SDL_GetDisplayBounds(display, &rect))) return false;
  // An empty or negative rectangle is rejected so the casts below cannot wrap to huge sizes.
  if (rect.w <= 0 || rect.h <= 0) return false;
  *area = {rect.x, rect.y, uint32_t(rect.w), uint32_t(rect.h)};
  return true;
}

}  // namespace

SDL_Window* Zq6FirstSdlWindow() {
  int count = 0;
  SDL_Window** windows = SDL_GetWindows(&count);
  SDL_Window* first = windows && count > 0 ? windows[0] : nullptr;
  SDL_free(windows);
  return first;
}

void Zq6NativeWindowOpened(rex::ui::Window* window) {
  // Once the handles are published every later call returns here, so they never change afterwards.
  if (g_window.ready.load(std::memory_order_acquire)) return;
  SDL_Window* first = Zq6FirstSdlWindow();
  if (!first) {
    std::fprintf(stderr, "NATIVE WINDOW: no SDL window yet\n");
    return;
  }

  const SDL_PropertiesID props = SDL_GetWindowProperties(first);
  int32_t kind = 0;
  void* display = nullptr;
  uintptr_t surface = 0;
  if (void* wayland = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr)) {
    kind = zq6rt::NativeWindow::kWayland;
    display = wayland;
    surface = reinterpret_cast<uintptr_t>(SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr));
  } else if (void* x11 = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr)) {
    kind = zq6rt::NativeWindow::kX11;
    display = x11;
    // X11 names the window by a number rather than a pointer, hence the cast to store it in
    // surface.
    surface = uintptr_t(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  } else {
    std::fprintf(stderr, "NATIVE WINDOW: the SDL window has no Win32, Wayland or X11 surface\n");
    return;
  }

  int pixel_width = 0, pixel_height = 0;
  SDL_GetWindowSizeInPixels(first, &pixel_width, &pixel_height);
  // A negative or zero pixel size from SDL becomes 0.
  uint32_t width = uint32_t(pixel_width > 0 ? pixel_width : 0);
  uint32_t height = uint32_t(pixel_height > 0 ? pixel_height : 0);
  // The rex window's physical size wins when it is open and reports a non-zero value; SDL's size
  // is kept otherwise.
  if (window && IsOpen(window)) {
    if (const uint32_t w = window->GetActualPhysicalWidth()) width = w;
    if (const uint32_t h = window->GetActualPhysicalHeight()) height = h;
  }

  g_window.kind = kind;
  g_window.display = display;
  g_window.surface = surface;
  g_window.width.store(width, std::memory_order_relaxed);
  g_window.height.store(height, std::memory_order_relaxed);
  g_window.ready.store(true, std::memory_order_release);
  std::fprintf(stderr, "NATIVE WINDOW: %s surface, %ux%u\n", kind == zq6rt::NativeWindow::kWayland ? "Wayland" : "X11",
               width, height);
}

void Zq6NativeWindowResized(uint32_t width, uint32_t height) {
  g_window.width.store(width, std::memory_order_relaxed);
  g_window.height.store(height, std::memory_order_relaxed);
  // The listener runs on the thread that reported the resize, after both new values are stored.
  if (void (*listener)() = g_resize_listener.load(std::memory_order_acquire)) listener();
}

void Zq6SetNativeWindowResizeListener(void (*listener)()) {
  g_resize_listener.store(listener, std::memory_order_release);
}

uint32_t Zq6NativeWindowPixelWidth() { return g_window.width.load(std::memory_order_relaxed); }

uint32_t Zq6NativeWindowPixelHeight() { return g_window.height.load(std::memory_order_relaxed); }

bool Zq6NativeWindowDisplaySize(uint32_t* width, uint32_t* height) {
  SDL_Window* first = Zq6FirstSdlWindow();
  if (!first) return false;
  const SDL_DisplayID display = SDL_GetDisplayForWindow(first);
  // The desktop mode gives the display's own size, whatever mode the window currently uses.
  const SDL_DisplayMode* mode = display ? SDL_GetDesktopDisplayMode(display) : nullptr;
  if (!mode || mode->w <= 0 || mode->h <= 0) return false;
  *width = uint32_t(mode->w);
  *height = uint32_t(mode->h);
  return true;
}

void Zq6FitWindowToDisplay(rex::ui::Window& window, bool centre) {
  uint32_t width = 0, height = 0;
  window.ResolveConfiguredLogicalSize(width, height);
  // Before the window is open there is no SDL window to ask, and DisplayOf falls back to the
  // monitor flag.
  SDL_Window* sdl = IsOpen(&window) ? Zq6FirstSdlWindow() : nullptr;
  zq6menu::ScreenArea area;
  if (!AreaOf(DisplayOf(sdl), &area)) {
    // Nothing to fit to: the size as asked.
    window.SetDesiredLogicalSize(width, height);
    // Recorded as given exactly as asked, so a later real shrink is seen as new.
    g_fit = {width, height, width, height};
    return;
  }
  zq6menu::FrameBorders borders;
  if (sdl) {
    // A window just opened may not have its window manager's frame yet, which takes room on the display.
    if (!g_synced) {
      SDL_SyncWindow(sdl);
      g_synced = true;
    }
    SDL_GetWindowBordersSize(sdl, &borders.top, &borders.left, &borders.bottom, &borders.right);
  }
  const zq6menu::DisplaySize room = zq6menu::RoomFor(area, borders);
  const zq6menu::DisplaySize fitted = zq6menu::FitWindowSize(width, height, room);
  window.SetDesiredLogicalSize(fitted.width, fitted.height);
  // Only a windowed window is moved, and only when the placement differs from where it already is.
  if (sdl && !window.IsFullscreen()) {
    std::pair<int32_t, int32_t> at;
    SDL_GetWindowPosition(sdl, &at.first, &at.second);
    const std::pair<int32_t, int32_t> place = zq6menu::PlaceWindow(at, fitted, area, borders, centre);
    if (place != at) SDL_SetWindowPosition(sdl, place.first, place.second);
  }
  const Zq6WindowFit fit{width, height, fitted.width, fitted.height};
  // Logs only when the window was shrunk and the ask or the result differs from the last fit:
  // asking 2560x1440 and getting 1920x1040 logs once, and the same fit on the next call logs
  // nothing.
  const bool fitted_anew = (fit.width != fit.asked_width || fit.height != fit.asked_height) &&
                           (fit.asked_width != g_fit.asked_width || fit.asked_height != g_fit.asked_height ||
                            fit.width != g_fit.width || fit.height != g_fit.height);
  if (fitted_anew) {
    std::fprintf(stderr, "NATIVE WINDOW: %ux%u is larger than the display (room for %ux%u): the window is %ux%u\n",
                 width, height, room.width, room.height, fitted.width, fitted.height);
  }
  g_fit = fit;
}

Zq6WindowFit Zq6NativeWindowFit() { return g_fit; }

bool Zq6GetNativeWindow(zq6rt::NativeWindow* out) {
  if (!g_window.ready.load(std::memory_order_acquire)) return false;
  out->kind = g_window.kind;
  out->display = g_window.display;
  out->surface = g_window.surface;
  // These point at the record's own atomics, so the caller reads each later resize without calling
  // again.
  out->width = &g_window.width;
  out->height = &g_window.height;
  return true;
}
