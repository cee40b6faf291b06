// SDL3 window functions over SDL2. SDL2 has no window list and no window properties: the list is the SDK's
// own windows, and a window's property set answers from SDL2's window-manager information.
#include <cstring>
#include <vector>

// SDL2 and SDL3 both name their mode record SDL_DisplayMode and their rectangle SDL_Rect: SDL2's are
// called SDL2_DisplayMode and SDL2_Rect here.
#define SDL_DisplayMode SDL2_DisplayMode
#define SDL_Rect SDL2_Rect
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>

#include "ui/sdl_windows.h"
#undef SDL_Rect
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
void Size2(SDL_Window* window, int* w, int* h) { SDL_GetWindowSize(window, w, h); }
void Position2(SDL_Window* window, int* x, int* y) { SDL_GetWindowPosition(window, x, y); }
void SetPosition2(SDL_Window* window, int x, int y) { SDL_SetWindowPosition(window, x, y); }
bool Borders2(SDL_Window* window, int* top, int* left, int* bottom, int* right) {
  return SDL_GetWindowBordersSize(window, top, left, bottom, right) == 0;
}

// Whether a window manager runs on the X display (it names its window on the root).
bool WindowManagerRuns(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == 0) return false;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool named = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &count, &after, &data) == Success &&
                     type == XA_WINDOW && count == 1;
  if (data) XFree(data);
  return named;
}

// Waits until the window manager has taken the window in: on X11, until it has told the frame it draws
// around it, at most 500 ms; at once without a window manager, and on other video drivers. What SDL2
// learns meanwhile stays in its event queue for the message loop.
bool Sync2(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return true;
  Display* display = info.info.x11.display;
  const bool managed = WindowManagerRuns(display);
  const Uint64 until = SDL_GetTicks64() + 500;
  for (;;) {
    XSync(display, False);
    SDL_PumpEvents();
    int top = 0, left = 0, bottom = 0, right = 0;
    SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right);
    if (!managed || top || left || bottom || right) return true;
    if (SDL_GetTicks64() >= until) return false;
    SDL_Delay(5);
  }
}

}  // namespace

#include <SDL3/SDL_video.h>

namespace {

// A window's property set is its SDL window id under this tag (joysticks use 0x40000000).
constexpr SDL_PropertiesID kWindowProperties = 0x80000000u;

// An SDL2 query of two numbers of a window, as SDL3 answers it: both 0 and false for no window; either
// output may be null.
bool TwoValues(SDL_Window* window, void (*query)(SDL_Window*, int*, int*), int* a, int* b) {
  int first = 0, second = 0;
  if (window) query(window, &first, &second);
  if (a) *a = first;
  if (b) *b = second;
  return window != nullptr;
}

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
  return TwoValues(window, SizeInPixels2, w, h);
}

bool zq6sdl3_GetWindowSize(SDL_Window* window, int* w, int* h) { return TwoValues(window, Size2, w, h); }

bool zq6sdl3_GetWindowPosition(SDL_Window* window, int* x, int* y) { return TwoValues(window, Position2, x, y); }

bool zq6sdl3_SetWindowPosition(SDL_Window* window, int x, int y) {
  if (!window) return false;
  SetPosition2(window, x, y);
  return true;
}

bool zq6sdl3_SyncWindow(SDL_Window* window) { return window && Sync2(window); }

bool zq6sdl3_GetWindowBordersSize(SDL_Window* window, int* top, int* left, int* bottom, int* right) {
  int t = 0, l = 0, b = 0, r = 0;
  const bool told = window && Borders2(window, &t, &l, &b, &r);
  if (!told) t = l = b = r = 0;
  if (top) *top = t;
  if (left) *left = l;
  if (bottom) *bottom = b;
  if (right) *right = r;
  return told;
}

}  // extern "C"
