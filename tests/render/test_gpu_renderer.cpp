// Choosing the sink, the process-wide renderer and present callback, and the registration of the shaders
// the game creates (read from the demo's containers in a guest buffer).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demo_shaders.h"
#include "support/fake_host.h"
#include "gpu/fetch_scan.h"
#include "gpu/shader_cache.h"
#include "os/guest_bytes.h"
#include "render/gpu_renderer.h"
#include "render/renderer_impl.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;
using zq6rt::gpu::ActiveRenderer;
using zq6rt::gpu::CreateSink;
using zq6rt::gpu::ReadCreatedShader;
using zq6rt::gpu::ShaderRegistration;
using zq6test::FakeHostServices;
using zq6test::ScopedEnv;
using Stage = zq6gfx::d3d::Stage;

// Must run before anything made a renderer (each test runs in its own process under ctest).
TEST(GpuRenderer, NothingBeforeAnyRenderer) {
  // ActiveRenderer is process-wide, so the check means something only before any renderer was
  // made; the empty stats line is what a process with no renderer yet must report.
  if (ActiveRenderer() != nullptr) GTEST_SKIP() << "another test of this process made a renderer";
  EXPECT_EQ(zq6rt::gpu::RendererStatsLine(), "");
}

// The environment variables CreateSink reads, all unset for a row unless it names them.
struct EnvRow {
  // Each field is optional so that a row can tell an unset variable (nullopt) from one set to
  // empty text. The brace order is renderer, shader_cache, trace, trace_frames, which is how the
  // rows of ShaderFolderAndTraceFromTheEnvironment are written.
  std::optional<std::string> renderer = std::nullopt, shader_cache = std::nullopt, trace = std::nullopt,
                             trace_frames = std::nullopt;
};

class CreateSinkTest : public ::testing::Test {
 protected:
  // The d3d observer is global. Several tests expect it to be null after a sink that draws
  // nothing, so it is cleared on both sides of each test.
  void SetUp() override { zq6gfx::d3d::SetObserver(nullptr); }
  void TearDown() override { zq6gfx::d3d::SetObserver(nullptr); }

  // Runs CreateSink under the row's environment; its standard error goes to `err`.
  std::unique_ptr<zq6gpu::Sink> Create(const EnvRow& row, std::string* err) {
    // ScopedEnv holds the four variables only for this call. Standard error is captured just
    // around CreateSink, so `err` holds only what CreateSink prints.
    ScopedEnv env;
    env.Set("ZQ6_GPU_RENDERER", row.renderer);
    env.Set("ZQ6_SHADER_CACHE", row.shader_cache);
    env.Set("ZQ6_GPU_TRACE", row.trace);
    env.Set("ZQ6_GPU_TRACE_FRAMES", row.trace_frames);
    testing::internal::CaptureStderr();
    // An empty GuestMemory is enough, because these tests look only at which sink is chosen and
    // how the renderer is configured.
    auto sink = CreateSink(zq6gpu::GuestMemory{});
    *err = testing::internal::GetCapturedStderr();
    return sink;
  }

  // True when `sink` forwards to the process-wide renderer (a load reaches its active vertex shader).
  static bool ForwardsToRenderer(zq6gpu::Sink& sink) {
    // With no renderer there is nothing to forward to. The check then fails rather than touching a
    // null pointer.
    zq6render::Renderer* renderer = ActiveRenderer();
    if (!renderer) return false;
    // 0x1230 is only a marker address. The check passes only if this load on the sink reaches the
    // renderer and sets its active vertex shader.
    sink.OnShaderLoad(0, 0x1230, 0);
    return renderer->impl()->active_vs.address == 0x1230;
  }

  FakeHostServices host;
  int display_stand_in = 0;  // never dereferenced: Vulkan starts at the first frame
};

