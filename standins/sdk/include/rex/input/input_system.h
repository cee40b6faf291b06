// The SDK's input system: serves the game's pad calls while the application says game input counts.
#pragma once

#include <functional>
#include <mutex>

#include <rex/runtime_config.h>

namespace rex::ui {
class Window;
}

namespace rex::input {

class InputSystem : public system::IInputSystem {
 public:
  // The factory's tool-mode flag changes nothing in this input system.
  explicit InputSystem(bool /*tool_mode*/) {}

  // The window whose keyboard the input system may read; null detaches it.
  void AttachWindow(ui::Window* window);
  ui::Window* attached_window() const;

  // Asked from the input system's threads whenever it needs to know whether game input counts.
  void SetActiveCallback(std::function<bool()> callback);
  // The callback's answer; true while none is set.
  bool IsActive() const;

 private:
  mutable std::mutex mutex_;
  ui::Window* window_ = nullptr;
  std::function<bool()> active_callback_;
};

}  // namespace rex::input
