// Whole runs of zq6 on the demo's draws scene (lavapipe, validation on): the draw path's once-only
// reports, and the pipeline cache carried from one run to the next over one folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "support/png_read.h"
#include "support/read_file.h"
#include "support/text_search.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The scene's distinct pipelines: its draws differ in shaders, topology, restart, rectangle lists and
// the blend, depth, stencil, mask and cull state.
constexpr size_t kScenePipelines = 21;

using zq6test::Occurrences;

class DemoDraws : public Zq6Run {
 protected:
  // The scene: `frames` in all, the first `loading` of them the loading screen.
  zq6test::ChildRun Run(uint32_t frames, uint32_t loading, Env extra = {},
                        std::function<bool(const std::string&)> watch = nullptr) {
    Env env = {{"ZQ6_DEMO_SCENE", "draws"},
               {"ZQ6_DEMO_FRAMES", std::to_string(frames)},
               {"ZQ6_DEMO_DRAWS_LOADING", std::to_string(loading)},
               {"ZQ6_VK_VALIDATION", "1"},
               {"ZQ6_PIPELINE_CACHE", ""},  // the tests' "off" would win over the folder
               {"ZQ6_PIPELINE_CACHE_DIR", (home() / "pipelines").string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunZq6(env, {DemoRoot(), PackArg()}, std::move(watch));
  }
  // `end_once_shown`: the frames end once the cells show; `then`: a watch that takes over once they show.
  std::string ReadCells(uint32_t frames, Env extra, zq6test::ChildRun* run, bool end_once_shown = false,
                        std::function<bool(const std::string&)> then = nullptr);
  // Presses F9 in the game's window: a screenshot.
  void PressF9() {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool", "key", "F9"};
    options.env = {{"DISPLAY", display_.name()}};
    EXPECT_EQ(zq6test::RunChild(options, std::chrono::seconds(30)).status, 0);
  }
  uint32_t ListedRecords() {
    const std::string list = zq6test::ReadWhole(home() / "pipelines" / "pipelines.list");
    if (list.size() < 16 || list.compare(0, 8, "ZQ6PLST2") != 0) return 0;
    uint32_t n = 0;
    std::memcpy(&n, list.data() + 8, 4);
    return n;
  }
};

TEST_F(DemoDraws, ASecondRunBuildsTheScenesPipelinesAheadOfTime) {
  // The first run draws long enough for every pipeline to be built and used (3 s of cells).
  const zq6test::ChildRun first = Run(200, 20);
  EXPECT_EQ(first.status, 0) << first.output;
  ExpectDemoPassed(first.output);
  EXPECT_THAT(first.output, Not(HasSubstr("VULKAN ERROR")));
  const std::string folder = (home() / "pipelines").string();
  EXPECT_THAT(first.output, HasSubstr("RENDER pipeline cache: " + folder + " (driver blob 0 KB, 0 pipelines listed)"));
  // The once-only reports, once each.
  EXPECT_EQ(Occurrences(first.output, "RENDER draw skipped, unidentified vertex shader"), 1u) << first.output;
  EXPECT_EQ(Occurrences(first.output, "RENDER vertex attribute dropped (another fetch feeds the same input): vs="), 1u);
  EXPECT_EQ(Occurrences(first.output, "RENDER fetch swizzle differs: vs="), 1u);
  EXPECT_EQ(Occurrences(first.output, "RENDER draw skipped (idx): guest data out of range: index buffer 1FFFFFFC"), 1u);
  EXPECT_EQ(Occurrences(first.output, "RENDER draw skipped (ring): guest data out of range"), 1u);
  EXPECT_EQ(ListedRecords(), kScenePipelines);

  // The second run builds the listed pipelines ahead of time, at a low priority, while its loading screen
  // shows (400 frames, about 7 s); a draw that comes before its pipeline's turn builds that one on demand,
  // and the builder leaves it. Either way each listed pipeline is built once, and nothing new is listed.
  // The run holds after the scene for a report of the whole scene: up to 11 s, until that report is out.
  const zq6test::ChildRun second = Run(430, 400, {{"ZQ6_DEMO_RUN_SECONDS", "11"}}, [this](const std::string& output) {
    if (RenderReportAfterDone(output).empty()) return false;
    EndTheRun();
    return true;
  });
  EXPECT_EQ(second.status, 0) << second.output;
  ExpectDemoPassed(second.output);
  EXPECT_THAT(second.output, Not(HasSubstr("VULKAN ERROR")));
  const std::string n = std::to_string(kScenePipelines);
  EXPECT_THAT(second.output, HasSubstr("RENDER pipeline cache: " + folder + " (driver blob 0 KB, " + n +
                                       " pipelines listed)"));
  EXPECT_EQ(ListedRecords(), kScenePipelines);  // nothing new to list
  const std::string report = RenderReportAfterDone(second.output);
  ASSERT_FALSE(report.empty()) << second.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex("\n    pipelines: " + n + R"( listed at start; ([0-9]+) built )"
                                                      R"(ahead of time \([0-9]+ ms of work\), ([0-9]+) of them used )"
                                                      R"(\(waited [0-9.]+ ms in all\); ([0-9]+) built on demand )")))
      << report;
  const size_t ahead = std::stoul(m[1]), used = std::stoul(m[2]), on_demand = std::stoul(m[3]);
  EXPECT_EQ(ahead + on_demand, kScenePipelines) << m.str();
  EXPECT_LE(used, ahead) << m.str();
  EXPECT_THAT(second.output, HasSubstr("RENDER pipelines ahead of time: " + std::to_string(ahead) + " of " + n +
                                       " listed, "));
  EXPECT_THAT(report, HasSubstr("; pipelines " + n + "; textures uploaded ")) << "each built once";
}

