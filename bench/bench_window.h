// A mapped window of the benchmarks' own on the X display (Xvfb under scripts/with-display.sh), for what
// needs a Vulkan device or a swapchain; `display` is null without a display.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>

#include "render/context.h"

struct BenchWindow {
  Display* display = XOpenDisplay(nullptr);
  ::Window window = 0;
  std::atomic<uint32_t> width, height;

  explicit BenchWindow(uint32_t w = 1280, uint32_t h = 720) : width(w), height(h) {
    if (!display) return;
    const int screen = DefaultScreen(display);
    window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, w, h, 0, BlackPixel(display, screen),
                                 BlackPixel(display, screen));
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~BenchWindow() {
    if (!display) return;
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
  BenchWindow(const BenchWindow&) = delete;
  BenchWindow& operator=(const BenchWindow&) = delete;

  zq6vk::WindowInfo Info() const {
    zq6vk::WindowInfo info;
    info.kind = zq6vk::WindowInfo::kXlib;
    info.display = display;
    info.surface = window;
    info.width = &width;
    info.height = &height;
    return info;
  }
};
