// An initialised SDL context on SDL's dummy video driver, and an application that records its hooks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rex/cvar.h>
#include <rex/ui/windowed_app_context.h>

#include "app/rex_app.h"
#include "support/app_fixture.h"

namespace frame_test {

// Records the UI hooks it sees as strings in hooks, in call order, so tests can compare whole
// sequences; window sizes are recorded as "PixelSize WxH" or "Resized WxH".
class ProbeApp : public rex::ReXApp {
 public:
  ProbeApp(rex::ui::WindowedAppContext& context, std::string name) : ReXApp(context, std::move(name)) {}

  std::vector<std::string> hooks;
  rex::LogConfig log_config;
  ResumeFunction kept_resume;  // set when OnFinalizePaths defers the paths


  using ReXApp::runtime_slot;

  // Keeps a copy of the log configuration the frame built, so tests can check its level, app name
  // and log folder.
  void OnConfigureLogging(rex::LogConfig& config) override { log_config = config; }
  std::optional<rex::PathConfig> OnFinalizePaths(const rex::PathConfig&, ResumeFunction resume) override {
    // Returning nullopt defers the start-up. The resume function is kept so a test can finish it
    // later, and until then no runtime is built.
    kept_resume = std::move(resume);
    return std::nullopt;
  }
  void OnCreateDialogs(rex::ui::ImGuiDrawer*) override { hooks.push_back("OnCreateDialogs"); }
  // Returning null makes no drawer; only the call is recorded.
  std::unique_ptr<rex::ui::ImmediateDrawer> OnCreateImmediateDrawer() override {
    hooks.push_back("OnCreateImmediateDrawer");
    return nullptr;
  }
  void OnConfigureFonts(ImFontAtlas*) override { hooks.push_back("OnConfigureFonts"); }
  void OnConfigureStyle(ImGuiStyle&, rex::ui::Style&) override { hooks.push_back("OnConfigureStyle"); }
  void OnWindowPixelSizeChanged(uint32_t width, uint32_t height) override {
    hooks.push_back("PixelSize " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnWindowResized(uint32_t width, uint32_t height) override {
    hooks.push_back("Resized " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnWindowFocusChanged(bool focused) override { hooks.push_back(focused ? "Focus on" : "Focus off"); }
};

class FrameTest : public zq6test::AppFixture<ProbeApp> {
 protected:
  // The default name "frame_probe" is the one the environment tests expect in folder and config
  // names.
  ProbeApp& MakeApp(const std::string& name = "frame_probe") { return NewApp(name); }
};

}  // namespace frame_test
