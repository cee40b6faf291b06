// Whole runs of zq6 on the demo with its shader pack: the native GPU executes the demo's command stream
// on "zq6-gpu", vertical blanks come from "zq6-vblank", the Vulkan renderer presents every swap (lavapipe
// with the validation layer on), and the process ends in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/read_file.h"
#include "support/text_search.h"
#include "support/time_scale.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the demo's GPU program sends per frame, by opcode.
constexpr int kImLoadPerFrame = 2, kImLoadImmediatePerFrame = 2, kLoadAluPerFrame = 1, kSetConstantPerFrame = 4,
              kDrawIndxPerFrame = 1, kDrawIndx2PerFrame = 3, kIndirectPerFrame = 1;

using zq6test::CaughtNumber;

class DemoGpu : public Zq6Run {};

TEST_F(DemoGpu, RunsTheDemosFramesOnTheNativeGpuAndPresentsThem) {
  const std::filesystem::path trace = home() / "gpu_trace.txt";
  const zq6test::ChildRun run = RunZq6({{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_GPU_TRACE", trace.string()},
                                        {"ZQ6_DEMO_FRAMES", "125"}},
                                       {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string pack = std::string(DEMO_GAME_DIR) + "/shaders";
  ExpectInOrder(run.output,
                {"GPU native: zq6gpu executes the command stream (no graphics system in the runtime)\n",
                 "RENDER internal resolution 1280x720 (scale 1.000)\n",
                 "GPU renderer: Vulkan (shader cache '" + pack + "')\n",
                 "VULKAN swapchain 1280x720, 4 images, format 44, present mode 1 on llvmpipe",
                 "RENDER vulkan ready on llvmpipe"});
  EXPECT_THAT(run.output, HasSubstr("shaders in the cache)"));
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR:")));
  EXPECT_THAT(run.output, Not(HasSubstr("nothing executes the ring")));
  EXPECT_THAT(run.output, HasSubstr("RENDER trace complete"));
  EXPECT_THAT(run.output, Not(HasSubstr("RENDER unidentified IM_LOAD_IMMEDIATE")));
  ExpectDemoPassed(run.output);

  // Every traced frame loads both of the game's shaders by their pack keys and the two built-ins, and
  // swaps the front buffer with the demo's draws and resolve.
  const std::string text = zq6test::ReadWhole(trace);
  std::istringstream lines(text);
  std::string line;
  int frames = 0, vs = 0, ps = 0, clear = 0, passthrough = 0;
  std::string front;
  while (std::getline(lines, line)) {
    if (line.rfind("L type=0 addr=", 0) == 0 && line.find(" hash=") != std::string::npos) ++vs;
    if (line.rfind("L type=1 addr=", 0) == 0 && line.find(" hash=") != std::string::npos) ++ps;
    if (line.rfind("LI type=0 size=", 0) == 0 && line.find("hash=B171000000000001") != std::string::npos) ++clear;
    if (line.rfind("LI type=1 size=", 0) == 0 && line.find("hash=B171000000000003") != std::string::npos) {
      ++passthrough;
    }
    std::smatch m;
    if (std::regex_search(line, m, std::regex("^S frame=\\d+ front=([0-9A-F]+) 1280x720 draws=(\\d+) resolves=(\\d+)"))) {
      ++frames;
      if (front.empty()) front = m[1].str();
      EXPECT_EQ(m[1].str(), front) << line;
      EXPECT_EQ(m[2].str(), "4") << line;  // the rectangle, the indexed quad, the built-in clear, the resolve
      EXPECT_EQ(m[3].str(), "1") << line;
    }
  }
  EXPECT_EQ(frames, 120) << text.substr(0, 2000);
  EXPECT_EQ(vs, 120);
  EXPECT_EQ(ps, 120);
  EXPECT_EQ(clear, 120);
  EXPECT_EQ(passthrough, 120);
}

// The report after ten seconds counts exactly what the demo sent; the null renderer draws nothing and
// makes no Vulkan.
TEST_F(DemoGpu, TheReportCountsTheDemosFramesWithTheNullRenderer) {
  const std::filesystem::path report = home() / "gpu_report.json";
  const int frames = 30;
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_GPU_RENDERER", "null"}, {"ZQ6_GPU_REPORT", report.string()}, {"ZQ6_DEMO_RUN_SECONDS", "11"},
              {"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", std::to_string(frames)}},
             {DemoRoot(), PackArg()}, EndTheRunWhen([&](const std::string& output) {
               return output.find("GPU T+10s packets by opcode: ") != std::string::npos && WholeJson(report);
             }));
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("GPU renderer: null (nothing is drawn)\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ")));
  const size_t at = run.output.find("GPU T+10s ring ");
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
  EXPECT_EQ(CaughtNumber(line, "swaps (\\d+)"), uint64_t(frames)) << line;
  EXPECT_EQ(CaughtNumber(line, "draws (\\d+)"), uint64_t(frames * (kDrawIndxPerFrame + kDrawIndx2PerFrame))) << line;
  EXPECT_EQ(CaughtNumber(line, "fences (\\d+)"), uint64_t(frames)) << line;
  EXPECT_EQ(CaughtNumber(line, "interrupts (\\d+)"), uint64_t(frames)) << line;
  EXPECT_THAT(line, HasSubstr("| bad 0 unknown 0"));
  const uint64_t vblanks = CaughtNumber(line, "vblanks (\\d+)");
  EXPECT_GT(vblanks, 400u) << line;  // 60 per second since the start; a loaded machine may lose a few
  EXPECT_LE(vblanks, 660u) << line;
  char opcodes[256];
  std::snprintf(opcodes, sizeof opcodes,
                "GPU T+10s packets by opcode: IM_LOAD %d, IM_LOAD_IMMEDIATE %d, LOAD_ALU_CONSTANT %d, SET_CONSTANT "
                "%d, DRAW_INDX %d, DRAW_INDX_2 %d, INDIRECT_BUFFER %d\n",
                frames * kImLoadPerFrame, frames * kImLoadImmediatePerFrame, frames * kLoadAluPerFrame,
                frames * kSetConstantPerFrame, frames * kDrawIndxPerFrame, frames * kDrawIndx2PerFrame,
                frames * kIndirectPerFrame);
  EXPECT_THAT(run.output, HasSubstr(opcodes));

  // The file holds the same values; an independent reader checks it parses and lists the opcodes in
  // ascending order.
  const std::string json = zq6test::ReadWhole(report);
  EXPECT_EQ(CaughtNumber(json, "\"swaps\": (\\d+)"), uint64_t(frames)) << json;
  EXPECT_EQ(CaughtNumber(json, "\"vblanks\": (\\d+)"), vblanks) << json;
  const std::string check = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); o=list(d['type3_by_opcode']);"
                            " assert o==sorted(o,key=lambda k:int(k,16)), o; assert d['type3_by_opcode']['0x27']==" +
                            std::to_string(frames * kImLoadPerFrame) + "\" " + report.string();
  EXPECT_EQ(std::system(check.c_str()), 0) << json;
}