// What a cell of the scene shows (scenario_draws.cpp): at (x, y) inside cell (col, row), 160 x 144 each.
struct Expected {
  uint32_t col, row, x, y;
  zq6test::Pixels::Rgb rgb;
  int tolerance;
  const char* what;
};
constexpr Expected kCells[] = {
    {0, 0, 80, 72, {255, 0, 0}, 0, "16-bit big-endian indices"},
    {1, 0, 80, 72, {0, 255, 0}, 0, "32-bit indices"},
    {2, 0, 80, 72, {0, 0, 255}, 0, "index offset"},
    {3, 0, 80, 72, {255, 255, 0}, 0, "strip with a restart"},
    {4, 0, 100, 40, {0, 255, 255}, 0, "fan, first triangle"},
    {4, 0, 40, 100, {0, 255, 255}, 0, "fan after the restart"},
    {5, 0, 80, 72, {255, 255, 255}, 0, "line list on its row"},
    {5, 0, 80, 76, kDrawsClear, 0, "beside the line"},
    {6, 0, 80, 72, {255, 128, 0}, 0, "line strip on its row"},
    {7, 0, 80, 72, {255, 0, 255}, 0, "first rectangle"},
    {0, 1, 124, 124, {255, 0, 255}, 0, "second rectangle's made corner"},
    {1, 1, 80, 72, {128, 255, 0}, 0, "quad list"},
    {2, 1, 80, 72, {0, 128, 255}, 0, "VTE on"},
    {3, 1, 80, 72, {160, 32, 32}, 2, "alpha blending"},
    {4, 1, 80, 72, {0, 255, 0}, 0, "the nearer quad, drawn last"},
    {5, 1, 80, 72, {0, 255, 0}, 0, "the nearer quad, drawn first"},
    {6, 1, 80, 72, {255, 255, 64}, 0, "red and green written only"},
    {7, 1, 40, 72, {0, 0, 255}, 0, "stencil 1"},
    {7, 1, 120, 72, kDrawsClear, 0, "stencil 0"},
    {1, 2, 40, 72, kDrawsClear, 0, "alpha 128 dropped"},
    {1, 2, 120, 72, {255, 0, 0}, 0, "alpha 129 drawn"},
    {2, 2, 80, 72, {255, 0, 0}, 0, "half floats 8-in-16"},
    {3, 2, 80, 72, {255, 0, 0}, 0, "half floats 16-in-32"},
    {4, 2, 80, 72, {0, 255, 0}, 0, "two fetches of one slot"},
    {5, 2, 80, 72, {0, 0, 255}, 0, "location 15"},
    {6, 2, 80, 72, {255, 255, 0}, 0, "constant input"},
    {7, 2, 80, 72, {255, 255, 0}, 0, "a missing w reads one"},
    {0, 3, 80, 72, {255, 0, 255}, 0, "32-bit integer colours"},
    {1, 3, 80, 72, {255, 0, 255}, 0, "packed normal and texture coordinate"},
    {2, 3, 80, 72, {0, 255, 255}, 0, "dependent stream"},
    {3, 3, 141, 125, {250, 250, 10}, 12, "the rectangle's made corner"},
    {4, 3, 80, 72, {0, 255, 128}, 0, "repeated constants"},
    {2, 4, 80, 72, kDrawsClear, 0, "noop skip"},
    {3, 4, 80, 72, kDrawsClear, 0, "prim skips"},
    {6, 4, 80, 72, kDrawsClear, 0, "vs and mod skips"},
};


