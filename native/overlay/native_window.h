// The native window record: the host window's Wayland or X11 handles and its live pixel size, for the
// native renderer.
#pragma once

#include <cstdint>

#include "rt/host_services.h"

namespace rex::ui {
class Window;
}

// Once per process, on the UI thread: records the first SDL window's handles and pixel size.
void Zq6NativeWindowOpened(rex::ui::Window* window);
// Stores the new pixel size where zq6rt::NativeWindow points.
void Zq6NativeWindowResized(uint32_t width, uint32_t height);
// The window's pixel height; 0 before the window was recorded.
uint32_t Zq6NativeWindowPixelHeight();
// Copies the recorded handles and returns true; false (out untouched) before a window was recorded.
bool Zq6GetNativeWindow(zq6rt::NativeWindow* out);