TEST_F(CreateSinkTest, OnlyTheExactTextNullSelectsTheNullSink) {
  // A usable X11 window and a configured shader folder send every row other than "null" down the
  // Vulkan path, not the no-window path.
  host.SetWindow(zq6rt::NativeWindow::kX11, &display_stand_in, 0x400001, 1280, 720);
  host.settings.shader_cache = "/packs/configured";
  struct Row {
    std::optional<std::string> value;
    bool null_sink;
  };
  // Only the exact lower-case text selects the null sink. Upper case, a trailing space, empty text
  // and an unset variable all fall through to Vulkan.
  for (const Row& row : {Row{"null", true}, Row{"NULL", false}, Row{"null ", false}, Row{"", false},
                         Row{std::nullopt, false}}) {
    std::string err;
    // The renderer from before is kept so that the null row can prove it left the process-wide
    // renderer untouched.
    zq6render::Renderer* before = ActiveRenderer();
    auto sink = Create({row.value}, &err);
    ASSERT_NE(sink, nullptr);
    if (row.null_sink) {
      EXPECT_EQ(err, "GPU renderer: null (nothing is drawn)\n");
      EXPECT_EQ(ActiveRenderer(), before);
      EXPECT_EQ(zq6gfx::d3d::GetObserver(), nullptr);
    } else {
      // find is used rather than equality, so other output around the expected line does not fail
      // the row.
      EXPECT_NE(err.find("GPU renderer: Vulkan (shader cache '/packs/configured')\n"), std::string::npos)
          << "'" << row.value.value_or("(unset)") << "': " << err;
      EXPECT_TRUE(ForwardsToRenderer(*sink));
      EXPECT_NE(zq6gfx::d3d::GetObserver(), nullptr);
    }
  }
}

TEST_F(CreateSinkTest, NoWindowDrawsNothing) {
  // The first pass uses the host as the fixture left it, with no window set. The second sets a
  // window of kind 0. Both must print the same line, change no renderer and install no observer.
  for (bool kind_zero : {false, true}) {
    if (kind_zero) host.SetWindow(0, &display_stand_in, 1, 640, 480);
    zq6render::Renderer* before = ActiveRenderer();
    std::string err;
    auto sink = Create({}, &err);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(err, "GPU renderer: no window to present to: nothing is drawn\n");
    EXPECT_EQ(ActiveRenderer(), before);
    EXPECT_EQ(zq6gfx::d3d::GetObserver(), nullptr);
  }
}

TEST_F(CreateSinkTest, AnX11WindowGivesTheRendererWithItsObserver) {
  host.SetWindow(zq6rt::NativeWindow::kX11, &display_stand_in, 0x400001, 1280, 720);
  host.settings.shader_cache = "/packs/configured";
  host.settings.render_height = 1080;
  std::string err;
  auto sink = Create({}, &err);
  EXPECT_NE(err.find("GPU renderer: Vulkan (shader cache '/packs/configured')\n"), std::string::npos) << err;
  zq6render::Renderer* renderer = ActiveRenderer();
  ASSERT_NE(renderer, nullptr);
  const zq6render::Config& config = renderer->impl()->config;
  // The host's kX11 kind becomes the renderer's kXlib kind. The display pointer and the surface
  // handle pass through unchanged.
  EXPECT_EQ(config.window.kind, zq6vk::WindowInfo::kXlib);
  EXPECT_EQ(config.window.display, &display_stand_in);
  EXPECT_EQ(config.window.surface, 0x400001u);
  // The config points at the host's height field, so later window resizes are seen without making
  // a new renderer.
  EXPECT_EQ(config.window.height, &host.height);  // the live size, not a copy
  EXPECT_EQ(renderer->impl()->internal_height, 1080u);
  EXPECT_TRUE(config.pipeline_cache_dir.empty());
  EXPECT_FALSE(config.skip_shader_cache);
  // on_present must be set; ACallbackReplacedWhileRunningFinishesOnItsOwnCopy calls it directly.
  EXPECT_TRUE(config.on_present);
  EXPECT_TRUE(ForwardsToRenderer(*sink));

  // The installed observer registers with this renderer.
  zq6gfx::d3d::Observer* observer = zq6gfx::d3d::GetObserver();
  ASSERT_NE(observer, nullptr);
  // A second start replaces the renderer and the observer; the old observer is still callable.
  auto again = Create({}, &err);
  EXPECT_NE(zq6gfx::d3d::GetObserver(), observer);
  uint8_t guest[64] = {};
  // The object address is 0, which ReadCreatedShader refuses (see ANullShaderIsNotRead). This call
  // must therefore return without registering anything.
  observer->OnShaderCreated(guest, Stage::kVertex, 0, 0);  // a null shader: nothing, and no crash
}

