// An initialised SDL context on SDL's dummy video driver, and an application that records its hooks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rex/cvar.h>
#include <rex/ui/windowed_app_context.h>

#include "app/rex_app.h"
#include "support/app_teardown.h"

namespace frame_test {

class ProbeApp : public rex::ReXApp {
 public:
  ProbeApp(rex::ui::WindowedAppContext& context, std::string name) : ReXApp(context, std::move(name)) {}

  std::vector<std::string> hooks;
  rex::LogConfig log_config;
  ResumeFunction kept_resume;  // set when OnFinalizePaths defers the paths


  using ReXApp::runtime_slot;

  void OnConfigureLogging(rex::LogConfig& config) override { log_config = config; }
  std::optional<rex::PathConfig> OnFinalizePaths(const rex::PathConfig&, ResumeFunction resume) override {
    kept_resume = std::move(resume);
    return std::nullopt;
  }
  void OnCreateDialogs(rex::ui::ImGuiDrawer*) override { hooks.push_back("OnCreateDialogs"); }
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

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    context_ = std::make_unique<rex::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
  }

  void TearDown() override { DestroyApp(); }

  // A new application with its environment set up; the earlier one is torn down as main would.
  ProbeApp& MakeApp(const std::string& name = "frame_probe") {
    DestroyApp();
    app_ = std::make_unique<ProbeApp>(*context_, name);
    EXPECT_TRUE(app_->SetupEnvironment());
    return *app_;
  }

  void DestroyApp() { zq6test::TearDownLikeMain(app_); }

  std::unique_ptr<rex::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<ProbeApp> app_;
};

}  // namespace frame_test
