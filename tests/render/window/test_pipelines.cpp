// Pipelines on lavapipe across runs over one cache folder: the first run lists what it built, the next
// builds the list ahead of time and builds nothing on demand, and damaged files cost only what they
// damaged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "render/renderer_impl.h"
#include "support/renderer_fixture.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using zq6render::PipelineDesc;
using zq6render::Renderer;

// The built-in clear shaders' vertices: position xyz and colour rgba, 28 bytes.
PipelineDesc ClearDesc(uint32_t blend) {
  PipelineDesc d;
  d.vs_hash = zq6render::kClearColorVertKey;
  d.ps_hash = zq6render::kPassthroughFragKey;
  d.color_format = VK_FORMAT_B8G8R8A8_UNORM;
  d.blend_control = blend;
  d.depth_control = 0x76;  // depth test and write, stencil off
  d.bindings = {{0, 28, VK_VERTEX_INPUT_RATE_VERTEX}};
  d.attributes = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0}, {8, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 12}};
  return d;
}

class PipelineRuns : public RendererWindow {
 protected:
  void SetUp() override {
    RendererWindow::SetUp();
    env_.Set("ZQ6_PIPELINE_CACHE", std::nullopt);
    env_.Set("ZQ6_PIPELINE_CACHE_DIR", folder_.path().string());
    env_.Set("ZQ6_PIPELINE_WAIT_MS", "20000");  // a draw here waits for its pipeline
    StartDisplay();
    MakeWindow(640, 360);
  }

  // One run: a frame that asks for `descs`' pipelines, then the orderly teardown. Returns stderr.
  std::string Run(const std::vector<PipelineDesc>& descs, uint64_t* demand_built = nullptr,
                  uint64_t* ahead_built = nullptr) {
    ::testing::internal::CaptureStderr();
    {
      auto renderer = MakeRenderer();
      Renderer::Impl& r = *renderer->impl();
      EXPECT_TRUE(r.BeginFrame());
      EXPECT_NE(r.pipes.pipelines, nullptr);
      if (r.pipes.pipelines) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (r.pipes.pipelines->AheadRunning() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (PipelineDesc d : descs) EXPECT_NE(r.pipes.GetPipeline(d), VK_NULL_HANDLE);
        if (demand_built) *demand_built = r.pipes.pipelines->counters().demand_built;
        if (ahead_built) *ahead_built = r.pipes.pipelines->counters().ahead_built;
      }
      r.SubmitFrame(false, nullptr);
    }
    return ::testing::internal::GetCapturedStderr();
  }

  std::filesystem::path List() const { return folder_.path() / "pipelines.list"; }
  std::filesystem::path Blob() const { return folder_.path() / "pipeline_cache.bin"; }

  zq6test::TempDir folder_;
  zq6test::ScopedEnv env_;
};

size_t ListedRecords(const std::filesystem::path& path) {
  const std::string bytes = zq6test::ReadWhole(path);
  return zq6render::ParsePipelineList({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}).keys.size();
}

TEST_F(PipelineRuns, SecondRunBuildsTheListAheadOfTime) {
  const std::vector<PipelineDesc> scene = {ClearDesc(0), ClearDesc(0x07060706)};
  uint64_t demand = 0, ahead = 0;
  std::string out = Run(scene, &demand, &ahead);
  const std::string folder = folder_.path().string();
  EXPECT_NE(out.find("RENDER pipeline cache: " + folder + " (driver blob 0 KB, 0 pipelines listed)"), std::string::npos)
      << out;
  EXPECT_EQ(demand, 2u);
  EXPECT_EQ(ListedRecords(List()), 2u);
  EXPECT_EQ(out.find("pipelines.list:"), std::string::npos) << out;

  out = Run(scene, &demand, &ahead);
  EXPECT_NE(out.find("2 pipelines listed)"), std::string::npos) << out;
  EXPECT_NE(out.find("RENDER pipelines ahead of time: 2 of 2 listed"), std::string::npos) << out;
  EXPECT_EQ(demand, 0u);
  EXPECT_EQ(ahead, 2u);
  EXPECT_EQ(ListedRecords(List()), 2u);
}

