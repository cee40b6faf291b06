// SDL3 displays over SDL2. SDL3 display ids are SDL2 display indices plus one; 0 means no display.
#include <map>
#include <memory>
#include <mutex>
#include <optional>

// SDL2 and SDL3 both name their mode record SDL_DisplayMode and their rectangle SDL_Rect: SDL2's are
// called SDL2_DisplayMode and SDL2_Rect here.
#define SDL_DisplayMode SDL2_DisplayMode
#define SDL_Rect SDL2_Rect
#include <SDL2/SDL.h>
#undef SDL_Rect
#undef SDL_DisplayMode

namespace {

// The SDL2 calls, made before the SDL3 header renames these names to the stand-in's functions.
bool VideoStarted() { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }
int DisplayCount() { return SDL_GetNumVideoDisplays(); }
int WindowDisplay(SDL_Window* window) { return SDL_GetWindowDisplayIndex(window); }
bool Bounds(int index, bool usable, int* x, int* y, int* w, int* h) {
  SDL2_Rect rect;
  if ((usable ? SDL_GetDisplayUsableBounds(index, &rect) : SDL_GetDisplayBounds(index, &rect)) != 0) return false;
  *x = rect.x;
  *y = rect.y;
  *w = rect.w;
  *h = rect.h;
  return true;
}
void* Malloc(size_t size) { return SDL_malloc(size); }
std::optional<SDL2_DisplayMode> DesktopMode(int index) {
  SDL2_DisplayMode mode;
  if (SDL_GetDesktopDisplayMode(index, &mode) != 0) return std::nullopt;
  return mode;
}

}  // namespace

#include <SDL3/SDL_video.h>

namespace {

constexpr int IndexOf(SDL_DisplayID id) { return static_cast<int>(id) - 1; }

// SDL3 hands out a pointer to the display's own mode record: one record per display, kept for the
// process and refreshed in place.
struct DesktopModes {
  std::mutex mutex;
  std::map<SDL_DisplayID, std::unique_ptr<SDL_DisplayMode>> modes;
};

DesktopModes& Modes() {
  static DesktopModes* modes = new DesktopModes;
  return *modes;
}

SDL_DisplayMode ToSdl3(SDL_DisplayID id, const SDL2_DisplayMode& mode) {
  SDL_DisplayMode result{};
  result.displayID = id;
  result.format = mode.format;
  result.w = mode.w;
  result.h = mode.h;
  result.pixel_density = 1.0f;
  result.refresh_rate = static_cast<float>(mode.refresh_rate);
  result.refresh_rate_numerator = mode.refresh_rate;
  result.refresh_rate_denominator = mode.refresh_rate ? 1 : 0;
  return result;
}

bool SameMode(const SDL_DisplayMode& a, const SDL_DisplayMode& b) {
  return a.format == b.format && a.w == b.w && a.h == b.h && a.refresh_rate_numerator == b.refresh_rate_numerator;
}

}  // namespace

extern "C" {

SDL_DisplayID zq6sdl3_GetPrimaryDisplay(void) {
  if (!VideoStarted()) {
    SDL_SetError("Video subsystem has not been initialized");
    return 0;
  }
  return DisplayCount() > 0 ? 1 : 0;
}

const SDL_DisplayMode* zq6sdl3_GetDesktopDisplayMode(SDL_DisplayID display) {
  if (display == 0) {
    SDL_SetError("Invalid display");
    return nullptr;
  }
  std::optional<SDL2_DisplayMode> desktop = DesktopMode(IndexOf(display));
  if (!desktop) return nullptr;
  SDL_DisplayMode mode = ToSdl3(display, *desktop);
  DesktopModes& modes = Modes();
  std::lock_guard lock(modes.mutex);
  auto& slot = modes.modes[display];
  if (!slot) {
    slot = std::make_unique<SDL_DisplayMode>(mode);
  } else if (!SameMode(*slot, mode)) {
    *slot = mode;
  }
  return slot.get();
}

SDL_DisplayID* zq6sdl3_GetDisplays(int* count) {
  if (count) *count = 0;
  if (!VideoStarted()) {
    SDL_SetError("Video subsystem has not been initialized");
    return nullptr;
  }
  const int n = DisplayCount();
  if (n < 0) return nullptr;
  auto* list = static_cast<SDL_DisplayID*>(Malloc((size_t(n) + 1) * sizeof(SDL_DisplayID)));
  if (!list) return nullptr;
  for (int i = 0; i < n; ++i) list[i] = SDL_DisplayID(i + 1);
  list[n] = 0;
  if (count) *count = n;
  return list;
}

bool zq6sdl3_GetDisplayBounds(SDL_DisplayID display, SDL_Rect* rect) {
  if (display == 0 || !rect) {
    SDL_SetError("Invalid display");
    return false;
  }
  return Bounds(IndexOf(display), false, &rect->x, &rect->y, &rect->w, &rect->h);
}

bool zq6sdl3_GetDisplayUsableBounds(SDL_DisplayID display, SDL_Rect* rect) {
  if (display == 0 || !rect) {
    SDL_SetError("Invalid display");
    return false;
  }
  return Bounds(IndexOf(display), true, &rect->x, &rect->y, &rect->w, &rect->h);
}

SDL_DisplayID zq6sdl3_GetDisplayForWindow(SDL_Window* window) {
  if (!window) {
    SDL_SetError("Invalid window");
    return 0;
  }
  const int index = WindowDisplay(window);
  return index < 0 ? 0 : SDL_DisplayID(index + 1);
}

}  // extern "C"
