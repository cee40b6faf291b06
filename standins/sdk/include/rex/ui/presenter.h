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
  // How the guest output is painted into the window: the filter that scales it and its settings.
  struct GuestOutputPaintConfig {
    enum class Effect : uint32_t { kBilinear = 0, kCas = 1, kFsr = 2 };
    // Whether the picture may be cut at its edges where a display would hide them (overscan).
    bool allow_overscan_cutoff = false;
    Effect effect = Effect::kBilinear;
    float cas_additional_sharpness = 0.0f;  // 0..1, added to CAS's own
    uint32_t fsr_max_upsampling_passes = 2;  // FSR's scaling steps at most
    float fsr_sharpness_reduction = 0.2f;    // in stops, 0..2 (0 = sharpest)
    bool dither = false;                     // against colour banding

    bool operator==(const GuestOutputPaintConfig&) const = default;
  };

  virtual ~Presenter() = default;

  // The configuration the next painted frames use. UI thread.
  const GuestOutputPaintConfig& GetGuestOutputPaintConfigFromUIThread() const { return paint_config_; }
  void SetGuestOutputPaintConfigFromUIThread(const GuestOutputPaintConfig& config) { paint_config_ = config; }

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
  GuestOutputPaintConfig paint_config_;
};

}  // namespace rex::ui
