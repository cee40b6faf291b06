#include "overlay/native_window.h"

#include <atomic>

namespace {

// The record's size atomics live for the whole process: the renderer keeps pointers to them.
std::atomic<uint32_t> g_width{0};
std::atomic<uint32_t> g_height{0};
std::atomic<bool> g_recorded{false};

}  // namespace

// Taking the window's surface handles needs the native renderer, which this build does not have; the
// window stays unrecorded.
void Zq6NativeWindowOpened(rex::ui::Window*) {}

void Zq6NativeWindowResized(uint32_t width, uint32_t height) {
  g_width.store(width, std::memory_order_relaxed);
  g_height.store(height, std::memory_order_relaxed);
}

uint32_t Zq6NativeWindowPixelHeight() {
  return g_recorded.load(std::memory_order_acquire) ? g_height.load(std::memory_order_relaxed) : 0;
}

bool Zq6GetNativeWindow(zq6rt::NativeWindow*) { return false; }
