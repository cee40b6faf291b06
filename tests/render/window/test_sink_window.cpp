// The whole road of a shader through the native GPU on a window of the test's own display, validation
// on: the sink CreateSink makes, the demo's containers announced through the observer it installed, and a
// command stream executed over that sink that loads the registered shaders and the built-in immediate
// one, draws and swaps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/cp_harness.h"
#include "demo_shaders.h"
#include "support/fake_host.h"
#include "gpu/shader_cache.h"
#include "os/guest_bytes.h"
#include "render/gpu_renderer.h"
#include "render/renderer_impl.h"
#include "support/forged_microcode.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/vulkan_fixture.h"

namespace {

using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class GpuSinkWindow : public zq6test::VulkanWindowTest {};

TEST_F(GpuSinkWindow, RegisteredShadersLoadDrawAndPresentThroughTheCreatedSink) {
  StartDisplay("1280x720x24");
  zq6test::XWindow& window = MakeWindow(1280, 720);
  zq6test::FakeHostServices host;
  host.SetWindow(zq6rt::NativeWindow::kX11, x_, window.id(), 1280, 720);
  host.settings.shader_cache = ZQ6_DEMO_SHADER_PACK_DIR;
  zq6test::TempDir dir("gpu-sink-window");
  const std::string trace_path = (dir.path() / "trace.txt").string();
  zq6test::ScopedEnv env;
  env.Set("ZQ6_GPU_RENDERER", std::nullopt);
  env.Set("ZQ6_SHADER_CACHE", std::nullopt);
  env.Set("ZQ6_GPU_TRACE_SKIP", std::nullopt);
  env.Set("ZQ6_GPU_TRACE_FRAMES", std::nullopt);
  env.Set("ZQ6_GPU_TRACE", trace_path);

  zq6test::PhysicalView physical;
  ASSERT_NE(physical.data(), nullptr);
  std::vector<uint8_t> virtual_memory(0x100000);  // guest virtual addresses 0 .. 1 MiB
  uint8_t* vbase = virtual_memory.data();

  testing::internal::CaptureStderr();
  std::unique_ptr<zq6gpu::Sink> sink = zq6rt::gpu::CreateSink(zq6gpu::GuestMemory{vbase, physical.data()});
  std::atomic<int> presents{0};
  zq6rt::gpu::SetPresentCallback([&](uint32_t w, uint32_t h) {
    if (w == 1280 && h == 720) presents.fetch_add(1);
  });

  // The game creates its shaders: each container at a virtual address, its data area copied into
  // physical memory (seen through 0xA0000000), the object's word naming that copy.
  struct Created {
    const demo::shaders::Container* c;
    uint32_t address;  // where IM_LOAD finds the microcode
    uint32_t dwords;
  };
  std::vector<Created> created;
  uint32_t container_at = 0x10000, object_at = 0x1000, physical_at = 0x00200000;
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    if (std::strcmp(c.name, "demo_vs") != 0 && std::strcmp(c.name, "demo_ps") != 0) continue;
    std::memcpy(vbase + container_at, c.bytes, c.size);
    const uint32_t info = zq6gfx::ShaderContainer::InfoOffset::Load(c.bytes);
    const uint32_t data = zq6gfx::ShaderContainer::DataOffset::Load(c.bytes);
    const uint32_t m = LoadBE<uint32_t>(c.bytes + info), g = LoadBE<uint32_t>(c.bytes + info + 4);
    std::memcpy(physical.at(physical_at), c.bytes + data, c.size - data);
    StoreBE<uint32_t>(vbase + object_at + (c.vertex ? 32 : 24), 0xA0000000u | physical_at);
    zq6gfx::d3d::Observer* observer = zq6gfx::d3d::GetObserver();
    ASSERT_NE(observer, nullptr);
    observer->OnShaderCreated(vbase, c.vertex ? zq6gfx::d3d::Stage::kVertex : zq6gfx::d3d::Stage::kPixel,
                              container_at, object_at);
    created.push_back({&c, physical_at + m, g / 4});
    container_at += 0x1000;
    object_at += 0x100;
    physical_at += 0x1000;
  }
  ASSERT_EQ(created.size(), 2u);

  // The built-in clear-colour vertex shader, loaded immediately.
  std::vector<uint32_t> prefix;
  for (uint32_t i = 0; i < created[0].dwords; ++i) prefix.push_back(physical.LoadBE(created[0].address + 4 * i));
  const auto builtin = zq6test::ForgePlainHash(prefix, 0x1443297898A19A76ull);
  ASSERT_TRUE(builtin);

  zq6gpu::CommandProcessor processor(zq6gpu::GuestMemory{vbase, physical.data()}, sink.get(), {});
  const uint32_t stream = 0x00100000;
  zq6gpu::pm4::Writer w(physical.at(stream), 0x10000);
  constexpr int kSwaps = 3;
  for (int frame = 0; frame < kSwaps; ++frame) {
    for (const Created& s : created) w.ImLoad(s.c->vertex ? 0 : 1, s.address, s.dwords);
    w.DrawAuto(4, 3);
    w.ImLoadImmediate(0, builtin->data(), builtin->size());
    w.DrawAuto(4, 3);
    w.Swap(0x01000000, 1280, 720);
  }
  const uint32_t dwords = uint32_t(w.written());
  zq6gpu::pm4::Reader reader(physical.at(stream), dwords * 4, 0, dwords * 4);
  while (reader.remaining() > 0) ASSERT_TRUE(processor.ExecutePacket(reader));

  zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(renderer->stats()->presented.load(), uint64_t(kSwaps));
  EXPECT_EQ(renderer->stats()->dropped.load(), 0u);
  EXPECT_EQ(presents.load(), kSwaps);
  zq6rt::gpu::SetPresentCallback({});
  // The renderer goes before its window does; the trace file is closed with it.
  zq6rt::gpu::AdoptOverlayRenderer(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("GPU renderer: Vulkan (shader cache '" ZQ6_DEMO_SHADER_PACK_DIR "')\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("RENDER unidentified IM_LOAD_IMMEDIATE"), std::string::npos) << err;
  EXPECT_EQ(err.find("VULKAN ERROR:"), std::string::npos) << err;

  const std::string trace = zq6test::ReadWhole(trace_path);
  for (const Created& s : created) {
    char line[128];
    std::snprintf(line, sizeof line, "L type=%u addr=%08X size=%u hash=%016llX\n", s.c->vertex ? 0u : 1u, s.address,
                  s.dwords, (unsigned long long)zq6gfx::ShaderCache::HashContainer(s.c->bytes, s.c->size));
    EXPECT_EQ(Count(trace, line), size_t(kSwaps)) << line << trace;
  }
  EXPECT_EQ(Count(trace, "LI type=0 size=" + std::to_string(builtin->size()) + " hash=B171000000000001\n"),
            size_t(kSwaps))
      << trace;
  EXPECT_EQ(Count(trace, "S frame="), size_t(kSwaps)) << trace;
  zq6gfx::d3d::SetObserver(nullptr);
}

}  // namespace
