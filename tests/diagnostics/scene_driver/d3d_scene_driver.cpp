// Runs the demo's D3D scene (standins/game/demo_d3d.cpp, compiled in) over a guest memory of its own
// through the host's override table: every call passes the real D3D hooks and their trampolines into the
// scene's library, and the hooks report to an observer that feeds a graphics-state model built with
// verify on. At every draw-state commit the observer hands the model the pipeline of the shader pair the
// scene binds (its fetch usage scanned from the pair's microcode).
//
// Reads ZQ6_DEMO_FRAMES (10 when unset, empty or not a number) and ZQ6_DEMO_D3D_FAULT as the demo does. Writes the model's JSON object on
// standard output, then the scene's lines, any failed check of the scene and the model's summary line on
// standard error. Exits with 0, or 1 when a check of the scene failed.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo_d3d.h"
#include "demo_shaders.h"
#include "diagnostics/d3d_hooks.h"
#include "diagnostics/graphics_state.h"
#include "gpu/fetch_scan.h"
#include "gpu/shader_cache.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"
#include "zq6_lists.h"

namespace {

using zq6gfx::d3d::GraphicsState;
using zq6gfx::d3d::PipelineInfo;

constexpr uint32_t kPhysicalFirst = 0xA0100000, kPhysicalEnd = 0xC0000000;
constexpr uint32_t kThreadHandle = 0xF0000001;
constexpr uint32_t kDefaultFrames = 10;  // the demo's, when ZQ6_DEMO_FRAMES does not say

uint8_t* g_base = nullptr;
std::atomic<uint32_t> g_next_physical{kPhysicalFirst};
std::atomic<uint32_t> g_failed_checks{0};

// The usage and key of a demo shader container, by name.
std::shared_ptr<const zq6gfx::d3d::FetchUsage> Usage(std::string_view name, uint64_t* hash) {
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    if (name != c.name) continue;
    const uint32_t info = zq6gfx::ShaderContainer::InfoOffset::Load(c.bytes);
    const uint32_t data = zq6gfx::ShaderContainer::DataOffset::Load(c.bytes);
    const uint32_t offset = zq6k::mem::LoadBE<uint32_t>(c.bytes + info);
    const uint32_t bytes = zq6k::mem::LoadBE<uint32_t>(c.bytes + info + 4);
    std::vector<uint32_t> words(bytes / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = zq6k::mem::LoadBE<uint32_t>(c.bytes + data + offset + 4 * i);
    *hash = zq6gfx::ShaderCache::HashContainer(c.bytes, c.size);
    return std::make_shared<const zq6gfx::d3d::FetchUsage>(zq6gfx::d3d::ScanFetches(words.data(), words.size()));
  }
  std::fprintf(stderr, "d3d_scene_driver: no demo shader %.*s\n", int(name.size()), name.data());
  std::exit(2);
}

// Stands in for the shader observer: every call to the model, and at every commit the scene's pair.
class SceneObserver : public zq6gfx::d3d::Observer {
 public:
  SceneObserver(GraphicsState& model, PipelineInfo pair) : model_(model), pair_(std::move(pair)) {}
  void OnShaderCreated(uint8_t*, zq6gfx::d3d::Stage, uint32_t, uint32_t) override {}
  void OnDrawStateCommit(uint8_t*, uint32_t device, uint32_t, uint32_t) override { model_.OnPipeline(device, pair_); }
  void OnCall(uint8_t* base, const zq6gfx::d3d::Call& call) override { model_.OnCall(base, call); }

 private:
  GraphicsState& model_;
  const PipelineInfo pair_;
};

// The few kernel imports the scene uses.
void CallImport(uint32_t slot, PPCContext& ctx, uint8_t* base) {
  using namespace zq6lists;
  if (slot == kImp_MmAllocatePhysicalMemoryEx) {
    const uint32_t bytes = (ctx.r4.u32 + 0xFFF) & ~0xFFFu;
    const uint32_t at = g_next_physical.fetch_add(bytes);
    ctx.r3.u64 = uint64_t{at} + bytes <= kPhysicalEnd ? at : 0;
  } else if (slot == kImp_ExCreateThread) {
    // (handle out, stack, id out, ?, start, parameter, flags): the scene's loading thread, run to its end.
    const uint32_t handle = ctx.r3.u32, id = ctx.r5.u32, parameter = ctx.r8.u32;
    std::thread([parameter, base] {
      PPCContext thread_ctx{};
      thread_ctx.r3.u64 = parameter;
      demo::d3d::LoaderThread(thread_ctx, base);
    }).join();
    zq6k::mem::StoreBE<uint32_t>(base + handle, kThreadHandle);
    if (id) zq6k::mem::StoreBE<uint32_t>(base + id, 1);
    ctx.r3.u64 = 0;
  } else if (slot == kImp_NtWaitForSingleObjectEx || slot == kImp_NtClose || slot == kImp_KeDelayExecutionThread ||
             slot == kImp_VdSwap) {
    ctx.r3.u64 = 0;
  } else {
    std::fprintf(stderr, "d3d_scene_driver: the scene called import slot %u, which the driver does not answer\n", slot);
    g_failed_checks.fetch_add(1);
    ctx.r3.u64 = 0;
  }
}

}  // namespace

int main() {
  void* space = mmap(nullptr, size_t{1} << 32, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
  if (space == MAP_FAILED) {
    std::perror("d3d_scene_driver: mmap");
    return 2;
  }
  g_base = static_cast<uint8_t*>(space);

  // The scene's library answers the trampolines of the slots it has.
  for (uint32_t slot = 0; slot < zq6lists::kOverrideCount; ++slot) {
    if (PPCFunc* original = demo::d3d::LibraryOriginal(slot)) zq6h_originals[slot] = original;
  }

  PipelineInfo pair;
  pair.valid = true;
  pair.vs_usage = Usage("demo_vs_streams", &pair.vs_hash);
  pair.ps_usage = Usage("demo_ps_texture", &pair.ps_hash);
  GraphicsState model(true);
  SceneObserver observer(model, pair);
  zq6gfx::d3d::SetObserver(&observer);

  demo::d3d::GameAccess access;
  access.base = g_base;
  access.call_import = CallImport;
  access.call_override = [](uint32_t slot, PPCContext& ctx, uint8_t* base) { zq6h_overrides[slot](ctx, base); };
  access.log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
  access.check = [](bool ok, std::string_view what) {
    if (ok) return;
    g_failed_checks.fetch_add(1);
    std::fprintf(stderr, "demo check failed: %.*s\n", int(what.size()), what.data());
  };
  access.original_calls = [](uint32_t) { return 0u; };

  // The demo's frame loop, unpaced: each frame's calls, then its swap.
  const char* frames_text = std::getenv("ZQ6_DEMO_FRAMES");
  char* end = nullptr;
  const unsigned long asked = frames_text ? std::strtoul(frames_text, &end, 10) : 0;
  access.frames = frames_text && *frames_text && !*end ? static_cast<uint32_t>(asked) : kDefaultFrames;
  const auto start = std::chrono::steady_clock::now();
  PPCContext ctx{};
  demo::d3d::SceneRun scene(access, ctx);
  if (scene.Begin()) {
    for (uint32_t frame = 0; frame < access.frames; ++frame) {
      scene.Draw(frame);
      scene.Present();
    }
    scene.End();
  }
  zq6gfx::d3d::SetObserver(nullptr);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  model.WriteJson(stdout, seconds);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", model.SummaryLine(seconds).c_str());
  return g_failed_checks.load() == 0 ? 0 : 1;
}
