// The SDK runtime: the emulated console the game module runs in.
#pragma once

#include <filesystem>
#include <memory>

namespace rex::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
}  // namespace rex::ui

namespace rex::system {
class KernelState;
}

namespace rex {

class Runtime {
 public:
  Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
          std::filesystem::path update_data_root, std::filesystem::path cache_root,
          std::filesystem::path metadata_root);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Null until set-up made one.
  system::KernelState* kernel_state() const { return kernel_state_.get(); }

  ui::WindowedAppContext* app_context() const { return app_context_; }
  void set_app_context(ui::WindowedAppContext* context) { app_context_ = context; }
  ui::Window* display_window() const { return display_window_; }
  void set_display_window(ui::Window* window) { display_window_ = window; }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_; }
  void set_imgui_drawer(ui::ImGuiDrawer* drawer) { imgui_drawer_ = drawer; }

  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }

 private:
  std::filesystem::path game_data_root_, user_data_root_, update_data_root_, cache_root_, metadata_root_;
  std::unique_ptr<system::KernelState> kernel_state_;
  ui::WindowedAppContext* app_context_ = nullptr;
  ui::Window* display_window_ = nullptr;
  ui::ImGuiDrawer* imgui_drawer_ = nullptr;
};

}  // namespace rex
