// The presenter puts the guest output and the UI drawers' pictures into the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rex::ui {

class Presenter;
class Window;

// What a UI drawer draws into: the presenter (null when the drawer is driven without one, for example by
// an overlay of its own) and the size of the target in pixels.
class UIDrawContext {
 public:
  UIDrawContext(Presenter* presenter, uint32_t render_target_width, uint32_t render_target_height)
      : presenter_(presenter), width_(render_target_width), height_(render_target_height) {}
  virtual ~UIDrawContext() = default;
  Presenter* presenter() const { return presenter_; }
  uint32_t render_target_width() const { return width_; }
  uint32_t render_target_height() const { return height_; }

 private:
  Presenter* presenter_;
  uint32_t width_;
  uint32_t height_;
};

// What an application's own overlay draws into: no presenter, the window's size in pixels.
class AppUIDrawContext : public UIDrawContext {
 public:
  AppUIDrawContext(uint32_t render_target_width, uint32_t render_target_height)
      : UIDrawContext(nullptr, render_target_width, render_target_height) {}
};

class UIDrawer {
 public:
  virtual ~UIDrawer() = default;
  virtual void Draw(UIDrawContext& context) = 0;
};

// A picture of the guest output: `height` rows `stride` bytes apart, 4 bytes per pixel with red, green
// and blue first (the fourth is not alpha and means nothing).
struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  std::vector<uint8_t> data;
};

class Presenter {
 public:
  virtual ~Presenter() = default;

  // Copies the guest output picture as it is now into `image`; false when there is none. Any thread.
  virtual bool CaptureGuestOutput(RawImage* image) { return false; }

  // UI drawers draw over the guest output, lowest z-order first. UI thread.
  void AddUIDrawerFromUIThread(UIDrawer* drawer, size_t z_order);
  void RemoveUIDrawerFromUIThread(UIDrawer* drawer);

  // Paints one frame into the window the presenter serves; the message loop calls it about 60 times a
  // second for a window that has a presenter. UI thread.
  virtual void PaintFromUIThread() = 0;

  // The window whose client area the presenter paints (null: none); Window::SetPresenter tells it.
  virtual void SetWindowFromUIThread(Window* window) {}

 protected:
  void DrawUIDrawers(UIDrawContext& context);

 private:
  struct Entry {
    UIDrawer* drawer;
    size_t z_order;
  };
  std::vector<Entry> ui_drawers_;
};

}  // namespace rex::ui
