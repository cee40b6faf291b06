// What the renderer's window tests share: an X display of the test's own with a window on it, the
// validation layer switched on, and a check that it reported no error.
#pragma once

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "render/context.h"
#include "support/own_display.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zq6test {

// A mapped top-level window with the size the renderer reads.
class XWindow {
 public:
  XWindow(Display* display, uint32_t width, uint32_t height) : display_(display) {
    const int screen = DefaultScreen(display);
    window_ = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                  BlackPixel(display, screen), WhitePixel(display, screen));
    XSelectInput(display, window_, StructureNotifyMask);
    XMapWindow(display, window_);
    XEvent event;
    do {
      XWindowEvent(display, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSync(display, False);
    width_ = width;
    height_ = height;
  }
  ~XWindow() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }

  void Resize(uint32_t width, uint32_t height) {
    XResizeWindow(display_, window_, width, height);
    XSync(display_, False);
    width_ = width;
    height_ = height;
  }

  zq6vk::WindowInfo Info() const {
    zq6vk::WindowInfo info;
    info.kind = zq6vk::WindowInfo::kXlib;
    info.display = display_;
    info.surface = window_;
    info.width = &width_;
    info.height = &height_;
    return info;
  }
  ::Window id() const { return window_; }

 private:
  Display* display_;
  ::Window window_ = 0;
  std::atomic<uint32_t> width_{0};
  std::atomic<uint32_t> height_{0};
};

// A display of the test's own (`screen` "WxHxDepth"), validation on, and no validation error by the end.
class VulkanWindowTest : public ::testing::Test {
 protected:
  void StartDisplay(const std::string& screen = "1280x720x24") {
    ASSERT_TRUE(display_.Start(screen));
    x_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(x_, nullptr) << "cannot open " << display_.name();
  }
  void SetUp() override { errors_before_ = zq6vk::ValidationErrorCount(); }
  void TearDown() override {
    window_.reset();
    if (x_) XCloseDisplay(x_);
    x_ = nullptr;
    EXPECT_EQ(zq6vk::ValidationErrorCount(), errors_before_) << "the validation layer reported errors (VULKAN ERROR lines)";
  }
  XWindow& MakeWindow(uint32_t width, uint32_t height) {
    window_ = std::make_unique<XWindow>(x_, width, height);
    return *window_;
  }

  // The renderer's pipeline cache goes to a folder of the test's own, never the user's: a pipeline list
  // left there by an earlier run would make pipelines the test does not expect.
  TempDir pipeline_cache_{"zq6-pipeline-cache"};
  ScopedEnv pipeline_cache_env_{"ZQ6_PIPELINE_CACHE_DIR", pipeline_cache_.path().string()};
  ScopedEnv env_{"ZQ6_VK_VALIDATION", "1"};
  OwnDisplay display_;
  Display* x_ = nullptr;
  std::unique_ptr<XWindow> window_;
  uint64_t errors_before_ = 0;
};

}  // namespace zq6test
