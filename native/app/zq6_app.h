// The program's application: the SDK application base specialised for the hosted game, switching the
// program's native subsystems in from its hooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <rex/ppc_image.h>
#include <rex/system/gpu_plugin.h>

#include "app/rex_app.h"

class Zq6App final : public rex::ReXApp {
 public:
  // The launcher when it is requested (the game module is then never opened), else the game
  // application over the game module's image description.
  static std::unique_ptr<rex::ui::WindowedApp> Create(rex::ui::WindowedAppContext& context);

  Zq6App(rex::ui::WindowedAppContext& context, const rex::PPCImageInfo& image_info);

  void OnPreSetup(rex::RuntimeConfig& config) override;
  void OnCreateDialogs(rex::ui::ImGuiDrawer* drawer) override;
  void OnShutdown() override;
  void OnConfigurePaths(rex::PathConfig& paths) override;
  void OnPreLaunchModule() override;
  std::unique_ptr<rex::ui::ImmediateDrawer> OnCreateImmediateDrawer() override;
  void OnWindowPixelSizeChanged(uint32_t width, uint32_t height) override;

  // The GPU plugin the runtime configuration holds after OnPreSetup (not owned), or null.
  rex::system::GpuPlugin* gpu_plugin_object() const { return gpu_plugin_object_; }

 private:
  void ApplyRenderHeightToWindowSize();
  void StartQuitTest(const char* seconds_text);
  void StartToastTest(const char* seconds_text);
  static void RunToastTest(const std::shared_ptr<AliveToken>& alive, long seconds);

  std::filesystem::path config_path_;
  rex::system::GpuPlugin* gpu_plugin_object_ = nullptr;
};
