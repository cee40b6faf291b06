// Host services for the GPU's tests: settable settings and native window, installed for the fixture's
// life.
#pragma once

#include <atomic>
#include <cstdint>

#include "rt/host_services.h"

namespace zq6test {

class FakeHostServices : public zq6rt::InertServices {
 public:
  FakeHostServices() { zq6rt::SetHostServices(this); }
  ~FakeHostServices() override { zq6rt::SetHostServices(nullptr); }
  FakeHostServices(const FakeHostServices&) = delete;
  FakeHostServices& operator=(const FakeHostServices&) = delete;

  // An X11 window (or `kind`) with the given handles and pixel size.
  void SetWindow(int32_t kind, void* display, uintptr_t surface, uint32_t w, uint32_t h) {
    has_window = true;
    window.kind = kind;
    window.display = display;
    window.surface = surface;
    width = w;
    height = h;
    window.width = &width;
    window.height = &height;
  }

  zq6rt::Settings GetSettings() override { return settings; }
  bool GetNativeWindow(zq6rt::NativeWindow* out) override {
    if (!has_window) return false;
    *out = window;
    return true;
  }

  zq6rt::Settings settings;
  bool has_window = false;
  zq6rt::NativeWindow window;
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
};

}  // namespace zq6test
