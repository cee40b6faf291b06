// Choosing the command processor's sink, the process-wide renderer, and the registration of the shaders
// the game creates.
#include "render/gpu_renderer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "gpu/fetch_scan.h"
#include "gpu/renderer_reach.h"
#include "gpu/shader_cache.h"
#include "kernel/mem/arena.h"
#include "os/guest_bytes.h"
#include "os/switches.h"
#include "rt/host_services.h"

namespace zq6rt::gpu {

namespace {

using zq6gfx::ShaderCache;
using zq6gfx::PixelShaderObject;
using zq6gfx::ShaderContainer;
using zq6gfx::ShaderInfoBlock;
using zq6gfx::VertexShaderObject;
using zq6k::mem::BEField;
using zq6k::mem::LoadBE;

constexpr size_t kMaxContainer = 0x100000;
constexpr uint32_t kMaxMicrocodeBytes = 0x4000;
constexpr uint32_t kMaxElementCount = 64;

// Nothing here is ever destroyed: the GPU thread, the report thread and game threads may use it until the
// process ends, after the static destructors have run.
struct Globals {
  std::atomic<zq6render::Renderer*> renderer{nullptr};
  // Held shared by everyone who uses the renderer from outside its GPU thread (registration, statistics)
  // and exclusively while it is replaced, so a replaced renderer is destroyed only once nobody uses it.
  std::shared_mutex users;
  std::atomic<zq6gfx::d3d::Observer*> observer{nullptr};  // the one CreateSink installed
  std::mutex present_mutex;
  std::shared_ptr<std::function<void(uint32_t, uint32_t)>> present;  // guarded by present_mutex
};
Globals& G() {
  static Globals* globals = new Globals;
  return *globals;
}

// Makes `renderer` the process-wide one and destroys the previous one.
void Publish(std::unique_ptr<zq6render::Renderer> renderer) {
  zq6render::Renderer* old = nullptr;
  {
    std::unique_lock lock(G().users);
    old = G().renderer.exchange(renderer.release(), std::memory_order_acq_rel);
  }
  delete old;
}

void ForwardPresent(uint32_t width, uint32_t height) {
  std::shared_ptr<std::function<void(uint32_t, uint32_t)>> callback;
  {
    std::lock_guard lock(G().present_mutex);
    callback = G().present;
  }
  if (callback && *callback) (*callback)(width, height);
}

class RendererSink final : public zq6gpu::Sink {
 public:
  explicit RendererSink(zq6render::Renderer* renderer) : renderer_(renderer) {}
  void OnShaderLoad(uint32_t type, uint32_t address, uint32_t dwords) override {
    renderer_->OnShaderLoad(type, address, dwords);
  }
  void OnShaderLoadImmediate(uint32_t type, const uint32_t* words, uint32_t count) override {
    renderer_->OnShaderLoadImmediate(type, words, count);
  }
  void OnDraw(const uint32_t* registers, const zq6gpu::DrawParams& params) override {
    renderer_->OnDraw(registers, params);
  }
  void OnSwap(const uint32_t* registers, uint32_t front, uint32_t width, uint32_t height) override {
    renderer_->OnSwap(registers, front, width, height);
  }
  void OnIdle() override { renderer_->OnIdle(); }

