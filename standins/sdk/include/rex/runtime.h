// The SDK runtime: the emulated console the game module runs in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <rex/ppc_image.h>
#include <rex/runtime_config.h>
#include <rex/system/xobject.h>
#include <rex/xex_image.h>

namespace rex::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
}  // namespace rex::ui

namespace rex::system {
class KernelState;
namespace xam {
class ContentManager;
}
class XThread;
}  // namespace rex::system

namespace rex::memory {
class Memory;
}

namespace rex::input {
class InputSystem;
}

namespace rex::graphics {
class GraphicsSystem;
}

namespace rex::runtime {
class FunctionDispatcher;
}

namespace rex {

// Statuses of the runtime (the console's NTSTATUS values); 0x40000000 and above are failures.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr uint32_t kStatusNoSuchFile = 0xC000000F;
inline constexpr uint32_t kStatusInvalidImageFormat = 0xC000007B;

class Runtime {
 public:
  Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
          std::filesystem::path update_data_root, std::filesystem::path cache_root,
          std::filesystem::path metadata_root);
  // Waits for a guest main thread that still runs before the guest memory goes.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Builds guest memory (over the external arena when one is set), the kernel state (then runs the
  // configuration's kernel initialiser), the input and audio systems from the configuration's factories
  // and, with a GPU plugin, the graphics system. Runs nothing of the guest. Once per runtime.
  uint32_t Setup(const PPCImageInfo& image, RuntimeConfig config);

  // Loads the executable image at a guest path ("game:\..." or "d:\..." under the game data root):
  // its bytes go to guest memory at the image base, its title id to the kernel state.
  uint32_t LoadXexImage(const std::string& guest_path);

  // A suspended guest main thread whose body runs the image's entry through the function table, on a
  // guest stack of the image's default size; none before a successful set-up and load, or when the
  // entry has no translated function.
  system::object_ref<system::XThread> PrepareModuleLaunch();

  // Null until set-up made them (the graphics system only with a GPU plugin).
  system::KernelState* kernel_state() const { return kernel_state_.get(); }
  memory::Memory* memory() const { return memory_.get(); }
  system::xam::ContentManager* content_manager() const { return content_manager_.get(); }
  uint8_t* virtual_membase() const;
  input::InputSystem* input_system() const { return input_system_; }
  graphics::GraphicsSystem* graphics_system() const { return graphics_system_.get(); }
  // The loaded image's header; default values before a load.
  const xex::Header& xex_header() const { return xex_header_; }

  ui::WindowedAppContext* app_context() const { return app_context_; }
  void set_app_context(ui::WindowedAppContext* context) { app_context_ = context; }
  ui::Window* display_window() const { return display_window_; }
  void set_display_window(ui::Window* window) { display_window_ = window; }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_; }
  void set_imgui_drawer(ui::ImGuiDrawer* drawer) { imgui_drawer_ = drawer; }

  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& update_data_root() const { return update_data_root_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }
  const std::filesystem::path& metadata_root() const { return metadata_root_; }

 private:
  uint32_t LoadImageBytes(const std::string& guest_path);

  std::filesystem::path game_data_root_, user_data_root_, update_data_root_, cache_root_, metadata_root_;
  PPCImageInfo image_{};
  RuntimeConfig config_;
  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<system::KernelState> kernel_state_;
  std::unique_ptr<system::xam::ContentManager> content_manager_;
  std::unique_ptr<system::IInputSystem> input_owner_;
  input::InputSystem* input_system_ = nullptr;
  std::unique_ptr<runtime::FunctionDispatcher> dispatcher_;
  std::unique_ptr<system::IAudioSystem> audio_system_;
  std::unique_ptr<graphics::GraphicsSystem> graphics_system_;
  xex::Header xex_header_;
  bool set_up_ = false;
  bool image_loaded_ = false;
  system::object_ref<system::XThread> main_thread_;
  ui::WindowedAppContext* app_context_ = nullptr;
  ui::Window* display_window_ = nullptr;
  ui::ImGuiDrawer* imgui_drawer_ = nullptr;
};

}  // namespace rex