TEST_F(CreateSinkTest, WindowKindsMapToTheRenderersKinds) {
  // Kinds 1 to 3 keep their value. The unknown kinds 7 and -1 both map to 2.
  for (auto [kind, expected] : {std::pair{1, 1}, {2, 2}, {3, 3}, {7, 2}, {-1, 2}}) {
    host.SetWindow(kind, &display_stand_in, 5, 1280, 720);
    std::string err;
    auto sink = Create({}, &err);
    ASSERT_NE(ActiveRenderer(), nullptr);
    EXPECT_EQ(ActiveRenderer()->impl()->config.window.kind, expected) << kind;
  }
}

TEST_F(CreateSinkTest, InternalHeightFollowsTheWindowWhenTheSettingIsZero) {
  struct Row {
    int32_t setting;
    uint32_t window_height;
    uint32_t internal;
  };
  // When the setting is 0, the window height is used but kept within 720..2160: 600 gives 720,
  // 4000 gives 2160, 0 gives 720. A non-zero setting is taken as given whatever the window is,
  // e.g. 1440 with a 600 window stays 1440.
  for (const Row& row : {Row{0, 2160, 2160}, Row{0, 600, 720}, Row{0, 1080, 1080}, Row{0, 4000, 2160},
                         Row{0, 0, 720}, Row{1440, 600, 1440}, Row{720, 2160, 720}}) {
    host.SetWindow(zq6rt::NativeWindow::kX11, &display_stand_in, 5, 1280, row.window_height);
    host.settings.render_height = row.setting;
    std::string err;
    auto sink = Create({}, &err);
    ASSERT_NE(ActiveRenderer(), nullptr);
    EXPECT_EQ(ActiveRenderer()->impl()->internal_height, row.internal) << row.setting << " " << row.window_height;
  }
  // A window without a height pointer: 720.
  host.SetWindow(zq6rt::NativeWindow::kX11, &display_stand_in, 5, 1280, 2160);
  // With no height pointer to read, the internal height falls back to 720.
  host.window.height = nullptr;
  host.settings.render_height = 0;
  std::string err;
  auto sink = Create({}, &err);
  EXPECT_EQ(ActiveRenderer()->impl()->internal_height, 720u);
}