 private:
  zq6render::Renderer* renderer_;
};

}  // namespace

std::unique_ptr<zq6gpu::Sink> CreateSink(const zq6gpu::GuestMemory& memory) {
  if (const char* choice = zq6os::SwitchText("ZQ6_GPU_RENDERER"); choice && std::strcmp(choice, "null") == 0) {
    std::fprintf(stderr, "GPU renderer: null (nothing is drawn)\n");
    return std::make_unique<NullSink>();
  }
  HostServices& host = Host();
  NativeWindow window;
  if (!host.GetNativeWindow(&window) || window.kind == 0) {
    std::fprintf(stderr, "GPU renderer: no window to present to: nothing is drawn\n");
    return std::make_unique<NullSink>();
  }
  const Settings settings = host.GetSettings();

  zq6render::Config config;
  config.memory = memory;
  config.window.kind = window.kind == 1 || window.kind == 3 ? window.kind : 2;
  config.window.display = window.display;
  config.window.surface = window.surface;
  config.window.width = window.width;
  config.window.height = window.height;
  if (settings.render_height > 0) {
    config.internal_height = uint32_t(settings.render_height);
  } else {
    config.internal_height = window.height ? std::clamp(window.height->load(), 720u, 2160u) : 720u;
  }
  const char* cache_override = zq6os::SwitchNonEmpty("ZQ6_SHADER_CACHE");
  config.shader_dir = cache_override ? std::string(cache_override) : settings.shader_cache;
  config.on_present = ForwardPresent;
  if (const char* trace = zq6os::SwitchNonEmpty("ZQ6_GPU_TRACE")) {
    config.trace_path = trace;
    const int64_t frames = zq6os::LeadingInteger(zq6os::SwitchText("ZQ6_GPU_TRACE_FRAMES"), 120);
    config.trace_frames = uint32_t(std::clamp<int64_t>(frames, 0, UINT32_MAX));
  }

  std::string error;
  std::unique_ptr<zq6render::Renderer> renderer = zq6render::Renderer::Create(config, &error);
  zq6render::Renderer* raw = renderer.get();
  Publish(std::move(renderer));
  if (!raw) {
    std::fprintf(stderr, "GPU renderer: %s: nothing is drawn\n", error.c_str());
    return std::make_unique<NullSink>();
  }
  // Never deleted: a hook on another thread may still be using an observer that was replaced.
  auto* observer = new RendererObserver(raw);
  G().observer.store(observer, std::memory_order_release);
  zq6gfx::d3d::SetObserver(observer);
  std::fprintf(stderr, "GPU renderer: Vulkan (shader cache '%s')\n", config.shader_dir.string().c_str());
  return std::make_unique<RendererSink>(raw);
}

zq6render::Renderer* ActiveRenderer() { return G().renderer.load(std::memory_order_acquire); }

void AdoptOverlayRenderer(std::unique_ptr<zq6render::Renderer> renderer) { Publish(std::move(renderer)); }

void ReleaseRenderer() {
  zq6gfx::d3d::Observer* mine = G().observer.load(std::memory_order_acquire);
  if (mine && zq6gfx::d3d::GetObserver() == mine) zq6gfx::d3d::SetObserver(nullptr);
  Publish(nullptr);
}

void SetPresentCallback(std::function<void(uint32_t width, uint32_t height)> callback) {
  std::shared_ptr<std::function<void(uint32_t, uint32_t)>> fresh;
  if (callback) fresh = std::make_shared<std::function<void(uint32_t, uint32_t)>>(std::move(callback));
  std::shared_ptr<std::function<void(uint32_t, uint32_t)>> old;
  {
    std::lock_guard lock(G().present_mutex);
    old = std::exchange(G().present, std::move(fresh));
  }
  // `old` is released here, outside the mutex; a running call still holds its own copy.
}

std::string RendererStatsLine() {
  std::shared_lock lock(G().users);
  zq6render::Renderer* renderer = ActiveRenderer();
  return renderer ? renderer->StatsLine() : std::string();
}

std::optional<ShaderRegistration> ReadCreatedShader(const uint8_t* base, zq6gfx::d3d::Stage stage, uint32_t container,
                                                    uint32_t shader) {
  if (shader == 0) return std::nullopt;
  const uint8_t* c = base + container;
  // The container may not run past the top of the 32-bit guest space.
  const size_t available = std::min<size_t>(kMaxContainer, size_t(0x100000000ull - container));
  size_t size = 0;
  if (!ShaderCache::ParseContainerHeader(c, available, &size)) return std::nullopt;

  const bool vertex = stage == zq6gfx::d3d::Stage::kVertex;
  const uint64_t info = ShaderContainer::InfoOffset::Load(c);
  // The block must hold every field read from it.
  const uint64_t info_end = info + (vertex ? ShaderInfoBlock::kDeclarations : ShaderInfoBlock::MicrocodeSize::kEnd);
  if (info_end > size) return std::nullopt;
  const uint8_t* block = c + info;

  ShaderRegistration reg;
  reg.hash = ShaderCache::HashContainer(c, size);
  reg.is_vertex = vertex;

  const uint32_t m = ShaderInfoBlock::MicrocodeOffset::Load(block);
  const uint32_t g = ShaderInfoBlock::MicrocodeSize::Load(block);
  const uint64_t data = ShaderContainer::DataOffset::Load(c);

  if (vertex) {
    const uint32_t e = ShaderInfoBlock::DeclarationCount::Load(block);
    const uint32_t f = ShaderInfoBlock::ElementCount::Load(block);
    if (e <= kMaxElementCount && f <= kMaxElementCount && f > 0) {
      const uint64_t first = info + ShaderInfoBlock::kDeclarations + 4ull * e;
      if (first + 4ull * f > size) return std::nullopt;
      for (uint32_t i = 0; i < f; ++i) {
        const uint32_t w = LoadBE<uint32_t>(c + first + 4ull * i);
        reg.elements.push_back({uint16_t(w & 0xFFF), uint8_t((w >> 12) & 0xF), uint8_t((w >> 16) & 0xF), 0, 0, 0});
      }
    }
  }

  if (g >= 1 && g <= kMaxMicrocodeBytes && g % 4 == 0 && data + m + g <= size) {
    std::vector<uint32_t> words(g / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = LoadBE<uint32_t>(c + data + m + 4 * i);
    reg.shape = zq6render::MicrocodeShapeHash(words.data(), words.size());
    if (vertex) {
      for (const zq6gfx::d3d::VertexFetch& fetch : zq6gfx::d3d::ScanFetches(words.data(), words.size()).vertex_fetches) {
        for (zq6render::VertexElementInfo& element : reg.elements) {
          if (element.fetch_index == fetch.instruction) {
            element.dst_register = fetch.dest_register;
            element.dst_swizzle = fetch.dest_swizzle;
          }
        }
      }
    }
  }

  const uint32_t word =
      vertex ? VertexShaderObject::DataArea::Load(base + shader) : PixelShaderObject::DataArea::Load(base + shader);
  const uint32_t s = word + m;
  reg.address = zq6k::mem::PhysicalAddress(s) & ~3u;
  return reg;
}

void RendererObserver::OnShaderCreated(uint8_t* base, zq6gfx::d3d::Stage stage, uint32_t container, uint32_t shader) {
  // An observer outlives its renderer once another renderer took the process-wide slot (a restart, or the
  // launcher adopting its own): it then registers nothing.
  std::shared_lock lock(G().users);
  if (renderer_ != ActiveRenderer()) return;
  std::optional<ShaderRegistration> reg = ReadCreatedShader(base, stage, container, shader);
  if (!reg) return;
  renderer_->RegisterShader(reg->address, reg->hash, reg->is_vertex, std::move(reg->elements), reg->shape);
}

namespace {

bool PresentActiveOverlay() {
  zq6render::Renderer* renderer = ActiveRenderer();
  return renderer && renderer->PresentOverlay();
}

void ReloadActiveShaderCache(const std::string& folder) {
  if (zq6render::Renderer* renderer = ActiveRenderer()) renderer->ReloadShaderCache(folder);
}

// The GPU floor's reach of the process-wide renderer, from the program's load.
constexpr RendererReach kReach{CreateSink, ReleaseRenderer, RendererStatsLine, PresentActiveOverlay,
                               ReloadActiveShaderCache};
[[maybe_unused]] const bool g_reach_registered = (SetRendererReach(&kReach), true);

}  // namespace

}  // namespace zq6rt::gpu