TEST_F(DemoGpu, WithTheRuntimesThreadsTheGpuStaysTheRuntimesAndTheDemoEndsNormally) {
  const zq6test::ChildRun run = RunZq6({}, {DemoRoot(), PackArg(), "--threads=sdk"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("GPU native needs --threads=native: staying with the runtime's\n"));
  EXPECT_THAT(run.output, HasSubstr("demo: gpu: nothing executes the ring; no more GPU frames"));
  EXPECT_THAT(run.output, Not(HasSubstr("GPU native: zq6gpu")));
  ExpectDemoPassed(run.output);
}

TEST_F(DemoGpu, TheCallbackSetFirstGivesTheSameRun) {
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_DEMO_GPU_CALLBACK_FIRST", "1"}, {"ZQ6_GPU_RENDERER", "null"}, {"ZQ6_DEMO_FRAMES", "40"}},
             {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("GPU native: zq6gpu executes the command stream"));
  EXPECT_THAT(run.output, HasSubstr("demo: gpu: 40 frames"));
  EXPECT_THAT(run.output, Not(HasSubstr("nothing executes the ring")));
  ExpectDemoPassed(run.output);
}


void PaintWhite(Display* display, ::Window window) {
  XWindowAttributes a{};
  XGetWindowAttributes(display, window, &a);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, WhitePixel(display, DefaultScreen(display)));
  XFillRectangle(display, window, gc, 0, 0, unsigned(a.width), unsigned(a.height));
  XFreeGC(display, gc);
  XSync(display, False);
}

bool Uniform(const zq6test::Pixels& p, zq6test::Pixels::Rgb colour) {
  if (p.rgb.empty()) return false;
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      if (!(p.At(x, y) == colour)) return false;
    }
  }
  return true;
}

