#include "overlay/native_window.h"

#include <SDL3/SDL_init.h>
#include <SDL3/SDL_properties.h>
#include <SDL3/SDL_video.h>

#include <atomic>
#include <cstdio>

#include <rex/ui/window.h>


namespace {

// The handles are written once, before `ready` is published; the size follows every resize.
struct WindowRecord {
  std::atomic<bool> ready{false};
  int32_t kind = 0;
  void* display = nullptr;
  uintptr_t surface = 0;
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
};
WindowRecord g_window;

// Told after every resize (Zq6SetNativeWindowResizeListener).
std::atomic<void (*)()> g_resize_listener{nullptr};

bool IsOpen(const rex::ui::Window* window) {
  const auto phase = window->phase();
  return phase >= rex::ui::Window::Phase::kOpening && phase <= rex::ui::Window::Phase::kClosing;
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
    surface = uintptr_t(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  } else {
    std::fprintf(stderr, "NATIVE WINDOW: the SDL window has no Win32, Wayland or X11 surface\n");
    return;
  }

  int pixel_width = 0, pixel_height = 0;
  SDL_GetWindowSizeInPixels(first, &pixel_width, &pixel_height);
  uint32_t width = uint32_t(pixel_width > 0 ? pixel_width : 0);
  uint32_t height = uint32_t(pixel_height > 0 ? pixel_height : 0);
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
  const SDL_DisplayMode* mode = display ? SDL_GetDesktopDisplayMode(display) : nullptr;
  if (!mode || mode->w <= 0 || mode->h <= 0) return false;
  *width = uint32_t(mode->w);
  *height = uint32_t(mode->h);
  return true;
}

bool Zq6GetNativeWindow(zq6rt::NativeWindow* out) {
  if (!g_window.ready.load(std::memory_order_acquire)) return false;
  out->kind = g_window.kind;
  out->display = g_window.display;
  out->surface = g_window.surface;
  out->width = &g_window.width;
  out->height = &g_window.height;
  return true;
}