TEST_F(CreateSinkTest, ShaderFolderAndTraceFromTheEnvironment) {
  host.SetWindow(zq6rt::NativeWindow::kX11, &display_stand_in, 5, 1280, 720);
  host.settings.shader_cache = "/packs/configured";
  zq6test::TempDir dir("gpu-renderer");
  const std::string trace = (dir.path() / "trace.txt").string();
  struct Row {
    EnvRow env;
    std::string folder;
    std::string trace_path;
    uint32_t frames;
  };
  // A non-empty ZQ6_SHADER_CACHE overrides the configured folder. The frame count counts only when
  // the trace path is non-empty. A trace with no count gets 120 frames, and "-3" ends up as 0
  // frames.
  const Row rows[] = {
      {{std::nullopt, "/packs/env"}, "/packs/env", "", 0},
      {{std::nullopt, ""}, "/packs/configured", "", 0},  // an empty override keeps the setting
      {{std::nullopt, std::nullopt, std::nullopt, "5"}, "/packs/configured", "", 0},  // frames without a trace
      {{std::nullopt, std::nullopt, "", "5"}, "/packs/configured", "", 0},
      {{std::nullopt, std::nullopt, trace}, "/packs/configured", trace, 120},
      {{std::nullopt, std::nullopt, trace, "7"}, "/packs/configured", trace, 7},
      {{std::nullopt, std::nullopt, trace, "-3"}, "/packs/configured", trace, 0},
  };
  for (const Row& row : rows) {
    std::string err;
    auto sink = Create(row.env, &err);
    ASSERT_NE(ActiveRenderer(), nullptr);
    const zq6render::Renderer::Impl& impl = *ActiveRenderer()->impl();
    EXPECT_EQ(impl.config.shader_dir, row.folder);
    // The startup line names whichever folder was chosen, so the message and the config must
    // agree.
    EXPECT_NE(err.find("(shader cache '" + row.folder + "')"), std::string::npos) << err;
    EXPECT_EQ(impl.config.trace_path, row.trace_path);
    EXPECT_EQ(impl.config.trace_frames, row.frames);
    // The trace file is open only when the frame count is non-zero. The "-3" row keeps its path
    // but has no open file.
    EXPECT_EQ(impl.diag.trace.is_open(), row.frames != 0);
  }
}

