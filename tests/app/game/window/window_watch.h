// What a run's window on the test's own display shows, read back from the X server at most every 0.2 s:
// the signal a test waits for before it presses a key that needs the scene (or an overlay) on screen.
// Includes Xlib: include it after the test framework's headers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "support/pixels.h"
#include "support/targets_picture.h"
// Xlib's macros last: they clash with names of the test framework.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {

// The game's window as the display shows it now; empty (width 0) while there is none.
inline zq6test::Pixels ReadGameWindow(const std::string& display_name) {
  zq6test::Pixels pixels;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return pixels;
  if (const ::Window window = zq6test::FindGameWindow(display)) pixels = zq6test::WindowPixels(display, window);
  XCloseDisplay(display);
  return pixels;
}

// Whether the game's window shows what `wanted` looks for (false while there is no window).
class WindowShows {
 public:
  WindowShows(std::string display, std::function<bool(const zq6test::Pixels&)> wanted)
      : display_(std::move(display)), wanted_(std::move(wanted)) {}

  bool operator()() {
    if (std::chrono::steady_clock::now() < next_read_) return false;
    next_read_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    const zq6test::Pixels pixels = ReadGameWindow(display_);
    return pixels.width > 0 && wanted_(pixels);
  }

 private:
  std::string display_;
  std::function<bool(const zq6test::Pixels&)> wanted_;
  std::chrono::steady_clock::time_point next_read_{};
};

// Where the game's window lies on the root window, as the X server reports it (its top-left corner and its
// size); `found` false while there is none.
struct WindowPlace {
  bool found = false;
  int x = 0, y = 0, width = 0, height = 0;
  bool Within(int display_width, int display_height) const {
    return found && x >= 0 && y >= 0 && x + width <= display_width && y + height <= display_height;
  }
  std::string Text() const {
    if (!found) return "no window";
    return std::to_string(width) + "x" + std::to_string(height) + " at " + std::to_string(x) + "," + std::to_string(y);
  }
};

inline WindowPlace GameWindowPlace(const std::string& display_name) {
  WindowPlace place;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return place;
  if (const ::Window window = zq6test::FindGameWindow(display)) {
    XWindowAttributes attributes{};
    ::Window child = 0;
    if (XGetWindowAttributes(display, window, &attributes) &&
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &place.x, &place.y, &child)) {
      place.found = true;
      place.width = attributes.width;
      place.height = attributes.height;
    }
  }
  XCloseDisplay(display);
  return place;
}

// The targets scene's quadrants.
inline WindowShows QuadrantsShown(std::string display) {
  return WindowShows(std::move(display), [](const zq6test::Pixels& p) { return ShowsQuadrants(p); });
}

}  // namespace game_test
