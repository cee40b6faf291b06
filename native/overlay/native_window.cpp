#include "overlay/native_window.h"

// Taking the window's surface handles needs the native renderer, which this build does not have: the
// window is never recorded, so there is no size to follow and no record to hand out.
void Zq6NativeWindowOpened(rex::ui::Window*) {}

void Zq6NativeWindowResized(uint32_t, uint32_t) {}

uint32_t Zq6NativeWindowPixelHeight() { return 0; }

bool Zq6GetNativeWindow(zq6rt::NativeWindow*) { return false; }