TEST_F(CreateSinkTest, ACallbackReplacedWhileRunningFinishesOnItsOwnCopy) {
  host.SetWindow(zq6rt::NativeWindow::kX11, &display_stand_in, 5, 1280, 720);
  std::string err;
  auto sink = Create({}, &err);
  ASSERT_NE(ActiveRenderer(), nullptr);
  // `forward` is a copy of the config's present function, taken once. Each call goes to whatever
  // callback SetPresentCallback has installed at that moment.
  const auto forward = ActiveRenderer()->impl()->config.on_present;
  forward(1, 1);  // no callback yet: nothing

  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::string seen_by_old;
  auto owned = std::make_shared<std::string>("old callback's state");
  // The old callback marks that it has entered, then blocks until `release`. It holds `owned` by
  // value, so its state lives in the installed callback's copy.
  zq6rt::gpu::SetPresentCallback([&, owned](uint32_t w, uint32_t h) {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    seen_by_old = *owned + " " + std::to_string(w) + "x" + std::to_string(h);
  });
  // After this reset the string is owned only by the installed callback. If replacing the callback
  // freed the copy that is still running, the read of *owned below would use freed memory.
  owned.reset();  // only the installed callback holds the state now
  // The presenter thread runs the old callback through `forward` and stays blocked inside it.
  std::thread presenter([&] { forward(1280, 720); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<int> new_calls{0};
  // The callback is replaced while the old one is still running on the other thread.
  zq6rt::gpu::SetPresentCallback([&](uint32_t, uint32_t) { new_calls.fetch_add(1); });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  presenter.join();
  // The old call finished with its own captured state and the size it was given.
  EXPECT_EQ(seen_by_old, "old callback's state 1280x720");
  forward(10, 10);
  // After the swap, a present reaches only the new callback, once.
  EXPECT_EQ(new_calls.load(), 1);
  // An empty function clears the callback, so the following present calls nothing.
  zq6rt::gpu::SetPresentCallback({});
  forward(10, 10);
  EXPECT_EQ(new_calls.load(), 1);
}

// ---- Registration of created shaders ----

const demo::shaders::Container& DemoContainer(const char* name) {
  // Linear search by name. On a miss the test records a failure but still returns the first
  // container, so callers always get a valid reference.
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    if (std::strcmp(c.name, name) == 0) return c;
  }
  ADD_FAILURE() << "no demo container " << name;
  return demo::shaders::kContainers[0];
}

uint32_t InfoOffset(const uint8_t* c) { return zq6gfx::ShaderContainer::InfoOffset::Load(c); }
// The microcode offset is the first big-endian word of the info block, whose own offset comes from
// the container header.
uint32_t MicrocodeOffset(const uint8_t* c) { return LoadBE<uint32_t>(c + InfoOffset(c)); }

// Guest virtual memory from address 0: a shader object at kObject, the container at kContainer.
class Registration : public ::testing::Test {
 protected:
  // Both addresses lie well inside the 2 MiB buffer, so the object and a placed container never
  // overlap.
  static constexpr uint32_t kObject = 0x100;
  static constexpr uint32_t kContainer = 0x1000;

  uint8_t* Place(const demo::shaders::Container& c, uint32_t microcode_base) {
    std::memcpy(guest.data() + kContainer, c.bytes, c.size);
    // The microcode base word is stored big-endian at object offset 32 for a vertex shader and 24
    // for a pixel shader. These are the places ReadCreatedShader is expected to read it from.
    StoreBE<uint32_t>(guest.data() + kObject + (c.vertex ? 32 : 24), microcode_base);
    return guest.data() + kContainer;
  }
  std::optional<ShaderRegistration> Read(Stage stage) {
    return ReadCreatedShader(guest.data(), stage, kContainer, kObject);
  }
  // The microcode words of the container placed (host order).
  std::vector<uint32_t> Microcode(const demo::shaders::Container& c) {
    const uint8_t* p = guest.data() + kContainer;
    const uint32_t info = InfoOffset(p), data = zq6gfx::ShaderContainer::DataOffset::Load(p);
    // `m` is the microcode offset within the data area and `g` its size in bytes, read from the
    // first two words of the info block.
    const uint32_t m = LoadBE<uint32_t>(p + info), g = LoadBE<uint32_t>(p + info + 4);
    // g / 4 drops any trailing bytes that do not make a whole word.
    std::vector<uint32_t> words(g / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = LoadBE<uint32_t>(p + data + m + 4 * i);
    (void)c;
    return words;
  }

  std::vector<uint8_t> guest = std::vector<uint8_t>(0x200000);
};

TEST_F(Registration, AVertexShaderGivesItsKeyAddressShapeAndElements) {
  const auto& c = DemoContainer("demo_vs");
  Place(c, 0xA0020000);
  const auto reg = Read(Stage::kVertex);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->hash, zq6gfx::ShaderCache::HashContainer(c.bytes, c.size));
  EXPECT_TRUE(reg->is_vertex);
  // The base 0xA0020000 yields 0x00020000 plus the microcode offset, rounded down to a multiple of
  // 4.
  EXPECT_EQ(reg->address, (0x00020000u + MicrocodeOffset(c.bytes)) & ~3u);
  const std::vector<uint32_t> words = Microcode(c);
  // The shape is MicrocodeShapeHash over the same words that Microcode reads, so both sides must
  // read the same span.
  EXPECT_EQ(reg->shape, zq6render::MicrocodeShapeHash(words.data(), words.size()));
  ASSERT_FALSE(reg->elements.empty());

  // Each element takes the destination of the vertex fetch at its instruction.
  const auto fetches = zq6gfx::d3d::ScanFetches(words.data(), words.size()).vertex_fetches;
  const uint8_t* info = c.bytes + InfoOffset(c.bytes);
  // `e` is the word at info + 0x18. The element words start at info + 0x24, after `e` words. Each
  // element word packs fetch_index in bits 0 to 11, usage in bits 12 to 15 and usage_index in bits
  // 16 to 19; for example 0x00023005 gives 5, 3 and 2.
  const uint32_t e = LoadBE<uint32_t>(info + 0x18);
  for (size_t i = 0; i < reg->elements.size(); ++i) {
    const uint32_t w = LoadBE<uint32_t>(info + 0x24 + 4 * e + 4 * i);
    const zq6render::VertexElementInfo& el = reg->elements[i];
    EXPECT_EQ(el.fetch_index, w & 0xFFF);
    EXPECT_EQ(el.usage, (w >> 12) & 0xF);
    EXPECT_EQ(el.usage_index, (w >> 16) & 0xF);
    const zq6gfx::d3d::VertexFetch* match = nullptr;
    // If several fetches share an instruction, the last one wins. The element must still carry
    // that fetch's destination register and swizzle.
    for (const auto& f : fetches) {
      if (f.instruction == el.fetch_index) match = &f;
    }
    ASSERT_NE(match, nullptr) << "element " << i;
    EXPECT_EQ(el.dst_register, match->dest_register);
    EXPECT_EQ(el.dst_swizzle, match->dest_swizzle);
  }
}

TEST_F(Registration, APixelShaderHasNoElements) {
  const auto& c = DemoContainer("demo_ps");
  Place(c, 0xA0030000);
  const auto reg = Read(Stage::kPixel);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->is_vertex);
  EXPECT_TRUE(reg->elements.empty());
  EXPECT_EQ(reg->address, (0x00030000u + MicrocodeOffset(c.bytes)) & ~3u);
  EXPECT_NE(reg->shape, 0u);
}