// The cells that do not show what they should, or "" when all do.
std::string WrongCells(const zq6test::Pixels& p) {
  if (p.width != 1280 || p.height != 720) return "window " + std::to_string(p.width) + "x" + std::to_string(p.height);
  std::string wrong;
  for (const Expected& e : kCells) {
    const zq6test::Pixels::Rgb got = p.At(e.col * 160 + e.x, e.row * 144 + e.y);
    const auto off = [&](int a, int b) { return std::abs(a - b) > e.tolerance; };
    if (off(got.r, e.rgb.r) || off(got.g, e.rgb.g) || off(got.b, e.rgb.b)) {
      wrong += std::string(e.what) + " (" + std::to_string(got.r) + "," + std::to_string(got.g) + "," +
               std::to_string(got.b) + "); ";
    }
  }
  return wrong;
}

// Runs the scene, reading the window once its cells are drawn until they all show (see below).
std::string DemoDraws::ReadCells(uint32_t frames, Env extra, zq6test::ChildRun* run, bool end_once_shown,
                                 std::function<bool(const std::string&)> then) {
  Display* display = XOpenDisplay(display_.name().c_str());
  if (!display) return "no display";
  std::string wrong = "never read";
  Env env = {{"ZQ6_DEMO_SCENE", "draws"}, {"ZQ6_DEMO_FRAMES", std::to_string(frames)}, {"ZQ6_DEMO_DRAWS_LOADING", "20"},
             {"ZQ6_VK_VALIDATION", "1"}};
  env.insert(env.end(), extra.begin(), extra.end());
  // New pipelines take a few frames, and a loaded machine compiles them slowly (lavapipe's LLVM) and holds
  // presents back: the window is read every 0.2 s between reads of the game's output (which must go on, or
  // the game blocks on a full pipe) until the cells are right or the game's window is gone (at most 60 s).
  using Clock = std::chrono::steady_clock;
  Clock::time_point until{}, next{};
  bool seen = false;
  *run = RunZq6(env, {DemoRoot(), PackArg()}, [&](const std::string& output) {
    if (wrong.empty() && then) return then(output);
    if (until == Clock::time_point{}) {
      if (output.find("demo: draws: the cells are drawn from this frame on") == std::string::npos) return false;
      until = Clock::now() + zq6test::Scaled(std::chrono::seconds(60));
    }
    if (Clock::now() < next) return false;
    next = Clock::now() + std::chrono::milliseconds(200);
    const ::Window window = zq6test::FindGameWindow(display);
    if (window) seen = true, wrong = WrongCells(zq6test::WindowPixels(display, window));
    if (wrong.empty() && end_once_shown) EndTheRun();
    if (wrong.empty() && then) return then(output);
    return wrong.empty() || (!window && seen) || Clock::now() >= until;
  });
  XCloseDisplay(display);
  return wrong;
}

using zq6test::CaughtNumber;

// The window shows every cell, and so do screenshots taken while the scene draws (F9 twice once the window
// shows them: the game's picture at its internal resolution); the renderer's next report (the scene still
// drawing) counts each deliberate skip once per frame of cells and every other draw as issued.
TEST_F(DemoDraws, TheWindowAndScreenshotsShowEveryCellAndTheReportCountsTheSkips) {
  zq6test::ChildRun run;
  const std::filesystem::path runtime = home() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // Each press waits until the one before it was saved; the run ends once a report came after both.
  int pressed = 0;
  size_t from = 0;  // the output's length at the latest press
  const auto shots_then_report = [&](const std::string& output) {
    const bool saved = pressed > 0 && output.find("SCREENSHOT saved ", from) != std::string::npos;
    if (pressed == 0 || (pressed == 1 && saved)) {
      from = output.size();
      PressF9();
      ++pressed;
      return false;
    }
    if (!saved || output.find("s render: ", output.find("SCREENSHOT saved ", from)) == std::string::npos) return false;
    EndTheRun();
    return true;
  };
  deadline_ = std::chrono::seconds(240);  // a loaded machine's software GPU takes long over its first frames
  EXPECT_EQ(ReadCells(100000, {{"XDG_RUNTIME_DIR", runtime.string()}}, &run, false, shots_then_report), "");
  size_t shots = 0;
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(home() / "zq6_shots", missing)) {
    ++shots;
    std::string error;
    const zq6test::Pixels shot = zq6test::ReadPng(entry.path(), &error);
    EXPECT_EQ(WrongCells(shot), "") << entry.path() << " " << error;
  }
  EXPECT_EQ(shots, 2u) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  const size_t saved = run.output.rfind("SCREENSHOT saved ");
  ASSERT_NE(saved, std::string::npos) << run.output;
  const size_t at = run.output.rfind("GPU T+", run.output.find("s render: ", saved));
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string report = run.output.substr(at, run.output.find("\nGPU T+", at + 1) - at);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex("skips noop/vs/scan/prim/idx/mod/tgt/ring/pipe/noinput "
                                                      "(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)")))
      << report;
  uint64_t skips[10];
  for (int i = 0; i < 10; ++i) skips[i] = std::stoull(m[i + 1].str());
  // The frames with cells so far, from the one noop skip each has; the report may fall inside a frame.
  const uint64_t frames = skips[0];
  EXPECT_GT(frames, 0u) << report;
  const auto near = [&](uint64_t value, uint64_t per_frame) { return value + per_frame >= per_frame * frames &&
                                                                     value <= per_frame * frames + per_frame; };
  EXPECT_TRUE(near(skips[1], 1)) << report;  // vs
  EXPECT_EQ(skips[2], 0u) << report;         // scan
  EXPECT_TRUE(near(skips[3], 2)) << report;  // prim
  EXPECT_TRUE(near(skips[4], 2)) << report;  // idx
  EXPECT_TRUE(near(skips[5], 1)) << report;  // mod
  EXPECT_EQ(skips[6], 0u) << report;         // tgt
  EXPECT_TRUE(near(skips[7], 1)) << report;  // ring
  EXPECT_EQ(skips[9], 0u) << report;         // noinput
  // Every other draw is issued, less those that went without their new pipelines in the first frames.
  const uint64_t issued = CaughtNumber(report, "issued (\\d+)");
  EXPECT_TRUE(issued + skips[8] + 34 >= 34 * frames && issued + skips[8] <= 34 * frames + 34) << report;
  EXPECT_GT(CaughtNumber(report, "constants \\d+ MB \\((\\d+) of \\d+ constant blocks unchanged\\)"), 0u) << report;
  EXPECT_TRUE(near(CaughtNumber(report, "dependent vertex streams uploaded \\(shader-indexed fetches\\): (\\d+)"), 1))
      << report;
}

