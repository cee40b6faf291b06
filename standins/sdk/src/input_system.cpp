#include <rex/input/input_system.h>

namespace rex::input {

void InputSystem::AttachWindow(ui::Window* window) {
  std::lock_guard lock(mutex_);
  window_ = window;
}

ui::Window* InputSystem::attached_window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void InputSystem::SetActiveCallback(std::function<bool()> callback) {
  std::lock_guard lock(mutex_);
  active_callback_ = std::move(callback);
}

bool InputSystem::IsActive() const {
  std::function<bool()> callback;
  {
    std::lock_guard lock(mutex_);
    callback = active_callback_;
  }
  return callback ? callback() : true;
}

}  // namespace rex::input