TEST_F(Registration, TheMicrocodeAddressIsPhysical) {
  const auto& c = DemoContainer("demo_vs");
  const uint32_t m = MicrocodeOffset(c.bytes);
  struct Row {
    uint32_t word_plus_m;
    uint32_t address;
  };
  for (const Row& row : {Row{0xE0001000, 0x2000}, Row{0x00001000, 0x1000}, Row{0xA0001002, 0x1000},
                         Row{0xDFFFFFFC, 0x1FFFFFFC}, Row{0xFFFFF000, 0x20000000}}) {
    // The stored word is chosen so that word plus m equals the row's first column. Each row
    // therefore fixes the sum the reader works from, e.g. 0xA0001002 must come out as 0x1000.
    Place(c, row.word_plus_m - m);
    const auto reg = Read(Stage::kVertex);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->address, row.address) << std::hex << row.word_plus_m;
  }
}

TEST_F(Registration, BadContainersAreRefusedOrLoseTheirMicrocode) {
  const auto& c = DemoContainer("demo_vs");
  const uint32_t info = InfoOffset(c.bytes);
  struct Row {
    const char* what;
    std::function<void(uint8_t*)> damage;
    bool registered;
    bool shape;
    bool elements;
  };
  // Three outcomes. Header damage (magic, byte 30, data offset, info offset, element list out of
  // range) refuses the shader. Counts over 64 or zero keep the shader but drop its elements.
  // Microcode that is out of range, empty or not whole words keeps the elements but leaves a zero
  // shape.
  const Row rows[] = {
      {"intact", [](uint8_t*) {}, true, true, true},
      {"bad magic", [](uint8_t* p) { p[0] = 0x11; }, false, false, false},
      {"reserved bytes set", [](uint8_t* p) { p[30] = 1; }, false, false, false},
      {"data past 1 MiB", [](uint8_t* p) { StoreBE<uint32_t>(p + 8, 0x100000); }, false, false, false},
      {"info block past the end", [&](uint8_t* p) { StoreBE<uint32_t>(p + 24, c.size - 8); }, false, false, false},
      {"info offset huge", [](uint8_t* p) { StoreBE<uint32_t>(p + 24, 0xFFFFFFF0); }, false, false, false},
      {"element list past the end",
       [&](uint8_t* p) { StoreBE<uint32_t>(p + info + 0x18, (c.size - info - 0x24) / 4); }, false, false, false},
      {"element count over 64", [&](uint8_t* p) { StoreBE<uint32_t>(p + info + 0x1C, 65); }, true, true, false},
      {"declaration count over 64", [&](uint8_t* p) { StoreBE<uint32_t>(p + info + 0x18, 65); }, true, true, false},
      {"no elements", [&](uint8_t* p) { StoreBE<uint32_t>(p + info + 0x1C, 0); }, true, true, false},
      {"microcode past the end", [&](uint8_t* p) { StoreBE<uint32_t>(p + info + 4, c.size); }, true, false, true},
      {"microcode size 0", [&](uint8_t* p) { StoreBE<uint32_t>(p + info + 4, 0); }, true, false, true},
      {"microcode size not whole words", [&](uint8_t* p) { StoreBE<uint32_t>(p + info + 4, 6); }, true, false, true},
      {"microcode offset huge", [&](uint8_t* p) { StoreBE<uint32_t>(p + info, 0xFFFFFFF0); }, true, false, true},
  };
  for (const Row& row : rows) {
    // Each row places a fresh copy of the container, so damage from one row never carries into the
    // next.
    uint8_t* p = Place(c, 0xA0020000);
    row.damage(p);
    const auto reg = Read(Stage::kVertex);
    ASSERT_EQ(reg.has_value(), row.registered) << row.what;
    if (!reg) continue;
    EXPECT_EQ(reg->shape != 0, row.shape) << row.what;
    EXPECT_EQ(!reg->elements.empty(), row.elements) << row.what;
    if (!row.shape) {
      // With no microcode there is no fetch scan to take a swizzle from, so every element keeps
      // dst_swizzle 0.
      for (const auto& el : reg->elements) EXPECT_EQ(el.dst_swizzle, 0) << row.what;  // no fetch scan
    }
  }
}

