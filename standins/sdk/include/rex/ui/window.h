// The host window of the SDK's application frame (over SDL).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <rex/ui/window_listener.h>

struct SDL_Window;

namespace rex::ui {

class Presenter;
class WindowedAppContext;

class Window {
 public:
  // Phases 1 to 4 are open; 2 is the steady open state.
  enum class Phase : int32_t {
    kClosedOpenable = 0,
    kOpening = 1,
    kOpen = 2,
    kOpenBeforeClosing = 3,
    kClosing = 4,
    kClosedUnopenable = 5,
  };
  enum class CursorVisibility { kVisible = 0, kAutoHidden = 1, kHidden = 2 };

  static constexpr uint32_t kMediumDpi = 96;  // the reference DPI of an unscaled display
  static constexpr uint32_t kDefaultCursorAutoHideMilliseconds = 500;

  // Null when the context is not an initialised SDL context. UI thread only, like every operation below
  // unless marked otherwise.
  static std::unique_ptr<Window> Create(WindowedAppContext& context, const std::string& title);
  ~Window();

  WindowedAppContext& app_context() const { return context_; }
  const std::string& title() const { return title_; }
  void SetTitle(const std::string& title);

  void AddListener(WindowListener* listener);
  void RemoveListener(WindowListener* listener);
  void AddInputListener(WindowInputListener* listener, size_t z_order);
  void RemoveInputListener(WindowInputListener* listener);

  bool IsFullscreen() const { return fullscreen_; }
  void SetFullscreen(bool fullscreen);
  // Applies the flag fullscreen_exclusive to a fullscreen window again.
  void RefreshFullscreen();
  int32_t monitor() const { return monitor_; }
  void SetMonitor(int32_t monitor);

  // The size the flags ask for: window_width and window_height when both are above 0, else the
  // "WxH" of the flag resolution, else 1280x720.
  void ResolveConfiguredLogicalSize(uint32_t& width, uint32_t& height) const;
  void SetDesiredLogicalSize(uint32_t width, uint32_t height);
  uint32_t desired_logical_width() const { return desired_width_; }
  uint32_t desired_logical_height() const { return desired_height_; }

  // Creates the window on screen with the desired (else configured) size; listeners then get OnOpened,
  // an initial OnResize and, when the window has it, OnGotFocus.
  bool Open();
  // Asks the listeners whether the window may close; when all agree it closes (OnClosing, then gone).
  void RequestClose();

  void SetPresenter(Presenter* presenter);
  Presenter* presenter() const { return presenter_; }

  // Any thread.
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  bool HasFocus() const { return has_focus_.load(std::memory_order_acquire); }
  bool IsOpen() const;

  uint32_t GetActualPhysicalWidth() const;
  uint32_t GetActualPhysicalHeight() const;
  // 0 when the display does not report its DPI.
  uint32_t GetDpi() const { return dpi_; }
  static constexpr uint32_t GetMediumDpi() { return kMediumDpi; }

  // Auto-hidden: the cursor shows now and on every mouse motion over the window, and goes once the delay
  // has passed without one.
  void SetCursorVisibility(CursorVisibility visibility);
  CursorVisibility cursor_visibility() const { return cursor_visibility_; }
  uint32_t cursor_auto_hide_delay_ms() const { return cursor_auto_hide_delay_ms_; }
  // How long the cursor stays after the last mouse movement when auto-hidden.
  void set_cursor_auto_hide_delay_ms(uint32_t delay_ms) { cursor_auto_hide_delay_ms_ = delay_ms; }

  // The SDL window while open, else null.
  SDL_Window* sdl_window() const { return sdl_window_; }

  // Event delivery from the message loop (and from tests that simulate input). UI thread.
  void OnSizeChanged();
  void OnDpiMaybeChanged();
  void OnFocusChanged(bool focused);
  void OnMinimizedChanged(bool minimized);
  void DeliverKeyDown(KeyEvent& e);
  void DeliverKeyUp(KeyEvent& e);
  void DeliverKeyChar(KeyCharEvent& e);
  // A mouse motion also shows an auto-hidden cursor again.
  void DeliverMouse(MouseEvent& e, void (WindowInputListener::*handler)(MouseEvent&));
  void DeliverFileDrop(FileDropEvent& e);
  // Hides an auto-hidden cursor once its delay has passed without mouse motion; the message loop calls it
  // on every turn.
  void UpdateCursorAutoHide();

 private:
  Window(WindowedAppContext& context, std::string title);
  void ApplyFullscreen();
  void DestroySdlWindow();
  void ShowCursor(bool shown);
  template <typename Fn>
  void ForEachListener(Fn&& fn);
  template <typename Event, typename Fn>
  void ForEachInputListener(Event& e, Fn&& fn);

  struct InputListenerEntry {
    WindowInputListener* listener;
    size_t z_order;
  };

  WindowedAppContext& context_;
  std::string title_;
  std::vector<WindowListener*> listeners_;
  std::vector<InputListenerEntry> input_listeners_;  // highest z-order first
  bool fullscreen_ = false;
  int32_t monitor_ = 0;
  uint32_t desired_width_ = 0;
  uint32_t desired_height_ = 0;
  uint32_t dpi_ = 0;
  Presenter* presenter_ = nullptr;
  CursorVisibility cursor_visibility_ = CursorVisibility::kVisible;
  uint32_t cursor_auto_hide_delay_ms_ = kDefaultCursorAutoHideMilliseconds;
  uint64_t cursor_moved_at_ms_ = 0;  // when the mouse last moved, or auto-hiding began
  bool cursor_shown_ = true;
  SDL_Window* sdl_window_ = nullptr;
  std::atomic<Phase> phase_{Phase::kClosedOpenable};
  std::atomic<bool> has_focus_{false};
};

}  // namespace rex::ui
