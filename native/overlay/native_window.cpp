#include "overlay/native_window.h"

#include <SDL3/SDL_init.h>
#include <SDL3/SDL_properties.h>
#include <SDL3/SDL_video.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <rex/cvar.h>
#include <rex/ui/window.h>

#include "overlay/render_options.h"
#include "rt/flags.h"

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

constexpr uint32_t kDefaultRenderHeight = 720;
constexpr uint32_t kMinRenderHeight = 360;
constexpr uint32_t kMaxRenderHeight = 4320;
constexpr uint32_t kAutoMinHeight = 720;
constexpr uint32_t kAutoMaxHeight = 2160;

uint32_t ClampAuto(long height) { return uint32_t(std::clamp<long>(height, kAutoMinHeight, kAutoMaxHeight)); }

// "auto": the fullscreen desktop's height, else the window's, else the configured window height, else 720.
uint32_t AutoRenderHeight() {
  const long window_height = zq6flags::LongFromText(rex::cvar::GetFlagByName("window_height"));
  if (rex::cvar::GetFlagByName("fullscreen") == "true") {
    if (const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(SDL_GetPrimaryDisplay())) return ClampAuto(mode->h);
  }
  if (const uint32_t pixels = Zq6NativeWindowPixelHeight()) return ClampAuto(pixels);
  return window_height >= 1 ? ClampAuto(window_height) : kAutoMinHeight;
}

std::optional<uint32_t> NamedRenderHeight(std::string_view name) {
  if (name == "4k" || name == "uhd") return 2160;
  if (name == "2k" || name == "qhd") return 1440;
  if (name == "hd") return 720;
  if (name == "fhd") return 1080;
  return std::nullopt;
}

bool IsOpen(const rex::ui::Window* window) {
  const auto phase = window->phase();
  return phase >= rex::ui::Window::Phase::kOpening && phase <= rex::ui::Window::Phase::kClosing;
}

}  // namespace

void Zq6NativeWindowOpened(rex::ui::Window* window) {
  if (g_window.ready.load(std::memory_order_acquire)) return;
  int count = 0;
  SDL_Window** windows = SDL_GetWindows(&count);
  SDL_Window* first = windows && count > 0 ? windows[0] : nullptr;
  SDL_free(windows);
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
  Zq6RenderOptionsWindowChanged();
}

uint32_t Zq6NativeWindowPixelWidth() { return g_window.width.load(std::memory_order_relaxed); }

uint32_t Zq6NativeWindowPixelHeight() { return g_window.height.load(std::memory_order_relaxed); }

bool Zq6GetNativeWindow(zq6rt::NativeWindow* out) {
  if (!g_window.ready.load(std::memory_order_acquire)) return false;
  out->kind = g_window.kind;
  out->display = g_window.display;
  out->surface = g_window.surface;
  out->width = &g_window.width;
  out->height = &g_window.height;
  return true;
}

uint32_t Zq6RenderHeight() {
  std::string text = FLAGS_render_resolution_storage_().get();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (const std::optional<uint32_t> named = NamedRenderHeight(text)) return *named;
  if (text == "auto") return AutoRenderHeight();
  const size_t x = text.find('x');
  const long height = zq6flags::LongFromText(x == std::string::npos ? text : text.substr(x + 1));
  return height >= kMinRenderHeight && height <= kMaxRenderHeight ? uint32_t(height) : kDefaultRenderHeight;
}
