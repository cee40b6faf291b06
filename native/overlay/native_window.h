// The native window record: the host window's Wayland or X11 handles and its live pixel size, for the
// native renderer.
//
// The record is made once, on the UI thread, and never forgotten; the size atomics it hands out stay
// valid for the life of the process and are written on the UI thread at every resize.
#pragma once

#include <cstdint>

#include "rt/host_services.h"

namespace rex::ui {
class Window;
}
struct SDL_Window;

// The program's first SDL window (the SDK's, or the launcher's), null when there is none yet. UI thread.
SDL_Window* Zq6FirstSdlWindow();

// UI thread. Records the first SDL window's handles (Wayland preferred, else X11) and pixel size (the
// SDK window's actual physical size when `window` is given, open and reports one, else SDL's pixel
// size), printing "NATIVE WINDOW: <Wayland|X11> surface, WxH". Without an SDL window or a usable
// surface it prints why and records nothing; a later call may then succeed. Once recorded, does nothing.
void Zq6NativeWindowOpened(rex::ui::Window* window);
// Stores the new pixel size (0 x 0 while the window has none) where the record's pointers show, and
// tells the resize listener.
void Zq6NativeWindowResized(uint32_t width, uint32_t height);
// The one listener told after every resize, once the new size is stored (null: none): the render
// options' delayed apply, which registers itself when the program loads.
void Zq6SetNativeWindowResizeListener(void (*listener)());
// The window's pixel width and height; 0 before the window was recorded.
uint32_t Zq6NativeWindowPixelWidth();
uint32_t Zq6NativeWindowPixelHeight();
// The desktop size of the display the first SDL window is on, in the window's logical pixels (what
// window_width and window_height count); false (out untouched) when there is no window or SDL cannot
// tell. UI thread.
bool Zq6NativeWindowDisplaySize(uint32_t* width, uint32_t* height);
// Copies the recorded handles and size pointers and returns true; false (out untouched) before a window
// was recorded. Any thread.
bool Zq6GetNativeWindow(zq6rt::NativeWindow* out);