TEST_F(Registration, ANullShaderIsNotRead) {
  Place(DemoContainer("demo_vs"), 0xA0020000);
  // A zero object address is refused even with a valid container in place.
  EXPECT_FALSE(ReadCreatedShader(guest.data(), Stage::kVertex, kContainer, 0));
}

TEST_F(Registration, TheObserverRegistersWithItsRendererWhileItIsTheProcessWideOne) {
  zq6render::Config config;
  std::string error;
  testing::internal::CaptureStderr();
  // A renderer made from a default Config becomes the process-wide one. Its standard error output
  // is captured and thrown away.
  zq6rt::gpu::AdoptOverlayRenderer(zq6render::Renderer::Create(config, &error));
  testing::internal::GetCapturedStderr();
  zq6render::Renderer* renderer = ActiveRenderer();
  ASSERT_NE(renderer, nullptr);
  zq6rt::gpu::RendererObserver observer(renderer);
  const auto& c = DemoContainer("demo_ps");
  Place(c, 0xA0030000);
  observer.OnShaderCreated(guest.data(), Stage::kPixel, kContainer, kObject);
  const uint32_t address = (0x00030000u + MicrocodeOffset(c.bytes)) & ~3u;
  // Loading the microcode address derived as in the other tests must find the registration, so the
  // active pixel shader carries the container's hash.
  renderer->OnShaderLoad(1, address, 4);
  ASSERT_NE(renderer->impl()->active_ps.info, nullptr);
  EXPECT_EQ(renderer->impl()->active_ps.info->hash, zq6gfx::ShaderCache::HashContainer(c.bytes, c.size));
  // A damaged container registers nothing.
  guest[kContainer] = 0;
  observer.OnShaderCreated(guest.data(), Stage::kPixel, kContainer, kObject + 0x40);
  renderer->OnShaderLoad(1, 0, 4);
  EXPECT_EQ(renderer->impl()->active_ps.info, nullptr);

  // Once another renderer took the slot (and destroyed this one), the old observer registers nothing.
  testing::internal::CaptureStderr();
  // Adopting a second renderer destroys the first. The observer still points at it, so it must
  // notice that it is no longer the process-wide renderer and register nothing.
  zq6rt::gpu::AdoptOverlayRenderer(zq6render::Renderer::Create(config, &error));
  testing::internal::GetCapturedStderr();
  Place(c, 0xA0030000);
  observer.OnShaderCreated(guest.data(), Stage::kPixel, kContainer, kObject);
  ActiveRenderer()->OnShaderLoad(1, address, 4);
  EXPECT_EQ(ActiveRenderer()->impl()->active_ps.info, nullptr);
  // Adopting null empties the process-wide slot.
  zq6rt::gpu::AdoptOverlayRenderer(nullptr);
  EXPECT_EQ(ActiveRenderer(), nullptr);
}

}  // namespace
