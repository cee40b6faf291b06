// GPU plugins: the graphics back end the runtime draws the guest's output with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rex::ui {
struct RawImage;
class ImmediateDrawer;
class Presenter;
class WindowedAppContext;
}  // namespace rex::ui

namespace rex::system {

class GraphicsProvider {
 public:
  virtual ~GraphicsProvider() = default;
  virtual std::unique_ptr<ui::ImmediateDrawer> CreateImmediateDrawer() = 0;
};

class GpuPlugin {
 public:
  virtual ~GpuPlugin() = default;
  // Status values of 0x40000000 or above are failures.
  virtual uint32_t Setup(ui::WindowedAppContext& context) = 0;
  virtual GraphicsProvider* graphics_provider() = 0;  // may be null
  virtual ui::Presenter* presenter() = 0;             // may be null
};

// The plugin called name of the given kind ("any" for every kind), or null (with one log line) when
// there is none. The plugins available here are test plugins:
//   "test-null-presenter"  set-up 0, no provider, no presenter
//   "test-setup-fail"      set-up 0x40000000
//   "test-setup-warn"      set-up 0x3FFFFFFF, otherwise like "test-null-presenter"
//   "test-sdlrenderer"     set-up 0, presents with SDL's software renderer and draws the UI with it
std::unique_ptr<GpuPlugin> LoadGpuPlugin(const std::string& name, const std::string& kind);

namespace testing {
// The next frame "test-sdlrenderer" presents is handed to capture as RGBA bytes, rows top to bottom.
// UI thread.
using FrameCapture = std::function<void(uint32_t width, uint32_t height, std::vector<uint8_t> rgba)>;
void CaptureNextPresentedFrame(FrameCapture capture);
// The guest output picture "test-sdlrenderer" hands to Presenter::CaptureGuestOutput (an empty record:
// none). Without one, REX_TEST_GUEST_OUTPUT=<w>x<h> gives a picture of that size whose pixel (x, y) is
// red x mod 256, green y mod 256, blue 128, rows padded by 16 bytes; otherwise the capture fails.
void SetGuestOutput(ui::RawImage image);
}  // namespace testing

}  // namespace rex::system