// Without a wait for new pipelines the first frames' draws go without them; the same cells show a few
// frames later.
TEST_F(DemoDraws, WithoutAWaitForPipelinesTheCellsComeAFewFramesLater) {
  zq6test::ChildRun run;
  EXPECT_EQ(ReadCells(480, {{"ZQ6_PIPELINE_WAIT_MS", "0"}}, &run, true), "");
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
}

// Without the pool every draw has its pipeline when it is recorded, so the logged frame (ZQ6_RENDER_LOG_FRAME)
// holds every draw the scene issues, each with its detail lines, and the positions' ranges of the first
// cells.
TEST_F(DemoDraws, WithoutTheCompilePoolEachPipelineIsBuiltByItsDrawAndTheLogShowsThem) {
  const zq6test::ChildRun run = Run(20, 5, {{"ZQ6_PIPELINE_ASYNC", "0"}, {"ZQ6_RENDER_LOG_FRAME", "10"}});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("RENDER pipelines: built by the draw that needs them (ZQ6_PIPELINE_ASYNC=0)"));
  EXPECT_THAT(run.output, Not(HasSubstr("compiled by")));
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));

  static const std::regex kLine(R"(RENDER draw #\d+ f(\d+) prim=\d+ n=\d+ idx=[01] vs=[0-9A-F]{16} ps=[0-9A-F]{16} )"
                                R"(streams=\d+ attrs=\d+ tex=[0-9A-F]{8} rt=[0-9A-F]{8}/[0-9A-F]{8} [^\n]*\n)");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), kLine); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1].str(), "10") << "one frame logged: " << it->str();
    lines.push_back(it->str());
  }
  EXPECT_EQ(lines.size(), 34u) << run.output;  // the scene's draws issued a frame
  // Cells (0,0) and (1,0): a quad inset 16 pixels in its 160 x 144 cell, at depth 0; each line is followed
  // by the stream, its attributes and the surface.
  struct Cell {
    const char* range;
    const char* first_vertex;  // x, y and z of the corner at the smallest index, as the guest stored them
  };
  for (const Cell& cell : {Cell{" pos x 16..144 y 16..128 z 0..0\n", "41800000 41800000 00000000"},
                           Cell{" pos x 176..304 y 16..128 z 0..0\n", "43300000 41800000 00000000"}}) {
    const size_t at = run.output.find(cell.range);
    ASSERT_NE(at, std::string::npos) << cell.range << "\n" << run.output;
    const std::string after = run.output.substr(at + std::strlen(cell.range), 400);
    EXPECT_TRUE(std::regex_search(after, std::regex(std::string(R"(^  stream 0: slot \d+ at [0-9A-F]{8} stride \d+ )"
                                                                R"(endian 2; first vertex: )") +
                                                    cell.first_vertex)))
        << after;
    EXPECT_THAT(after, HasSubstr("\n  attribute: location 0 binding 0 offset 0 format 106\n"));
    EXPECT_THAT(after, HasSubstr("\n  surface: info "));
  }
}

}  // namespace
}  // namespace game_test
