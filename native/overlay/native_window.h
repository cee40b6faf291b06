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
// Gives the window the size its flags ask for (the window's configured logical size), fitted within the
// display it is on (before it opens: the one it opens on, flag monitor) less the frame a window manager
// puts around it, and, while it is open and windowed, a place where its frame lies wholly on that
// display: centred when `centre` is set, else where it is when it already lies on the display, else
// centred. The one way the program sizes its window: at start, before and after the window opens (then
// centred, whatever place a window manager chose), and at every change of the flags that size it. Prints
// "NATIVE WINDOW: <W>x<H> is larger than the display (room for <w>x<h>): the window is <w'>x<h'>" when
// the size it fits to changes. UI thread.
void Zq6FitWindowToDisplay(rex::ui::Window& window, bool centre = false);
// The size the flags last asked for and the size the window got from Zq6FitWindowToDisplay (logical
// pixels; both 0 before the first fit). UI thread.
struct Zq6WindowFit {
  uint32_t asked_width = 0, asked_height = 0;
  uint32_t width = 0, height = 0;
};
Zq6WindowFit Zq6NativeWindowFit();
// Copies the recorded handles and size pointers and returns true; false (out untouched) before a window
// was recorded. Any thread.
bool Zq6GetNativeWindow(zq6rt::NativeWindow* out);
