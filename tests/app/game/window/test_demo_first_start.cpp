// The first start as a new user meets it: an empty data folder and shader-pack folder, the stand-in
// pipeline placed beside zq6 with its translator, the demo's draws scene. The pack is made in the
// background behind the progress window, the renderer reloads it and the scene appears; failures leave
// the window open, a marker, and the SDK's renderer at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/read_file.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Rgb = zq6test::Pixels::Rgb;

// The window's colours over the scene's grey clear (64, 64, 64), at a 1280 x 720 window (scale 1): its
// background (0.04, 0.02, 0.02) at alpha 0.96 and the progress bar's fill (0.98, 0.50, 0.10).
constexpr Rgb kDialogBackground{12, 7, 7};
constexpr Rgb kBarFill{250, 128, 26};
constexpr int kTolerance = 6;

using zq6test::Near;

// The share of the window's centre band (the middle of a 640-wide window centred on the display) that
// shows the window's background.
double BackgroundShare(const zq6test::Pixels& p) {
  size_t match = 0, all = 0;
  for (uint32_t y = 330; y < 390; y += 2) {
    for (uint32_t x = 330; x < 950; x += 2, ++all) match += Near(p.At(x, y), kDialogBackground, kTolerance);
  }
  return double(match) / double(all);
}

// The row of the progress bar's filled start, or -1: the bar begins at the window's inner margin.
int BarRow(const zq6test::Pixels& p) {
  for (uint32_t y = 300; y < 440; ++y) {
    if (Near(p.At(342, y), kBarFill, kTolerance) && Near(p.At(346, y), kBarFill, kTolerance)) return int(y);
  }
  return -1;
}

// A few of the scene's cells (scenario_draws.cpp), two of them under the window's place.
std::string WrongSampleCells(const zq6test::Pixels& p) {
  struct Cell {
    uint32_t x, y;
    Rgb rgb;
    const char* what;
  } const cells[] = {{80, 72, {255, 0, 0}, "first cell"},
                     {400, 360, {255, 0, 0}, "half floats 8-in-16, under the window"},
                     {560, 360, {255, 0, 0}, "half floats 16-in-32, under the window"},
                     {720, 216, {0, 255, 0}, "the nearer quad"}};
  std::string wrong;
  for (const Cell& c : cells) {
    if (!Near(p.At(c.x, c.y), c.rgb, 0)) wrong += std::string(c.what) + "; ";
  }
  return wrong;
}

// The number of shaders in the pack the build made for the demo (its header's entry count).
size_t DemoPackShaders() {
  const std::string pack = zq6test::ReadWhole(fs::path(DEMO_GAME_DIR) / "shaders" / "shaders.pak");
  if (pack.size() < 16) return 0;
  uint32_t count = 0;
  std::memcpy(&count, pack.data() + 12, 4);
  return count;
}

class FirstStart : public Zq6Run {
 protected:
  fs::path pack() const { return home() / "pack"; }
  fs::path data() const { return home() / "data" / "zq6"; }
  fs::path marker() const { return data() / "shader_build_failed"; }

  Env FirstStartEnv(const std::string& modes, uint32_t frames) {
    return {{"ZQ6_SHADER_AUTOBUILD", "1"},       {"ZQ6_SHADER_CACHE", pack().string()},
            {"ZQ6PIPELINE_MODE", modes},         {"ZQ6_DEMO_SCENE", "draws"},
            {"ZQ6_DEMO_FRAMES", std::to_string(frames)}, {"ZQ6_DEMO_DRAWS_LOADING", "20"},
            {"ZQ6_VK_VALIDATION", "1"}};
  }

