// What a window shows, read back from the X server with XGetImage: RGB bytes, rows from the top. Works on
// a test's own display (own_display.h) for a window of the test or for the root window (the whole screen).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

#include "support/pixels.h"

namespace zq6test {

// The top-level window of a zq6 run on the test's own display: the last mapped child of the root at
// least 640 pixels wide, or 0.
inline ::Window FindGameWindow(Display* display) {
  ::Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.width >= 640) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// The window's whole contents (its current size); `window` 0 means the root window of the screen.
inline Pixels WindowPixels(Display* display, ::Window window = 0) {
  Pixels out;
  if (!display) return out;
  if (window == 0) window = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return out;
  XImage* image = XGetImage(display, window, 0, 0, uint32_t(attributes.width), uint32_t(attributes.height), AllPlanes,
                            ZPixmap);
  if (!image) return out;
  // Each channel from its mask, scaled to 8 bits.
  const auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
    if (!mask) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long max = mask >> shift;
    return uint8_t(((pixel & mask) >> shift) * 255 / max);
  };
  out.width = uint32_t(image->width);
  out.height = uint32_t(image->height);
  out.rgb.resize(size_t(out.width) * out.height * 3);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      const unsigned long pixel = XGetPixel(image, int(x), int(y));
      uint8_t* p = &out.rgb[(size_t(y) * out.width + x) * 3];
      p[0] = channel(pixel, image->red_mask);
      p[1] = channel(pixel, image->green_mask);
      p[2] = channel(pixel, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return out;
}

}  // namespace zq6test
