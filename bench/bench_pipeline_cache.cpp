// The pipeline cache's warm start against its cold start, on lavapipe: the draws scene's pipeline
// descriptions (its pipelines.list, made by one run of zq6) looked up as draws look them up, frame after
// frame until every one is there. Cold: an empty cache folder, so every pipeline is compiled while the
// draws ask. Warm: the files the cold renderer saved, the lookups timed once the ahead-of-time build has
// finished. Goal: warm at most 0.1x cold. Also printed: the ahead-of-time build's own time and the size of
// the driver blob.
//
// Needs an X display and Vulkan (run under scripts/with-display.sh), and the built zq6 and demo game.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_window.h"
#include "os/process.h"
#include "render/pipeline_desc.h"
#include "render/renderer.h"
#include "render/renderer_impl.h"

namespace {

using Clock = std::chrono::steady_clock;

// One run of the draws scene, leaving its pipelines.list in `folder`.
bool SeedList(const std::filesystem::path& home, const std::filesystem::path& folder) {
  zq6os::SpawnOptions options;
  options.argv = {ZQ6_PATH, std::string("--game_data_root=") + DEMO_GAME_DIR,
                  std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"};
  options.env = {{"ZQ6_DEMO_SCENE", "draws"}, {"ZQ6_DEMO_UNPACED", "1"}, {"ZQ6_DEMO_DRAWS_LOADING", "0"},
                 {"ZQ6_DEMO_FRAMES", "60"}, {"ZQ6_PIPELINE_CACHE_DIR", folder.string()},
                 {"HOME", home.string()}, {"SDL_AUDIODRIVER", "dummy"}};
  zq6os::Process child;
  if (!child.Start(options)) return false;
  char buffer[4096];
  while (child.ReadOutput(buffer, sizeof buffer, 1000) >= 0) {
  }
  int code = 0;
  while (!child.Poll(&code)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return code == 0 && std::filesystem::exists(folder / "pipelines.list");
}

std::unique_ptr<zq6render::Renderer> MakeRenderer(BenchWindow& w, const std::filesystem::path& folder) {
  zq6render::Config config;
  config.window = w.Info();
  config.shader_dir = std::string(DEMO_GAME_DIR) + "/shaders";
  config.pipeline_cache_dir = folder;
  return zq6render::Renderer::Create(config, nullptr);
}

// Looks every description up, one frame after another, until each has its pipeline; the time taken.
double ObtainAll(zq6render::Renderer::Impl& r, std::vector<zq6render::PipelineDesc> descs) {
  const auto start = Clock::now();
  std::vector<bool> have(descs.size(), false);
  size_t left = descs.size();
  while (left > 0 && Clock::now() - start < std::chrono::seconds(120)) {
    for (size_t i = 0; i < descs.size(); ++i) {
      if (!have[i] && r.pipes.GetPipeline(descs[i])) {
        have[i] = true;
        --left;
      }
    }
    ++r.frame;  // a new frame: a new wait budget
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_PipelineCacheWarmAgainstCold(benchmark::State& state) {
  BenchWindow window;
  if (!window.display) {
    state.SkipWithError("no X display (run under scripts/with-display.sh)");
    return;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zq6-bench-pipelines-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  double cold_ms = 0, warm_ms = 0, ahead_ms = 0;
  size_t n = 0;
  uintmax_t blob = 0;
  for (auto _ : state) {
    if (!SeedList(dir, dir / "seed")) {
      state.SkipWithError("the draws scene left no pipelines.list");
      break;
    }
    std::vector<uint8_t> list;
    {
      FILE* f = std::fopen((dir / "seed" / "pipelines.list").c_str(), "rb");
      uint8_t buffer[65536];
      size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) list.insert(list.end(), buffer, buffer + got);
      std::fclose(f);
    }
    std::vector<zq6render::PipelineDesc> descs;
    for (const std::string& key : zq6render::ParsePipelineList(list).keys) {
      zq6render::PipelineDesc d;
      if (zq6render::Deserialize(reinterpret_cast<const uint8_t*>(key.data()), key.size(), &d)) descs.push_back(d);
    }
    n = descs.size();
    {
      auto cold = MakeRenderer(window, dir / "cache");
      zq6render::Renderer::Impl& r = *cold->impl();
      if (!r.BeginFrame()) {
        state.SkipWithError("Vulkan did not start");
        break;
      }
      cold_ms = ObtainAll(r, descs);
      r.SubmitFrame(false, nullptr);
    }  // saves both files
    blob = std::filesystem::exists(dir / "cache" / "pipeline_cache.bin")
               ? std::filesystem::file_size(dir / "cache" / "pipeline_cache.bin")
               : 0;
    {
      auto warm = MakeRenderer(window, dir / "cache");
      zq6render::Renderer::Impl& r = *warm->impl();
      r.BeginFrame();
      const auto start = Clock::now();
      while (r.pipes.pipelines && r.pipes.pipelines->counters().ahead_built.load() < n &&
             Clock::now() - start < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ahead_ms = double(r.pipes.pipelines ? r.pipes.pipelines->counters().ahead_build_ns.load() : 0) / 1e6;
      warm_ms = ObtainAll(r, descs);
      r.SubmitFrame(false, nullptr);
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["pipelines"] = double(n);
  state.counters["cold_ms"] = cold_ms;
  state.counters["warm_ms"] = warm_ms;
  state.counters["ratio"] = cold_ms > 0 ? warm_ms / cold_ms : 0;  // goal: at most 0.1
  state.counters["ahead_build_ms"] = ahead_ms;
  state.counters["blob_bytes"] = double(blob);
  std::printf("%zu pipelines: cold %.1f ms, warm %.3f ms, ratio %.4f (goal <= 0.1); ahead-of-time build %.0f ms of "
              "work; driver blob %ju bytes\n",
              n, cold_ms, warm_ms, cold_ms > 0 ? warm_ms / cold_ms : 0.0, ahead_ms, blob);
}
BENCHMARK(BM_PipelineCacheWarmAgainstCold)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
