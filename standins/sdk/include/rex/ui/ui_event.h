// Event records the window hands to its listeners.
#pragma once

#include <cstdint>
#include <filesystem>

namespace rex::ui {

class Window;

// Key codes follow the Windows virtual-key numbering, which the SDK uses on every platform.
enum class VirtualKey : uint16_t {
  // KeyFromName answers kNone for a name it does not know, and a bind registered with such a name
  // then matches no key.
  kNone = 0x00,
  kBack = 0x08,
  kTab = 0x09,
  kReturn = 0x0D,
  kShift = 0x10,
  kControl = 0x11,
  kMenu = 0x12,
  kEscape = 0x1B,
  kSpace = 0x20,
  kPrior = 0x21,
  kNext = 0x22,
  kEnd = 0x23,
  kHome = 0x24,
  kLeft = 0x25,
  kUp = 0x26,
  kRight = 0x27,
  kDown = 0x28,
  kInsert = 0x2D,
  kDelete = 0x2E,
  // Only the first digit and letter are named. In the Windows numbering, '1' to '9' follow at 0x31
  // to 0x39 and 'B' to 'Z' at 0x42 to 0x5A, so the other keys are these values plus an offset.
  k0 = 0x30,
  kA = 0x41,
  kF1 = 0x70,
  kF2 = 0x71,
  kF3 = 0x72,
  kF4 = 0x73,
  kF5 = 0x74,
  kF6 = 0x75,
  kF7 = 0x76,
  kF8 = 0x77,
  kF9 = 0x78,
  kF10 = 0x79,
  kF11 = 0x7A,
  kF12 = 0x7B,
  // These side-specific codes sit beside the generic kShift, kControl and kMenu. Code that tests
  // for a modifier may need to check both forms.
  kLShift = 0xA0,
  kRShift = 0xA1,
  kLControl = 0xA2,
  kRControl = 0xA3,
  kLMenu = 0xA4,
  kRMenu = 0xA5,
  kOem3 = 0xC0,  // the backtick / tilde key
};

class UIEvent {
 public:
  // The target may be null, as the default shows, so handlers must not assume a window.
  explicit UIEvent(Window* target = nullptr) : target_(target) {}
  virtual ~UIEvent() = default;
  Window* target() const { return target_; }

 private:
  Window* target_;
};

// Sent when the window's size, DPI or focus changes; is_initial marks the first one after opening.
class UISetupEvent : public UIEvent {
 public:
  explicit UISetupEvent(Window* target = nullptr, bool is_initial = false)
      : UIEvent(target), is_initial_(is_initial) {}
  bool is_initial() const { return is_initial_; }

 private:
  bool is_initial_;
};

class UIInputEvent : public UIEvent {
 public:
  using UIEvent::UIEvent;
  // ProcessKeyEvent sets this when a bind's action ran, which marks the event as consumed for
  // whoever checks it afterwards.
  bool is_handled() const { return handled_; }
  void set_handled(bool handled) { handled_ = handled; }

 private:
  bool handled_ = false;
};

class KeyEvent : public UIInputEvent {
 public:
  // The modifier flags travel with each event, so a listener reads them here rather than tracking
  // the modifier keys itself.
  KeyEvent(Window* target, VirtualKey key, int repeat_count, bool prev_state, bool shift, bool ctrl, bool alt,
           bool super)
      : UIInputEvent(target), key_(key), repeat_count_(repeat_count), prev_state_(prev_state), shift_(shift),
        ctrl_(ctrl), alt_(alt), super_(super) {}
  VirtualKey virtual_key() const { return key_; }
  int repeat_count() const { return repeat_count_; }
  bool prev_state() const { return prev_state_; }
  bool is_shift_pressed() const { return shift_; }
  bool is_ctrl_pressed() const { return ctrl_; }
  bool is_alt_pressed() const { return alt_; }
  bool is_super_pressed() const { return super_; }

 private:
  VirtualKey key_;
  int repeat_count_;
  bool prev_state_;
  bool shift_, ctrl_, alt_, super_;
};

// For OnKeyChar: one Unicode code point of typed text.
class KeyCharEvent : public UIInputEvent {
 public:
  KeyCharEvent(Window* target, char32_t code_point) : UIInputEvent(target), code_point_(code_point) {}
  char32_t code_point() const { return code_point_; }

 private:
  char32_t code_point_;
};

class MouseEvent : public UIInputEvent {
 public:
  // Events built with scroll values (the wheel's) carry nonzero scroll_x and scroll_y. Those left
  // at their defaults keep 0, so a button or motion event never reads as a scroll.
  enum class Button { kNone, kLeft, kRight, kMiddle, kX1, kX2 };
  MouseEvent(Window* target, Button button, int32_t x, int32_t y, int32_t scroll_x = 0, int32_t scroll_y = 0)
      : UIInputEvent(target), button_(button), x_(x), y_(y), scroll_x_(scroll_x), scroll_y_(scroll_y) {}
  Button button() const { return button_; }
  // x and y are in window coordinates, as the testing helpers push them.
  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  int32_t scroll_x() const { return scroll_x_; }
  int32_t scroll_y() const { return scroll_y_; }

 private:
  Button button_;
  int32_t x_, y_, scroll_x_, scroll_y_;
};

class TouchEvent : public UIInputEvent {
 public:
  enum class Action { kDown, kUp, kMove };
  // pointer_id tells apart touches that are down at the same time. Unlike MouseEvent, positions
  // are floats.
  TouchEvent(Window* target, uint64_t pointer_id, Action action, float x, float y)
      : UIInputEvent(target), pointer_id_(pointer_id), action_(action), x_(x), y_(y) {}
  uint64_t pointer_id() const { return pointer_id_; }
  Action action() const { return action_; }
  float x() const { return x_; }
  float y() const { return y_; }

 private:
  uint64_t pointer_id_;
  Action action_;
  float x_, y_;
};

// This derives from UIEvent, not UIInputEvent, so a file drop has no handled flag.
class FileDropEvent : public UIEvent {
 public:
  FileDropEvent(Window* target, std::filesystem::path path) : UIEvent(target), path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace rex::ui