TEST_F(PipelineRuns, DamagedFilesKeepWhatCanBeUsed) {
  Run({ClearDesc(0), ClearDesc(0x07060706)});
  ASSERT_EQ(ListedRecords(List()), 2u);
  // A list announcing five records with a cut third, and a blob of another device.
  std::string list = zq6test::ReadWhole(List());
  list[8] = 5;
  list += list.substr(16, 40);
  std::ofstream(List(), std::ios::binary | std::ios::trunc) << list;
  std::string blob(2048, '\0');  // reported at the size read, though refused
  blob[0] = 32;
  blob[4] = 1;
  blob[8] = 0x77;
  std::ofstream(Blob(), std::ios::binary | std::ios::trunc) << blob;

  uint64_t demand = 0;
  const std::string out = Run({ClearDesc(0), ClearDesc(0x07060706)}, &demand);
  EXPECT_NE(out.find("RENDER pipelines.list: 2 of 5 records used, the rest ignored (record cut short)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("RENDER pipeline_cache.bin: another vendor; the blob is ignored and the cache starts empty"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(driver blob 2 KB, 2 pipelines listed)"), std::string::npos) << out;
  EXPECT_EQ(demand, 0u);
  EXPECT_EQ(ListedRecords(List()), 2u);  // rewritten whole
  EXPECT_EQ(zq6test::ReadWhole(List()).size(), 16 + 2 * (72 + 12 + 32u));
  EXPECT_NE(zq6test::ReadWhole(Blob()), blob);
}

// Records no draw could have made, or that do not fit their shaders, end the reading of the list where they
// stand, as a damaged record does: none reaches the driver (the validation layer stays silent), and the
// list is saved without them.
TEST_F(PipelineRuns, CraftedRecordsAreRefused) {
  const std::string good = zq6render::Serialize(ClearDesc(0));
  const auto set32 = [](std::string record, size_t at, uint32_t value) {
    std::memcpy(record.data() + at, &value, 4);
    return record;
  };
  PipelineDesc pixel_as_vertex = ClearDesc(0);
  pixel_as_vertex.vs_hash = zq6render::kPassthroughFragKey;
  PipelineDesc unsigned_position = ClearDesc(0);
  unsigned_position.attributes[0].format = VK_FORMAT_R32G32B32_UINT;  // the clear shader reads floats there
  // The clear shader reads locations 0 and 8: moved to 2 and 1, or the position left out.
  PipelineDesc moved = ClearDesc(0);
  moved.attributes[0].location = 2;
  moved.attributes[1].location = 1;
  PipelineDesc colour_only = ClearDesc(0);
  colour_only.attributes.erase(colour_only.attributes.begin());
  const struct {
    const char* reason;
    std::string record;
  } cases[] = {
      {"primitive restart of a list", set32(good, 32, 1)},
      {"a stride no fetch gives", set32(good, 76, 0xFFFFFFF0)},
      {"an attribute beyond its binding's stride", set32(good, 112, 0x7FFFFFF0)},
      {"an attribute type the shader does not read", zq6render::Serialize(unsigned_position)},
      {"a vertex shader hash that names a pixel shader", zq6render::Serialize(pixel_as_vertex)},
      {"a shader input no attribute gives", zq6render::Serialize(moved)},
      {"a shader input no attribute gives", zq6render::Serialize(colour_only)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string list = zq6render::BuildPipelineList(std::vector<std::string>{good, c.record});
    std::ofstream(List(), std::ios::binary | std::ios::trunc) << list;
    const uint64_t errors = zq6vk::ValidationErrorCount();
    const std::string out = Run({ClearDesc(0)});
    EXPECT_NE(out.find(std::string("RENDER pipelines.list: 1 of 2 records used, the rest ignored (") + c.reason + ")"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("VULKAN ERROR"), std::string::npos) << out;
    EXPECT_EQ(zq6vk::ValidationErrorCount(), errors);
    // Saved with the record used and without the refused one.
    EXPECT_EQ(zq6test::ReadWhole(List()), zq6render::BuildPipelineList(std::vector<std::string>{good}));
  }
}

TEST_F(PipelineRuns, AsyncOffAndNoFolder) {
  env_.Set("ZQ6_PIPELINE_ASYNC", "0");
  env_.Set("ZQ6_PIPELINE_CACHE", "off");
  uint64_t demand = 0;
  const std::string out = Run({ClearDesc(0)}, &demand);
  EXPECT_NE(out.find("RENDER pipelines: built by the draw that needs them (ZQ6_PIPELINE_ASYNC=0)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("RENDER pipeline cache: off (driver blob 0 KB, 0 pipelines listed)"), std::string::npos) << out;
  EXPECT_EQ(demand, 1u);
  EXPECT_FALSE(std::filesystem::exists(List()));
}

}  // namespace