// Frames are presented while the demo swaps: a window painted white over shows a frame again within a second
// (the swapchain image is cleared and presented every frame). Once the demo stopped swapping, white stays.
TEST_F(DemoGpu, TheWindowShowsThePresentedFramesAndNothingAfterTheLastSwap) {
  Display* display = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(display, nullptr);
  bool shown_again = false, stays_white = false, painted = false;
  const zq6test::ChildRun run = RunZq6(
      {{"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", "240"}, {"ZQ6_DEMO_RUN_SECONDS", "3"}}, {DemoRoot(), PackArg()},
      [&](const std::string& output) {
        if (!painted) {
          if (output.find("RENDER vulkan ready") == std::string::npos) return false;
          const ::Window window = zq6test::FindGameWindow(display);
          if (!window) return false;
          painted = true;
          // The next present shows a frame over the white. A loaded machine may hold the first presents
          // back for many seconds after the renderer is ready (fourteen under a sanitizer), while the game
          // waits for them: the frames are still to come.
          PaintWhite(display, window);
          const auto until = std::chrono::steady_clock::now() + zq6test::Scaled(std::chrono::seconds(30));
          while (!shown_again && std::chrono::steady_clock::now() < until) {
            const zq6test::Pixels p = zq6test::WindowPixels(display, window);
            shown_again = !p.rgb.empty() && !Uniform(p, {255, 255, 255});
            if (!shown_again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          return false;
        }
        if (output.find("demo: done") == std::string::npos) return false;
        const ::Window window = zq6test::FindGameWindow(display);
        if (!window) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        PaintWhite(display, window);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        stays_white = Uniform(zq6test::WindowPixels(display, window), {255, 255, 255});
        return true;
      });
  XCloseDisplay(display);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_TRUE(painted) << run.output;
  EXPECT_TRUE(shown_again);
  EXPECT_TRUE(stays_white);
}

// The built-in clear opens every frame of the gpu scene: outside the game's rectangle (160..1120 x
// 90..630 of 1280 x 720) the window shows the clear's colour (0.1, 0.1, 0.2), not black. The clear is
// drawn on the four-sample surface and applied to the one-sample surface on the same EDRAM base, which
// the game draws on and resolves, so the report counts it replayed in every frame but the first (the
// one-sample surface is made by the first frame's draws). With the validation layer on.
TEST_F(DemoGpu, TheBuiltInClearOpensEveryFrameInTheWindow) {
  Display* display = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(display, nullptr);
  const int frames = 120;
  const zq6test::Pixels::Rgb clear{26, 26, 51};
  zq6test::Pixels::Rgb seen{0, 0, 0};
  bool looked = false, shown = false;
  const std::string replayed = "clears replayed on the same EDRAM base at another sample count: ";
  // The statistics of the reports (every 10 s) that came after the scene's last frame.
  const auto reports_after_the_frames = [&](const std::string& output) {
    std::vector<uint64_t> counts;
    const size_t done = output.find("demo: gpu: " + std::to_string(frames) + " frames");
    if (done == std::string::npos) return counts;
    for (size_t at = output.find(replayed, done); at != std::string::npos; at = output.find(replayed, at + 1)) {
      counts.push_back(std::strtoull(output.c_str() + at + replayed.size(), nullptr, 10));
    }
    return counts;
  };
  const zq6test::ChildRun run = RunZq6(
      {{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", std::to_string(frames)},
       {"ZQ6_DEMO_RUN_SECONDS", "120"}},
      {DemoRoot(), PackArg()}, EndTheRunWhen([&](const std::string& output) {
        if (!looked) {
          if (output.find("RENDER vulkan ready") == std::string::npos) return false;
          const ::Window window = zq6test::FindGameWindow(display);
          if (!window) return false;
          looked = true;
          const auto until = std::chrono::steady_clock::now() + zq6test::Scaled(std::chrono::seconds(20));
          while (!shown && std::chrono::steady_clock::now() < until) {
            const zq6test::Pixels p = zq6test::WindowPixels(display, window);
            if (!p.rgb.empty()) {
              seen = p.At(p.width / 32, p.height / 32);
              shown = zq6test::Near(seen, clear, 3);
            }
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
        // A report taken just as the last frame ran may miss its clear: the next one settles it.
        const std::vector<uint64_t> counts = reports_after_the_frames(output);
        return (!counts.empty() && counts.back() == uint64_t(frames - 1)) || counts.size() >= 2;
      }));
  XCloseDisplay(display);
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR:")));
  EXPECT_TRUE(shown) << "the window's corner shows " << zq6test::Show(seen) << ", the clear is " << zq6test::Show(clear);
  const std::vector<uint64_t> counts = reports_after_the_frames(run.output);
  ASSERT_FALSE(counts.empty()) << run.output;
  EXPECT_EQ(counts.back(), uint64_t(frames - 1)) << run.output;
  const size_t last = run.output.rfind("skips noop/vs/scan/prim/idx/mod/tgt/ring/pipe/noinput ");
  ASSERT_NE(last, std::string::npos) << run.output;
  EXPECT_EQ(CaughtNumber(run.output.substr(last), "noinput \\d+/\\d+/\\d+/\\d+/\\d+/\\d+/\\d+/\\d+/\\d+/(\\d+)"), 0u)
      << run.output.substr(last, 400);
}

// The orderly end comes while the GPU threads run (the demo's last frames, vertical blanks): each run ends
// by itself with status 0. Repeated, to catch a race that strikes only now and then; the GPU scene alone,
// so that the demo's last frames are the GPU's.
TEST_F(DemoGpu, OrderlyEndsWhileTheGpuRunsAreBoundedAndClean) {
  for (int i = 0; i < 6; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const zq6test::ChildRun run = RunZq6({{"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", "20"}, {"ZQ6_DEMO_UNPACED", "1"}},
                                         {DemoRoot(), PackArg()});
    ASSERT_EQ(run.status, 0) << "run " << i << "\n" << run.output;
    ExpectDemoPassed(run.output);
    EXPECT_LT(std::chrono::steady_clock::now() - start, zq6test::Scaled(std::chrono::seconds(60)));
  }
}

// A present that does not return at the end (the test aid keeps "zq6-gpu" presenting after the stop): the
// libraries cannot be torn down under it, so the process ends a second after the stop without library
// shutdown, with the orderly end's status, one line saying so, and its output complete (the boundary
// trace's last batch and counters).
TEST_F(DemoGpu, APresentStuckAtTheEndEndsTheProcessWithoutLibraryShutdown) {
  const std::filesystem::path trace = home() / "boundary.bin";
  std::chrono::steady_clock::time_point complete;
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_TEST_PRESENT_AT_STOP", "1"}, {"ZQ6_DEMO_FRAMES", "20"},
              {"ZQ6_BOUNDARY_TRACE", trace.string()}},
             {DemoRoot(), PackArg()}, [&](const std::string& output) {
               if (output.find("Execution complete") == std::string::npos) return false;
               complete = std::chrono::steady_clock::now();
               return true;
             });
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  ExpectInOrder(run.output, {"RENDER vulkan ready", "demo: done", "Execution complete",
                             "GPU test: \"zq6-gpu\" keeps presenting after the stop\n",
                             "GPU stop: \"zq6-gpu\" is still inside the renderer after 1000 ms: ending the process "
                             "now without library shutdown (exit status 0)\n"});
  EXPECT_LT(ended - complete, zq6test::Scaled(std::chrono::seconds(20))) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR:")));

  // The tracer's final flush ran: its counters name every event the file holds.
  const std::string events = zq6test::ReadWhole(trace);
  ASSERT_GT(events.size(), 0u);
  EXPECT_EQ(events.size() % 48, 0u);
  EXPECT_EQ(CaughtNumber(zq6test::ReadWhole(trace.string() + ".counts.json"), "\"events_written\":(\\d+)"),
            events.size() / 48);
}

// Asked to quit while frames are drawn: each run ends soon after the request, not at the run's deadline.
// The bound leaves room for a loaded small machine, where two demo runs share two cores (a teardown of
// 5.7 s was seen there).
TEST_F(DemoGpu, AskedToQuitWhileFramesAreDrawnEachRunEndsSoon) {
  for (int i = 0; i < 3; ++i) {
    std::chrono::steady_clock::time_point asked;
    const zq6test::ChildRun run =
        RunZq6({{"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", "100000"}, {"ZQ6_TEST_QUIT", "6"}}, {DemoRoot(), PackArg()},
               [&](const std::string& output) {
                 if (output.find("QUIT test: asking the application to quit") == std::string::npos) return false;
                 asked = std::chrono::steady_clock::now();
                 return true;
               });
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(run.status, 0) << "run " << i << "\n" << run.output;
    EXPECT_LT(ended - asked, zq6test::Scaled(std::chrono::seconds(20))) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("demo: done")));
  }
}

// The user closes the window while frames are drawn: the run ends at once.
TEST_F(DemoGpu, ClosingTheWindowWhileFramesAreDrawnEndsAtOnce) {
  Display* display = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(display, nullptr);
  std::chrono::steady_clock::time_point asked;
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", "100000"}}, {DemoRoot(), PackArg()}, [&](const std::string& output) {
        if (output.find("RENDER vulkan ready") == std::string::npos) return false;
        const ::Window window = zq6test::FindGameWindow(display);
        if (!window) return false;
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = window;
        close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &close);
        XSync(display, False);
        asked = std::chrono::steady_clock::now();
        return true;
      });
  const auto ended = std::chrono::steady_clock::now();
  XCloseDisplay(display);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_LT(ended - asked, zq6test::Scaled(std::chrono::seconds(5))) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("demo: done")));
}

}  // namespace
}  // namespace game_test