  // Runs zq6 on the demo like RunZq6, reading its output all along; every 200 ms `step` sees the output
  // so far and the window, and returns true to end the run (the process group is sent SIGTERM). A run
  // that ends by itself ends the loop too; so does the deadline, which fails the test.
  zq6test::ChildRun RunWatched(Env env, const std::function<bool(const std::string&, Display*)>& step) {
    zq6os::SpawnOptions options;
    options.argv = zq6test::EndingWithTest({ZQ6_PATH, DemoRoot()}, "KILL");
    env.insert(env.end(), {{"HOME", home().string()},
                           {"XDG_DATA_HOME", (home() / "data").string()},
                           {"SDL_AUDIODRIVER", "dummy"},
                           {"DISPLAY", display_.name()}});
    options.env = std::move(env);
    zq6test::ChildRun run;
    Display* display = XOpenDisplay(display_.name().c_str());
    if (!display) {
      ADD_FAILURE() << "no display";
      return run;
    }
    zq6os::Process process;
    std::string error;
    if (!process.Start(options, &error)) {
      ADD_FAILURE() << error;
      XCloseDisplay(display);
      return run;
    }
    const auto start = std::chrono::steady_clock::now();
    auto next_step = start;
    char buffer[4096];
    for (int32_t n; (n = process.ReadOutput(buffer, sizeof buffer, 50)) >= 0;) {
      run.output.append(buffer, size_t(n));
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_step) {
        next_step = now + std::chrono::milliseconds(200);
        if (step(run.output, display)) {
          process.Terminate();
          break;
        }
      }
      // The first start's pack build takes two minutes on two busy cores; the run's bound leaves room for it.
      if (now > start + zq6test::Scaled(std::chrono::seconds(300))) {
        process.Terminate();
        ADD_FAILURE() << "the run did not end:\n" << run.output;
        break;
      }
    }
    // What it still writes on its way out.
    for (int32_t n; (n = process.ReadOutput(buffer, sizeof buffer, 1000)) > 0;) run.output.append(buffer, size_t(n));
    while (!process.Poll(&run.status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    XCloseDisplay(display);
    return run;
  }
};

zq6test::Pixels Read(Display* display) {
  const ::Window window = zq6test::FindGameWindow(display);
  return window ? zq6test::WindowPixels(display, window) : zq6test::Pixels{};
}

TEST_F(FirstStart, ThePackIsMadeBehindTheWindowAndTheSceneAppearsAfterIt) {
  // The pipeline holds its first stage until this test has seen the window at work (the renderer may be
  // ready only long after the start), then makes the pack.
  const fs::path seen = home() / "window-seen";
  std::string during = "window never seen during the build", after = "never read after the build";
  std::chrono::steady_clock::time_point reloaded{};
  const Env env = FirstStartEnv("hold=" + seen.string(), 100000);
  const zq6test::ChildRun run = RunWatched(env, [&](const std::string& output, Display* display) {
    if (output.find("demo: draws: the cells are drawn from this frame on") == std::string::npos) return false;
    const bool made = output.find("SHADERS: shaders.pak made in") != std::string::npos;
    if (!fs::exists(seen) && !made) {
      const zq6test::Pixels p = Read(display);
      if (p.width != 1280 || p.height != 720) return false;
      const double share = BackgroundShare(p);
      const int bar = BarRow(p);
      if (share > 0.6 && bar >= 0) {
        // The draws go without their shaders meanwhile: the scene's first cell is still the clear.
        during = Near(p.At(80, 72), kDrawsClear, 0) ? "" : "the scene was drawn during the build";
        std::ofstream{seen};
      }
      return false;
    }
    if (output.find("RENDER shader cache reloaded: ") == std::string::npos) return false;
    const auto now = std::chrono::steady_clock::now();
    if (reloaded == std::chrono::steady_clock::time_point{}) reloaded = now;
    if (now < reloaded + std::chrono::milliseconds(3500)) return false;  // the window closes 3 s after
    const zq6test::Pixels p = Read(display);
    if (p.width != 1280) return false;
    after = WrongSampleCells(p);
    if (BackgroundShare(p) > 0.05) after += "the window is still shown; ";
    return after.empty() || now > reloaded + zq6test::Scaled(std::chrono::seconds(15));
  });
  EXPECT_EQ(during, "") << run.output;
  EXPECT_EQ(after, "") << run.output;
  EXPECT_EQ(run.status, -SIGTERM) << "the run ended by itself\n" << run.output;
  ExpectInOrder(run.output, {"SHADERS: no shaders.pak: making it from the game in the background (first start, about 15 s)\n",
                             "SHADERS: extract\n", "SHADERS: xex\n", "SHADERS: recompile\n", "SHADERS: cache\n",
                             "SHADERS: shaders.pak made in ",
                             "RENDER shader cache reloaded: " + std::to_string(DemoPackShaders()) + " shaders\n"});
  EXPECT_THAT(run.output, Not(HasSubstr("SHADERS: no executable image")));  // the image came from guest memory
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  // The pack is the one the build makes for the demo; the work folder is gone.
  EXPECT_EQ(zq6test::ReadWhole(pack() / "shaders.pak"), zq6test::ReadWhole(fs::path(DEMO_GAME_DIR) / "shaders" / "shaders.pak"));
  EXPECT_FALSE(fs::exists(data() / "shader_build"));
  EXPECT_FALSE(fs::exists(marker()));

  // The next start finds it current: nothing planned, no line, no window.
  const zq6test::ChildRun next = RunZq6(FirstStartEnv("", 60), {DemoRoot()});
  EXPECT_EQ(next.status, 0) << next.output;
  ExpectDemoPassed(next.output);
  EXPECT_THAT(next.output, Not(HasSubstr("SHADERS:")));
  EXPECT_THAT(next.output, HasSubstr("GPU renderer: Vulkan (shader cache '" + pack().string() + "')"));
  EXPECT_THAT(next.output, Not(HasSubstr("VULKAN ERROR")));
}

TEST_F(FirstStart, AFailureKeepsTheWindowOpenAndTheNextStartUsesTheSdkRenderer) {
  const std::string message = "the shader pipeline failed (3): ERROR: the test mode 'fail' of ZQ6PIPELINE_MODE";
  std::string shown = "never read";
  std::chrono::steady_clock::time_point failed{};
  // About 10 s of frames: the game runs on to its end after the failure.
  const zq6test::ChildRun run = RunWatched(FirstStartEnv("fail", 600), [&](const std::string& output, Display* display) {
    if (output.find("SHADERS: " + message + "\n") == std::string::npos) return false;
    const auto now = std::chrono::steady_clock::now();
    if (failed == std::chrono::steady_clock::time_point{}) failed = now;
    if (shown.empty() || now < failed + std::chrono::milliseconds(3500)) return false;  // past the 3 s of a success
    const zq6test::Pixels p = Read(display);
    if (p.width != 1280) return false;
    shown = BackgroundShare(p) > 0.5 && BarRow(p) < 0 ? "" : "the failure's window is not shown";
    return false;
  });
  EXPECT_EQ(shown, "") << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  EXPECT_EQ(zq6test::ReadWhole(marker()), message + "\n");
  EXPECT_FALSE(fs::exists(pack() / "shaders.pak"));

  // The demo's own frames (its draws scene needs the native GPU's ring).
  const zq6test::ChildRun next = RunZq6(
      {{"ZQ6_SHADER_AUTOBUILD", "1"}, {"ZQ6_SHADER_CACHE", pack().string()}, {"ZQ6_DEMO_FRAMES", "60"}}, {DemoRoot()});
  EXPECT_EQ(next.status, 0) << next.output;
  ExpectDemoPassed(next.output);
  ExpectInOrder(next.output, {"SHADERS: the last attempt to make shaders.pak failed (" + marker().string() +
                                  " exists): the compatibility renderer is used\n",
                              "GPU: native selected but there is no current shader cache (shaders.pak) in '" +
                                  pack().string() + "': using the SDK's renderer instead."});
  EXPECT_THAT(next.output, Not(HasSubstr("GPU renderer: Vulkan")));
}

// A pack that passes the currency check but not the reader: the reload says so and the game goes on.
TEST_F(FirstStart, APackTheRendererRefusesLeavesTheGameRunning) {
  // The pipeline holds its first stage until the renderer is up, so that the pack comes as a reload
  // however fast the build is (on a quick machine it can be done before the renderer's first frame).
  const fs::path renderer_up = home() / "renderer-up";
  std::chrono::steady_clock::time_point refused{};
  const Env env = FirstStartEnv("badcrc,hold=" + renderer_up.string(), 100000);
  const zq6test::ChildRun run = RunWatched(env, [&](const std::string& output, Display*) {
    if (!fs::exists(renderer_up) && output.find("RENDER vulkan ready on ") != std::string::npos) {
      std::ofstream{renderer_up};
    }
    if (output.find("RENDER shader cache reload: shaders.pak: blob checksum mismatch\n") == std::string::npos) {
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (refused == std::chrono::steady_clock::time_point{}) refused = now;
    return now > refused + std::chrono::seconds(2);
  });
  EXPECT_EQ(run.status, -SIGTERM) << "the run ended by itself\n" << run.output;
  EXPECT_THAT(run.output, HasSubstr("SHADERS: shaders.pak made in "));
  EXPECT_THAT(run.output, Not(HasSubstr("RENDER shader cache reloaded")));
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace game_test
