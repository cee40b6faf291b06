// Listener interfaces of the window; every operation has an empty default.
#pragma once

#include <rex/ui/ui_event.h>

namespace rex::ui {

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void OnOpened(UISetupEvent& e) {}
  virtual void OnClosing(UIEvent& e) {}
  // Every listener must agree before the window starts closing.
  virtual bool OnCloseRequested(UIEvent& e) { return true; }
  virtual void OnResize(UISetupEvent& e) {}
  virtual void OnDpiChanged(UISetupEvent& e) {}
  virtual void OnGotFocus(UISetupEvent& e) {}
  virtual void OnLostFocus(UISetupEvent& e) {}
  virtual void OnMinimized(UIEvent& e) {}
  virtual void OnRestored(UIEvent& e) {}
  virtual void OnFileDrop(FileDropEvent& e) {}
};

// Input reaches the listeners from the highest z-order down, until one marks the event handled.
class WindowInputListener {
 public:
  virtual ~WindowInputListener() = default;
  virtual void OnKeyDown(KeyEvent& e) {}
  virtual void OnKeyUp(KeyEvent& e) {}
  virtual void OnKeyChar(KeyCharEvent& e) {}
  virtual void OnMouseDown(MouseEvent& e) {}
  virtual void OnMouseMove(MouseEvent& e) {}
  virtual void OnMouseUp(MouseEvent& e) {}
  virtual void OnMouseWheel(MouseEvent& e) {}
  virtual void OnTouchEvent(TouchEvent& e) {}
};

}  // namespace rex::ui
