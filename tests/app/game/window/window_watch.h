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

// The targets scene's quadrants.
inline WindowShows QuadrantsShown(std::string display) {
  return WindowShows(std::move(display), [](const zq6test::Pixels& p) { return ShowsQuadrants(p); });
}

}  // namespace game_test
