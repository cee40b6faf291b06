// SDL3 window functions over SDL2. SDL2 has no window list and no window properties: the list is the SDK's
// own windows, and a window's property set answers from SDL2's window-manager information.
#include <cstring>
#include <vector>

// SDL2 and SDL3 both name their mode record SDL_DisplayMode: SDL2's is called SDL2_DisplayMode here.
#define SDL_DisplayMode SDL2_DisplayMode
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "ui/sdl_windows.h"
#undef SDL_DisplayMode

namespace {

// What SDL2 tells of a window's native handles.
struct NativeHandles {
  void* wayland_display = nullptr;
  void* wayland_surface = nullptr;
  void* x11_display = nullptr;
  int64_t x11_window = 0;
};

SDL_Window* WindowFromId2(uint32_t id) { return id ? SDL_GetWindowFromID(id) : nullptr; }
uint32_t WindowId2(SDL_Window* window) { return SDL_GetWindowID(window); }
const char* Title2(SDL_Window* window) { return SDL_GetWindowTitle(window); }

bool Handles2(SDL_Window* window, NativeHandles* out) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return false;
  switch (info.subsystem) {
    case SDL_SYSWM_X11:
      out->x11_display = info.info.x11.display;
      out->x11_window = int64_t(info.info.x11.window);
      return true;
    case SDL_SYSWM_WAYLAND:
      out->wayland_display = info.info.wl.display;
      out->wayland_surface = info.info.wl.surface;
      return true;
    default:
      return false;
  }
}

std::vector<SDL_Window*> Windows2() { return rex::ui::detail::SdlWindows(); }
void* Malloc2(size_t size) { return SDL_malloc(size); }
void SizeInPixels2(SDL_Window* window, int* w, int* h) { SDL_GetWindowSizeInPixels(window, w, h); }

}  // namespace

#include <SDL3/SDL_video.h>

namespace {

// A window's property set is its SDL window id under this tag (joysticks use 0x40000000).
constexpr SDL_PropertiesID kWindowProperties = 0x80000000u;

bool WindowHandles(SDL_PropertiesID props, NativeHandles* out) {
  if ((props & 0xC0000000u) != kWindowProperties) return false;
  return Handles2(WindowFromId2(props & ~kWindowProperties), out);
}

}  // namespace

extern "C" {

const char* zq6sdl3_GetWindowTitle(SDL_Window* window) { return window ? Title2(window) : ""; }

SDL_Window** zq6sdl3_GetWindows(int* count) {
  const std::vector<SDL_Window*> windows = Windows2();
  if (count) *count = int(windows.size());
  if (windows.empty()) return nullptr;
  auto** list = static_cast<SDL_Window**>(Malloc2((windows.size() + 1) * sizeof(SDL_Window*)));
  if (!list) return nullptr;
  std::memcpy(list, windows.data(), windows.size() * sizeof(SDL_Window*));
  list[windows.size()] = nullptr;
  return list;
}

SDL_PropertiesID zq6sdl3_GetWindowProperties(SDL_Window* window) {
  return window ? kWindowProperties | WindowId2(window) : 0;
}

void* zq6sdl3_GetPointerProperty(SDL_PropertiesID props, const char* name, void* default_value) {
  NativeHandles handles;
  if (!name || !WindowHandles(props, &handles)) return default_value;
  void* value = nullptr;
  if (std::strcmp(name, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER) == 0) value = handles.wayland_display;
  if (std::strcmp(name, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER) == 0) value = handles.wayland_surface;
  if (std::strcmp(name, SDL_PROP_WINDOW_X11_DISPLAY_POINTER) == 0) value = handles.x11_display;
  return value ? value : default_value;
}

int64_t zq6sdl3_GetNumberProperty(SDL_PropertiesID props, const char* name, int64_t default_value) {
  NativeHandles handles;
  if (!name || !WindowHandles(props, &handles)) return default_value;
  if (std::strcmp(name, SDL_PROP_WINDOW_X11_WINDOW_NUMBER) == 0 && handles.x11_display) return handles.x11_window;
  return default_value;
}

bool zq6sdl3_GetWindowSizeInPixels(SDL_Window* window, int* w, int* h) {
  int width = 0, height = 0;
  if (window) SizeInPixels2(window, &width, &height);
  if (w) *w = width;
  if (h) *h = height;
  return window != nullptr;
}

}  // extern "C"
