// The draw path on lavapipe: guest draws (a register file, guest memory and the demo's shaders registered
// as the D3D hooks register them) become Vulkan draws into the colour target, read back pixel by pixel;
// the draws the path cannot draw are left out under their reasons while the others of the frame are drawn.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "demo_shaders.h"
#include "gpu/fetch_scan.h"
#include "gpu/pm4.h"
#include "gpu/shader_cache.h"
#include "image_readback.h"
#include "os/guest_bytes.h"
#include "render/formats.h"
#include "render/renderer_impl.h"
#include "render/textures.h"
#include "render/vertex_input.h"
#include "support/renderer_fixture.h"
#include "support/scoped_env.h"

namespace {

using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;
using zq6render::SkipReason;

constexpr uint32_t kCellWidth = 160, kCellHeight = 144;  // 8 x 5 cells on 1280 x 720
constexpr uint32_t kBackground = 0xFF404040;             // A B G R bytes from the top

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

struct Rgba {
  int r, g, b, a;
};

class DrawPath : public GuestRendererWindow {
 protected:
  void SetUp() override {
    GuestRendererWindow::SetUp();
    // Every pipeline is built by the draw that needs it: a frame's draws never go without one here.
    async_off_ = std::make_unique<zq6test::ScopedEnv>("ZQ6_PIPELINE_ASYNC", "0");
    StartGuestRenderer(640, 360);
    if (HasFatalFailure()) return;
    regs_.assign(zq6gpu::pm4::kRegisterCount, 0);
    for (const auto& c : demo::shaders::kContainers) Register(c);
    for (const auto& c : demo::shaders::kUnpackedContainers) Register(c);
  }

  // The shader's microcode placed in guest memory and registered at its address, as the D3D hooks do.
  void Register(const demo::shaders::Container& c) {
    const uint8_t* b = c.bytes;
    const uint32_t info = LoadBE<uint32_t>(b + 24), data = LoadBE<uint32_t>(b + 4);
    const uint32_t offset = LoadBE<uint32_t>(b + info), size = LoadBE<uint32_t>(b + info + 4);
    const uint32_t address = Allocate(size);
    std::memcpy(guest_ + address, b + data + offset, size);
    std::vector<uint32_t> words(size / 4);
    for (size_t i = 0; i < words.size(); ++i) words[i] = LoadBE<uint32_t>(b + data + offset + 4 * i);
    std::vector<zq6render::VertexElementInfo> elements;
    if (c.vertex) {
      const uint32_t declarations = LoadBE<uint32_t>(b + info + 0x18), count = LoadBE<uint32_t>(b + info + 0x1C);
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t w = LoadBE<uint32_t>(b + info + 0x24 + 4 * (declarations + i));
        zq6render::VertexElementInfo e{uint16_t(w & 0xFFF), uint8_t((w >> 12) & 0xF), uint8_t((w >> 16) & 0xF), 0, 0, 0};
        for (const auto& f : zq6gfx::d3d::ScanFetches(words.data(), words.size()).vertex_fetches) {
          if (f.instruction == e.fetch_index) {
            e.dst_register = f.dest_register;
            e.dst_swizzle = f.dest_swizzle;
          }
        }
        elements.push_back(e);
      }
    }
    renderer_->RegisterShader(address, zq6gfx::ShaderCache::HashContainer(b, c.size), c.vertex, elements, 0);
    shaders_[c.name] = {address, size / 4};
  }

  uint32_t Allocate(uint32_t bytes) {
    const uint32_t at = next_;
    next_ = (next_ + bytes + 255) & ~255u;
    return at;
  }
  void Store32(uint32_t at, uint32_t v) { StoreBE<uint32_t>(guest_ + at, v); }

  void Use(const char* vs, const char* ps = "demo_ps") {
    renderer_->OnShaderLoad(0, shaders_.at(vs).first, shaders_.at(vs).second);
    renderer_->OnShaderLoad(1, shaders_.at(ps).first, shaders_.at(ps).second);
  }
  // Vertex fetch constant `slot`: the data's address, `dwords` of it, swapped with `endian`.
  void Stream(uint32_t slot, uint32_t address, uint32_t dwords, uint32_t endian = 2) {
    regs_[0x4800 + 2 * slot] = address;
    regs_[0x4801 + 2 * slot] = (dwords << 2) | endian;
  }
  // The default state: 1 sample, RGBA8 at EDRAM 0, depth at 0x200, colour and depth mode, all colours,
  // no depth, no blending, positions in pixels.
  void DefaultState() {
    regs_[0x2000] = 0;
    regs_[0x2001] = 0;
    regs_[0x2002] = 0x200;
    regs_[0x2081] = 0;
    regs_[0x2082] = (720u << 16) | 1280;
    regs_[0x2104] = 0xF;
    regs_[0x2200] = 0;
    regs_[0x2201] = 0x00010001;
    regs_[0x2202] = 0;
    regs_[0x2205] = 0;
    regs_[0x2206] = 0;
    regs_[0x2208] = 4;
    regs_[0x2102] = 0;
    regs_[0x2113] = Bits(1.0f);  // depth from the shader's z: scale 1, offset 0
    regs_[0x2114] = Bits(0.0f);
  }

  // Vertices of the position-and-colour layout (x, y, z floats, RGBA8 word) at a new address.
  uint32_t Vertices(const std::vector<std::array<float, 3>>& p, uint32_t colour) {
    const uint32_t at = Allocate(16 * uint32_t(p.size()));
    for (size_t v = 0; v < p.size(); ++v) {
      for (int i = 0; i < 3; ++i) Store32(at + 16 * uint32_t(v) + 4 * i, Bits(p[v][i]));
      Store32(at + 16 * uint32_t(v) + 12, colour);
    }
    return at;
  }
  // Host-order vertex bytes placed in guest memory so that `endian` swaps them back.
  uint32_t Raw(std::vector<uint8_t> bytes, uint32_t endian) {
    zq6render::xenos::SwapEndian(bytes.data(), bytes.size(), endian);
    const uint32_t at = Allocate(uint32_t(bytes.size()));
    std::memcpy(guest_ + at, bytes.data(), bytes.size());
    return at;
  }
  // The four corners of cell (col, row) inset by 16 pixels: top-left, top-right, bottom-right, bottom-left.
  static std::vector<std::array<float, 3>> Corners(uint32_t col, uint32_t row, float z = 0) {
    const float x0 = float(col * kCellWidth + 16), y0 = float(row * kCellHeight + 16);
    const float x1 = float((col + 1) * kCellWidth - 16), y1 = float((row + 1) * kCellHeight - 16);
    return {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
  }

  void DrawAuto(uint32_t prim, uint32_t count) {
    zq6gpu::DrawParams p;
    p.primitive_type = prim;
    p.index_count = count;
    p.source_select = 2;
    renderer_->OnDraw(regs_.data(), p);
  }
  void DrawIndexed(uint32_t prim, const std::vector<uint32_t>& indices, bool is32, uint32_t endian) {
    const uint32_t at = Allocate(uint32_t(indices.size()) * 4);
    for (size_t i = 0; i < indices.size(); ++i) {
      if (is32) {
        Store32(at + 4 * uint32_t(i), indices[i]);
      } else {
        StoreBE<uint16_t>(guest_ + at + 2 * i, uint16_t(indices[i]));
      }
    }
    zq6gpu::DrawParams p;
    p.primitive_type = prim;
    p.index_count = uint32_t(indices.size());
    p.source_select = 0;
    p.indices32 = is32;
    p.index_buffer_address = at;
    p.endian = endian;
    renderer_->OnDraw(regs_.data(), p);
  }
  // A quad of the default layout in a cell as two triangles through 16-bit big-endian indices.
  void Quad(uint32_t col, uint32_t row, uint32_t colour, float z = 0) {
    Stream(0, Vertices(Corners(col, row, z), colour), 16);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
  }

  // Ends the frame and reads the colour target at EDRAM 0 back (as R, G, B, A).
  void ReadBack() {
    zq6render::Renderer::Impl& r = *renderer_->impl();
    zq6render::TargetImage* t = r.targets.colour_targets.at(zq6render::targets::ColorKey(1, 0, 0)).get();
    zq6vk::Buffer buffer;
    ASSERT_TRUE(r.ctx.CreateBuffer(1280 * 720 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, &buffer));
    r.targets.EndRendering();
    r.targets.MaterializeClear(t);
    r.Transition(t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {1280, 720, 1};
    vkCmdCopyImageToBuffer(r.cmd, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &region);
    r.SubmitFrame(false, nullptr);
    vkDeviceWaitIdle(r.ctx.device);
    pixels_.assign(static_cast<uint8_t*>(buffer.mapped), static_cast<uint8_t*>(buffer.mapped) + 1280 * 720 * 4);
    zq6test::InRgbaOrder(t->image.format, &pixels_);
    r.ctx.DestroyBuffer(&buffer);
  }
  Rgba At(uint32_t x, uint32_t y) const {
    const uint8_t* p = pixels_.data() + 4 * (size_t(y) * 1280 + x);
    return {p[0], p[1], p[2], p[3]};
  }
  Rgba Centre(uint32_t col, uint32_t row) const {
    return At(col * kCellWidth + kCellWidth / 2, row * kCellHeight + kCellHeight / 2);
  }
  uint64_t Skips(SkipReason reason) const {
    return renderer_->impl()->draw.counters.skips[size_t(reason)].load();
  }

  std::unique_ptr<zq6test::ScopedEnv> async_off_;
  std::vector<uint32_t> regs_;
  std::map<std::string, std::pair<uint32_t, uint32_t>> shaders_;
  std::vector<uint8_t> pixels_;
  uint32_t next_ = 0x100000;
};

::testing::AssertionResult Near(Rgba got, Rgba want, int tolerance = 0) {
  const auto off = [&](int a, int b) { return std::abs(a - b) > tolerance; };
  if (off(got.r, want.r) || off(got.g, want.g) || off(got.b, want.b)) {
    return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " want " << want.r << ","
                                         << want.g << "," << want.b;
  }
  return ::testing::AssertionSuccess();
}

constexpr Rgba kGrey{64, 64, 64, 255};
constexpr uint32_t Colour(int r, int g, int b, int a = 255) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(g) << 8 | uint32_t(r);
}

TEST_F(DrawPath, PrimitivesIndicesAndStateDrawTheirCellsAndTheSkipsLeaveTheirsEmpty) {
  DefaultState();
  Use("demo_vs");
  // The background: a rectangle list over the whole screen.
  Stream(0, Vertices({{0, 0, 0}, {1280, 0, 0}, {0, 720, 0}}, kBackground), 12);
  DrawAuto(8, 3);

  // Row 0: primitives and indices.
  Quad(0, 0, Colour(255, 0, 0));  // 16-bit big-endian indices
  Stream(0, Vertices(Corners(1, 0), Colour(0, 255, 0)), 16);
  DrawIndexed(4, {0, 1, 2, 0, 2, 3}, true, 2);  // 32-bit indices
  {
    // An index offset with a smallest index of 5: vertices 7..10 are read.
    std::vector<std::array<float, 3>> v(7, {0, 0, 0});
    for (const auto& c : Corners(2, 0)) v.push_back(c);
    Stream(0, Vertices(v, Colour(0, 0, 255)), 16 * 11);
    regs_[0x2102] = 2;
    DrawIndexed(4, {5, 6, 7, 5, 7, 8}, false, 1);
    regs_[0x2102] = 0;
  }
  {
    // A strip and a fan with restarts (0x2205 bit 21, index 0xFFFF).
    regs_[0x2205] = 1u << 21;
    regs_[0x2103] = 0xFFFF;
    auto c = Corners(3, 0);
    Stream(0, Vertices({c[0], c[1], c[3], c[2]}, Colour(255, 255, 0)), 16);
    DrawIndexed(6, {0, 1, 2, 0xFFFF, 1, 2, 3}, false, 1);
    c = Corners(4, 0);
    Stream(0, Vertices(c, Colour(0, 255, 255)), 16);
    DrawIndexed(5, {0, 1, 2, 0xFFFF, 0, 2, 3}, false, 1);
    regs_[0x2205] = 0;
  }
  {
    // A line list and a line strip through the cells' middle rows.
    const float y5 = 0 * kCellHeight + kCellHeight / 2 + 0.5f, y6 = y5;
    Stream(0, Vertices({{5 * kCellWidth + 8.0f, y5, 0}, {6 * kCellWidth - 8.0f, y5, 0}}, Colour(255, 255, 255)), 8);
    DrawAuto(2, 2);
    Stream(0,
           Vertices({{6 * kCellWidth + 8.0f, y6, 0}, {6 * kCellWidth + 80.5f, y6, 0}, {7 * kCellWidth - 8.0f, y6, 0}},
                    Colour(255, 128, 0)),
           12);
    DrawAuto(3, 3);
  }
  {
    // Two rectangles of three corners each; the fourth corners are made.
    auto a = Corners(7, 0), b = Corners(0, 1);
    Stream(0, Vertices({a[0], a[1], a[3], b[0], b[1], b[3]}, Colour(255, 0, 255)), 24);
    DrawAuto(8, 6);
  }
  {
    // A quad list of 7 indices: one quad.
    Stream(0, Vertices(Corners(1, 1), Colour(128, 255, 0)), 16);
    DrawAuto(13, 7);
  }
  // Row 1, state: VTE on (positions in clip space), blending, depth in both orders, masks, stencil.
  {
    regs_[0x2206] = 0x3F;
    const float vp[6] = {640, 640, -360, 360, 1, 0};
    for (int i = 0; i < 6; ++i) regs_[0x210F + i] = Bits(vp[i]);
    auto c = Corners(2, 1);
    for (auto& p : c) p = {p[0] / 640 - 1, 1 - p[1] / 360, 0};  // clip space, y up
    Stream(0, Vertices(c, Colour(0, 128, 255)), 16);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
    regs_[0x2206] = 0;
  }
  regs_[0x2201] = 0x00010706;  // source alpha, one minus source alpha
  Quad(3, 1, Colour(255, 0, 0, 128));
  regs_[0x2201] = 0x00010001;
  regs_[0x2200] = 0x16;  // depth test "less" and write
  Quad(4, 1, Colour(255, 0, 0), 0.8f);
  Quad(4, 1, Colour(0, 255, 0), 0.2f);
  Quad(5, 1, Colour(0, 255, 0), 0.2f);
  Quad(5, 1, Colour(255, 0, 0), 0.8f);
  regs_[0x2200] = 0;
  regs_[0x2104] = 0x3;  // red and green only
  Quad(6, 1, Colour(255, 255, 255));
  regs_[0x2104] = 0xF;
  {
    // Stencil: a draw that writes only the stencil (reference 1, always, replace) into the cell's left
    // half, then one drawn where the stencil equals 1 over the whole cell.
    regs_[0x210D] = 0x00FFFF01;
    regs_[0x2104] = 0;
    regs_[0x2200] = 0x1 | (7u << 8) | (2u << 14);
    auto c = Corners(7, 1);
    c[1][0] = c[2][0] = 7 * kCellWidth + 80.0f;
    Stream(0, Vertices(c, Colour(0, 0, 0)), 16);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
    regs_[0x2104] = 0xF;
    regs_[0x2200] = 0x1 | (2u << 8);  // equal
    Quad(7, 1, Colour(0, 0, 255));
    regs_[0x2200] = 0;
  }
  {
    // Back faces culled: the same quad wound both ways, one in each half of the cell.
    regs_[0x2205] = 0x2;
    auto c = Corners(0, 2);
    const float mid = 0 * kCellWidth + 80.0f;
    Stream(0, Vertices({c[0], {mid, c[0][1], 0}, {mid, c[3][1], 0}, c[3]}, Colour(255, 255, 0)), 16);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
    Stream(0, Vertices({{mid, c[0][1], 0}, c[1], c[2], {mid, c[3][1], 0}}, Colour(255, 255, 0)), 16);
    DrawIndexed(4, {0, 2, 1, 0, 3, 2}, false, 1);
    regs_[0x2205] = 0;
  }
  {
    // Alpha test "greater" than 128/255: alpha 128 is dropped, 129 drawn.
    Use("demo_vs", "draws_ps_alpha");
    regs_[0x2202] = 4 | 8;
    regs_[0x210E] = Bits(128.0f / 255.0f);
    auto c = Corners(1, 2);
    const float mid = 1 * kCellWidth + 80.0f;
    Stream(0, Vertices({c[0], {mid, c[0][1], 0}, {mid, c[3][1], 0}, c[3]}, Colour(255, 0, 0, 128)), 16);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
    Stream(0, Vertices({{mid, c[0][1], 0}, c[1], c[2], {mid, c[3][1], 0}}, Colour(255, 0, 0, 129)), 16);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
    regs_[0x2202] = 0;
    Use("demo_vs");
  }

  // Deliberate skips, in cells (2..7, 4) that must stay background.
  const uint64_t issued_before = renderer_->stats()->draws_issued.load();
  regs_[0x2104] = 0;
  Quad(2, 4, Colour(255, 0, 0));  // noop: nothing written
  regs_[0x2104] = 0xF;
  Stream(0, Vertices(Corners(3, 4), Colour(255, 0, 0)), 16);
  DrawAuto(1, 4);                                      // prim: points
  DrawIndexed(8, {0, 1, 2}, false, 1);                 // prim: a rectangle list from an index buffer
  regs_[0x2205] = 1u << 21;
  regs_[0x2103] = 0xFFFF;
  DrawIndexed(6, {0xFFFF, 0xFFFF, 0xFFFF}, false, 1);  // idx: every index a restart
  regs_[0x2205] = 0;
  {
    zq6gpu::DrawParams p;  // idx: an index buffer beyond 512 MiB
    p.primitive_type = 4;
    p.index_count = 6;
    p.source_select = 0;
    p.index_buffer_address = 0x1FFFFFFC;
    renderer_->OnDraw(regs_.data(), p);
  }
  Stream(0, 0x1FFFFFF0, 16);
  DrawAuto(4, 6);  // ring: a vertex stream beyond 512 MiB
  Stream(0, Vertices(Corners(5, 4), Colour(255, 0, 0)), 16);
  DrawIndexed(4, {0, 1, 0xFFFFFFFE}, true, 2);  // ring: an index that reaches far beyond the stream
  regs_[0x2102] = uint32_t(-1);
  DrawIndexed(4, {0, 1, 2}, false, 1);  // idx: a negative base vertex
  regs_[0x2102] = 0;
  renderer_->OnShaderLoad(0, 0x00F00000, 43);  // vs: microcode where no shader was registered
  Stream(0, Vertices(Corners(4, 4), Colour(255, 0, 0)), 16);
  DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
  Use("draws_vs_not_packed");  // mod: registered, not in the pack
  DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
  EXPECT_EQ(renderer_->stats()->draws_issued.load(), issued_before);

  ReadBack();
  const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  EXPECT_TRUE(Near(At(4, 4), kGrey)) << "background";
  EXPECT_TRUE(Near(Centre(0, 0), red)) << "16-bit indices";
  EXPECT_TRUE(Near(Centre(1, 0), green)) << "32-bit indices";
  EXPECT_TRUE(Near(Centre(2, 0), blue)) << "index offset";
  EXPECT_TRUE(Near(Centre(3, 0), {255, 255, 0, 255})) << "strip with restart";
  EXPECT_TRUE(Near(At(3 * kCellWidth + 30, 30), {255, 255, 0, 255})) << "strip's first triangle";
  EXPECT_TRUE(Near(At(4 * kCellWidth + 100, 40), {0, 255, 255, 255})) << "fan's first triangle";
  EXPECT_TRUE(Near(At(4 * kCellWidth + 40, 100), {0, 255, 255, 255})) << "fan after the restart";
  EXPECT_TRUE(Near(Centre(5, 0), {255, 255, 255, 255})) << "line list";
  EXPECT_TRUE(Near(At(5 * kCellWidth + 80, kCellHeight / 2 + 4), kGrey)) << "beside the line";
  EXPECT_TRUE(Near(Centre(6, 0), {255, 128, 0, 255})) << "line strip";
  EXPECT_TRUE(Near(Centre(7, 0), {255, 0, 255, 255})) << "first rectangle";
  EXPECT_TRUE(Near(At((kCellWidth - 20), kCellHeight + kCellHeight - 20), {255, 0, 255, 255})) << "made corner";
  EXPECT_TRUE(Near(Centre(1, 1), {128, 255, 0, 255})) << "quad list";
  EXPECT_TRUE(Near(Centre(2, 1), {0, 128, 255, 255})) << "VTE on";
  EXPECT_TRUE(Near(Centre(3, 1), {160, 32, 32, 255}, 2)) << "alpha blending";
  EXPECT_TRUE(Near(Centre(4, 1), green)) << "nearer drawn last";
  EXPECT_TRUE(Near(Centre(5, 1), green)) << "nearer drawn first";
  EXPECT_TRUE(Near(Centre(6, 1), {255, 255, 64, 255})) << "red and green only";
  EXPECT_TRUE(Near(At(7 * kCellWidth + 40, kCellHeight + 72), blue)) << "stencil 1";
  EXPECT_TRUE(Near(At(7 * kCellWidth + 120, kCellHeight + 72), kGrey)) << "stencil 0";
  const Rgba left = At(40, 2 * kCellHeight + 72), right = At(120, 2 * kCellHeight + 72);
  EXPECT_TRUE((Near(left, {255, 255, 0, 255}) && Near(right, kGrey)) || (Near(left, kGrey) && Near(right, {255, 255, 0, 255})))
      << "one winding culled";
  EXPECT_TRUE(Near(At(kCellWidth + 40, 2 * kCellHeight + 72), kGrey)) << "alpha 128 dropped";
  EXPECT_TRUE(Near(At(kCellWidth + 120, 2 * kCellHeight + 72), red)) << "alpha 129 drawn";
  for (uint32_t col = 2; col < 8; ++col) EXPECT_TRUE(Near(Centre(col, 4), kGrey)) << "skipped cell " << col;

  EXPECT_EQ(Skips(SkipReason::kNoop), 1u);
  EXPECT_EQ(Skips(SkipReason::kPrim), 2u);
  EXPECT_EQ(Skips(SkipReason::kIdx), 3u);
  EXPECT_EQ(Skips(SkipReason::kRing), 2u);
  EXPECT_EQ(Skips(SkipReason::kVs), 1u);
  EXPECT_EQ(Skips(SkipReason::kMod), 1u);
  EXPECT_EQ(Skips(SkipReason::kPipe), 0u);
  EXPECT_EQ(Skips(SkipReason::kNoInput), 0u);
  const auto& counters = renderer_->impl()->draw.counters;
  EXPECT_GT(counters.constant_blocks_unchanged.load(), 0u);
}


// Guest viewport registers the device cannot take never reach it: each such draw is skipped as one of
// no width (its cell stays background) and the validation layer stays silent; a NaN depth range draws
// as [0, 1].
TEST_F(DrawPath, HostileViewportRegistersAreSkippedAndNaNDepthIsTheWholeRange) {
  DefaultState();
  Use("demo_vs");
  Stream(0, Vertices({{0, 0, 0}, {1280, 0, 0}, {0, 720, 0}}, kBackground), 12);
  DrawAuto(8, 3);
  const uint64_t errors = zq6vk::ValidationErrorCount();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float whole[6] = {640, 640, -360, 360, 1, 0};
  const struct {
    int reg;  // 0..5: x scale, x offset, y scale, y offset, z scale, z offset
    float value;
  } hostile[] = {{0, 1e30f}, {1, 1e30f}, {2, -1e30f}, {3, 1e30f}, {0, nan}, {1, nan},
                 {2, nan},   {3, nan},   {0, inf},    {1, -inf}};
  regs_[0x2206] = 0x3F;
  uint32_t cell = 0;
  for (const auto& h : hostile) {
    for (int i = 0; i < 6; ++i) regs_[0x210F + i] = Bits(i == h.reg ? h.value : whole[i]);
    auto c = Corners(cell % 8, 1 + cell / 8);
    for (auto& p : c) p = {p[0] / 640 - 1, 1 - p[1] / 360, 0};
    Stream(0, Vertices(c, Colour(255, 0, 0)), 16);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
    ++cell;
  }
  // A NaN depth scale, then a NaN depth offset: drawn with depth [0, 1].
  for (int reg : {4, 5}) {
    for (int i = 0; i < 6; ++i) regs_[0x210F + i] = Bits(i == reg ? nan : whole[i]);
    auto c = Corners(reg - 4, 3);
    for (auto& p : c) p = {p[0] / 640 - 1, 1 - p[1] / 360, 0.5f};
    Stream(0, Vertices(c, Colour(0, 255, 0)), 16);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
  }
  regs_[0x2206] = 0;
  ReadBack();
  for (uint32_t i = 0; i < cell; ++i) EXPECT_TRUE(Near(Centre(i % 8, 1 + i / 8), kGrey)) << "hostile row " << i;
  EXPECT_TRUE(Near(Centre(0, 3), {0, 255, 0, 255})) << "NaN depth scale";
  EXPECT_TRUE(Near(Centre(1, 3), {0, 255, 0, 255})) << "NaN depth offset";
  EXPECT_EQ(Skips(SkipReason::kNoop), uint64_t(cell));
  EXPECT_EQ(zq6vk::ValidationErrorCount(), errors);
}

}  // namespace

// What the renderer records, seen on its way to the driver: while `recording` is set, each draw and each
// timestamp written into `pool` is noted in order (the calls go on to the Vulkan loader's own).
namespace command_order {
std::mutex mutex;
bool recording = false;
VkQueryPool pool = VK_NULL_HANDLE;
std::string seen;  // 'D' a draw, 'T' a timestamp into `pool`

void Note(char c) {
  std::lock_guard lock(mutex);
  if (recording) seen += c;
}
template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace command_order

extern "C" {
VKAPI_ATTR void VKAPI_CALL vkCmdDraw(VkCommandBuffer cmd, uint32_t vertices, uint32_t instances, uint32_t first_vertex,
                                     uint32_t first_instance) {
  static const auto next = command_order::Next<PFN_vkCmdDraw>("vkCmdDraw");
  command_order::Note('D');
  next(cmd, vertices, instances, first_vertex, first_instance);
}
VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer cmd, uint32_t indices, uint32_t instances,
                                            uint32_t first_index, int32_t vertex_offset, uint32_t first_instance) {
  static const auto next = command_order::Next<PFN_vkCmdDrawIndexed>("vkCmdDrawIndexed");
  command_order::Note('D');
  next(cmd, indices, instances, first_index, vertex_offset, first_instance);
}
VKAPI_ATTR void VKAPI_CALL vkCmdWriteTimestamp2(VkCommandBuffer cmd, VkPipelineStageFlags2 stage, VkQueryPool pool,
                                                uint32_t query) {
  static const auto next = command_order::Next<PFN_vkCmdWriteTimestamp2>("vkCmdWriteTimestamp2");
  if (pool == command_order::pool) command_order::Note('T');
  next(cmd, stage, pool, query);
}
}

namespace {

// The GPU profile of the statistics text (the report's lines): label -> segments per frame.
std::map<std::string, double> ProfileSegments(const std::string& text) {
  std::map<std::string, double> out;
  static const std::regex kLine("\n      *[0-9]+\\.[0-9]{2} ms  *([0-9]+\\.[0-9]) segments  ([^\n]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kLine); it != std::sregex_iterator(); ++it) {
    out[(*it)[2].str()] = std::stod((*it)[1].str());
  }
  return out;
}

// ZQ6_RENDER_PROFILE=2 gives every draw a profile mark, placed just before the draw, so that the segment
// a draw's label names is the draw's own; at level 1 draws have no marks. Each frame draws three
// triangles in one pass: a small one, 120 over the whole target (another count bucket), the small one
// again. Checked: the order of marks and draws handed to the driver (lavapipe resolves its timestamps
// only where a pass ends, so the segments' times cannot show where a mark stands), and the labels and
// their segments per frame in the statistics text the GPU report prints.
TEST_F(DrawPath, ProfileLevelTwoMarksEachDrawJustBeforeItAndLevelOneNone) {
  const uint32_t kHeavyTriangles = 120;
  const struct {
    const char* level;
    const char* order;  // of one frame: "misc", the pass, the marks and draws, "end"
  } cases[] = {{"1", "TTDDDT"}, {"2", "TTTDTDTDT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ZQ6_RENDER_PROFILE=") + c.level);
    zq6test::ScopedEnv profile("ZQ6_RENDER_PROFILE", c.level);
    renderer_.reset();  // one renderer on the window at a time
    renderer_ = MakeRenderer(ZQ6_DEMO_SHADER_PACK_DIR, guest_);
    for (const auto& container : demo::shaders::kContainers) Register(container);
    std::vector<std::array<float, 3>> heavy;
    for (uint32_t i = 0; i < kHeavyTriangles; ++i) {
      for (const auto& v : {std::array<float, 3>{0, 0, 0}, {2560, 0, 0}, {0, 1440, 0}}) heavy.push_back(v);
    }
    const uint32_t heavy_at = Vertices(heavy, Colour(0, 0, 255));
    const uint32_t small_at = Vertices({{10, 10, 0}, {20, 10, 0}, {10, 20, 0}}, Colour(255, 0, 0));
    for (int frame = 0; frame < 7; ++frame) {
      if (frame == 1) renderer_->StatsLine();  // from here on, only frames drawn alike
      const bool watched = frame == 5;
      if (watched) {
        std::lock_guard lock(command_order::mutex);
        command_order::pool = renderer_->impl()->diag.profile_pool;
        command_order::seen.clear();
        command_order::recording = true;
      }
      DefaultState();
      Use("demo_vs");
      Stream(0, small_at, 12);
      DrawAuto(4, 3);
      Stream(0, heavy_at, 12 * kHeavyTriangles);
      DrawAuto(4, 3 * kHeavyTriangles);
      Stream(0, small_at, 12);
      DrawAuto(4, 3);
      renderer_->OnSwap(regs_.data(), 0, 1280, 720);
      if (watched) {
        std::lock_guard lock(command_order::mutex);
        command_order::recording = false;
      }
    }
    EXPECT_EQ(command_order::seen, c.order);

    const std::string text = renderer_->StatsLine();
    ASSERT_NE(text.find("\n    GPU profile (per frame, "), std::string::npos) << text;
    std::map<std::string, double> draws;
    for (const auto& [label, segments] : ProfileSegments(text)) {
      if (label.rfind("draw ", 0) == 0) draws[label] = segments;
    }
    if (std::string(c.level) == "1") {
      EXPECT_TRUE(draws.empty()) << text;
      continue;
    }
    // The small triangles' label (count bucket 0) twice a frame, the heavy draw's (bucket 100) once.
    const std::string shaders = draws.empty() ? "" : draws.begin()->first.substr(0, 28);
    const std::regex kShaders("draw vs [0-9A-F]{8} ps [0-9A-F]{8}");
    EXPECT_TRUE(std::regex_match(shaders, kShaders)) << text;
    EXPECT_EQ(draws, (std::map<std::string, double>{{shaders + " s1 n0", 2.0}, {shaders + " s1 n100", 1.0}})) << text;
  }
}

// Little-endian pieces of a host-order vertex.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

TEST_F(DrawPath, EachVertexFetchCaseFeedsItsInputsAndReportsOnce) {
  ::testing::internal::CaptureStderr();
  // The two-component fetch's microcode reads w where its declaration reads y: the live swizzle differs.
  {
    const uint32_t at = shaders_.at("draws_vs_two_components").first + 4 * 7;
    const uint32_t w1 = LoadBE<uint32_t>(guest_ + at);
    StoreBE<uint32_t>(guest_ + at, (w1 & ~0xFFFu) | (3u | 0u << 3 | 2u << 6 | 3u << 9));
  }
  const auto corners = [](uint32_t col, uint32_t row) { return Corners(col, row); };
  const std::vector<uint32_t> quad = {0, 1, 2, 0, 2, 3};
  for (int frame = 0; frame < 2; ++frame) {
    DefaultState();
    Use("demo_vs");
    Stream(0, Vertices({{0, 0, 0}, {1280, 0, 0}, {0, 720, 0}}, kBackground), 12);
    DrawAuto(8, 3);
    // Half-float positions, swapped within 16 bits and within 32 bits.
    for (uint32_t endian : {1u, 3u}) {
      std::vector<uint8_t> v;
      for (const auto& c : corners(endian == 1 ? 0 : 1, 0)) {
        Put16(v, zq6render::FloatToHalf(c[0]));
        Put16(v, zq6render::FloatToHalf(c[1]));
        Put32(v, Colour(255, 0, 0));
      }
      Use("draws_vs_half");
      Stream(0, Raw(v, endian), 8, endian);
      DrawIndexed(4, quad, false, 1);
    }
    const auto positions_and_colours = [&](uint32_t col, uint32_t row, uint32_t colour) {
      return Vertices(corners(col, row), colour);
    };
    Use("draws_vs_two_fetches");
    Stream(0, positions_and_colours(2, 0, Colour(0, 255, 0)), 16);
    DrawIndexed(4, quad, false, 1);
    Use("draws_vs_tc7");
    Stream(0, positions_and_colours(3, 0, Colour(0, 0, 255)), 16);
    DrawIndexed(4, quad, false, 1);
    {
      std::vector<uint8_t> v;
      for (const auto& c : corners(4, 0)) {
        for (int i = 0; i < 3; ++i) Put32(v, Bits(c[i]));
      }
      Use("draws_vs_constant");  // its colour: constants one, one, zero, one
      Stream(0, Raw(v, 2), 12);
      DrawIndexed(4, quad, false, 1);
    }
    {
      std::vector<uint8_t> v;
      for (const auto& c : corners(5, 0)) {
        for (int i = 0; i < 3; ++i) Put32(v, Bits(c[i]));
        Put16(v, 0xFFFF);
        Put16(v, 0);
      }
      Use("draws_vs_two_components");  // x 1, y 0: red unread, yellow with the missing w read as one
      Stream(0, Raw(v, 2), 16);
      DrawIndexed(4, quad, false, 1);
    }
    {
      std::vector<uint8_t> v;
      for (const auto& c : corners(6, 0)) {
        for (int i = 0; i < 3; ++i) Put32(v, Bits(c[i]));
        for (uint32_t k : {1u, 0u, 1u, 1u}) Put32(v, k);
      }
      Use("draws_vs_integer");  // integers 1, 0, 1, 1 read as floats
      Stream(0, Raw(v, 2), 28);
      DrawIndexed(4, quad, false, 1);
    }
    {
      std::vector<uint8_t> v;
      for (const auto& c : corners(7, 0)) {
        for (int i = 0; i < 3; ++i) Put32(v, Bits(c[i]));
        Put32(v, 0x3FF);  // packed normal, x all ones
        Put16(v, 0x3C00);  // coordinate 1.0, 0.0
        Put16(v, 0);
      }
      Use("draws_vs_normal");
      Stream(0, Raw(v, 2), 20);
      DrawIndexed(4, quad, false, 1);
    }
    {
      std::vector<uint8_t> v, colours;
      for (const auto& c : corners(0, 1)) {
        for (int i = 0; i < 3; ++i) Put32(v, Bits(c[i]));
        Put32(colours, Colour(0, 255, 255));
      }
      Use("draws_vs_dependent");
      Stream(0, Raw(v, 2), 12);
      Stream(1, Raw(colours, 2), 4);
      DrawIndexed(4, quad, false, 1);
    }
    ReadBack();
    EXPECT_TRUE(Near(Centre(0, 0), {255, 0, 0, 255})) << "half floats, 8-in-16";
    EXPECT_TRUE(Near(Centre(1, 0), {255, 0, 0, 255})) << "half floats, 16-in-32";
    EXPECT_TRUE(Near(Centre(2, 0), {0, 255, 0, 255})) << "two fetches of one slot";
    EXPECT_TRUE(Near(Centre(3, 0), {0, 0, 255, 255})) << "position at location 15, texture coordinate 7 dropped";
    EXPECT_TRUE(Near(Centre(4, 0), {255, 255, 0, 255})) << "constant input";
    EXPECT_TRUE(Near(Centre(5, 0), {255, 255, 0, 255})) << "a missing w reads one";
    EXPECT_TRUE(Near(Centre(6, 0), {255, 0, 255, 255})) << "32-bit integers";
    EXPECT_TRUE(Near(Centre(7, 0), {255, 0, 255, 255})) << "packed normal";
    EXPECT_TRUE(Near(Centre(0, 1), {0, 255, 255, 255})) << "dependent stream";
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("RENDER vertex attribute dropped (another fetch feeds the same input): vs="), 1u) << err;
  EXPECT_EQ(count("RENDER fetch swizzle differs: vs="), 1u) << err;
  const auto& counters = renderer_->impl()->draw.counters;
  EXPECT_EQ(counters.dependent_streams.load(), 2u);
  for (size_t i = 0; i < size_t(SkipReason::kCount); ++i) EXPECT_EQ(counters.skips[i].load(), 0u) << i;
}

#if defined(__x86_64__)
// A register whose value changes after its first read, as when a guest thread stores to the register
// file while the GPU thread draws: the word's page is kept inaccessible, every access to it faults, the
// fault lets the one instruction through (the trap flag) and the page is closed again after it. A load of
// exactly the word counts as a read; from the second read on, the word holds `later`.
class ChangingRegister {
 public:
  ChangingRegister(uint32_t* word, uint32_t later) {
    word_ = word;
    later_ = later;
    reads_ = 0;
    const uintptr_t page_size = uintptr_t(sysconf(_SC_PAGESIZE));
    page_ = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(word) & ~(page_size - 1));
    page_size_ = page_size;
    struct sigaction fault {}, step{};
    fault.sa_sigaction = OnFault;
    fault.sa_flags = SA_SIGINFO;
    step.sa_sigaction = OnStep;
    step.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &fault, &old_fault_);
    sigaction(SIGTRAP, &step, &old_step_);
    mprotect(page_, page_size_, PROT_NONE);
  }
  ~ChangingRegister() {
    mprotect(page_, page_size_, PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &old_fault_, nullptr);
    sigaction(SIGTRAP, &old_step_, nullptr);
  }
  uint32_t Reads() const { return reads_; }

 private:
  static void OnFault(int, siginfo_t* info, void* context) {
    auto* at = static_cast<uint8_t*>(info->si_addr);
    auto* page = static_cast<uint8_t*>(page_);
    if (at < page || at >= page + page_size_) {
      sigaction(SIGSEGV, &old_fault_, nullptr);  // not ours: the fault repeats under the old handler
      return;
    }
    mprotect(page_, page_size_, PROT_READ | PROT_WRITE);
    if (at == reinterpret_cast<uint8_t*>(word_)) {
      const uint32_t seen = reads_;
      reads_ = seen + 1;
      if (seen >= 1) *word_ = later_;
    }
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= 0x100;
  }
  static void OnStep(int, siginfo_t*, void* context) {
    mprotect(page_, page_size_, PROT_NONE);
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
  }

  static inline uint32_t* word_ = nullptr;
  static inline uint32_t later_ = 0;
  static inline volatile uint32_t reads_ = 0;
  static inline void* page_ = nullptr;
  static inline size_t page_size_ = 0;
  static inline struct sigaction old_fault_ {}, old_step_{};
};
#endif

// A guest store to the blend control between the draw's reads: the draw takes the value of its one read
// for everything it decides, the pipeline's blending and the textures' sampler bias (blended draws at a
// scale above 1 sample with a coarser level) alike, and draws as a draw with that value all along.
TEST_F(DrawPath, AStoreToTheBlendControlDuringADrawChangesNeitherItsPipelineNorItsTextures) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the changing register single-steps with the x86-64 trap flag";
#else
  // 1080 lines: a scale of 1.5, so that a blended draw's textures take a bias.
  zq6render::RenderOptions options = renderer_->GetOptions();
  options.height = 1080;
  renderer_->SetOptions(options);
  constexpr uint32_t kAdditive = 0x00010101, kReplace = 0x00010001;
  DefaultState();
  Use("demo_vs");
  Stream(0, Vertices({{0, 0, 0}, {1280, 0, 0}, {0, 720, 0}}, kBackground), 12);
  DrawAuto(8, 3);
  zq6render::Renderer::Impl& r = *renderer_->impl();
  ASSERT_EQ(r.internal_width, 1920u);

  // Cell 0: the store comes after the first read of the blend control; cells 1 and 2: each value alone.
  Use("demo_vs", "demo_ps_texture");
  regs_[0x2201] = kAdditive;
  Stream(0, Vertices(Corners(0, 0), Colour(128, 0, 0)), 16);
  uint32_t reads = 0;
  {
    ChangingRegister blend(&regs_[0x2201], kReplace);
    DrawIndexed(4, {0, 1, 2, 0, 2, 3}, false, 1);
    reads = blend.Reads();
  }
  EXPECT_LE(reads, 1u) << "the blend control is read once per draw";
  const uint32_t texture_mask = r.active_ps.usage.texture_mask & 0xFFFF;
  ASSERT_NE(texture_mask, 0u);
  const uint32_t slot = uint32_t(std::countr_zero(texture_mask));
  const zq6render::xenos::TextureFetch fetch = zq6render::xenos::DecodeTextureFetch(&regs_[0x4800 + 6 * slot]);
  const uint32_t anisotropy = r.options.anisotropy.load();
  const bool biased = r.samplers.count(zq6render::textures::SamplerKey(fetch, anisotropy, -1.0f, false, std::log2(1.5f))) == 1;
  const bool plain = r.samplers.count(zq6render::textures::SamplerKey(fetch, anisotropy, -1.0f, false, 0.0f)) == 1;
  EXPECT_TRUE(biased && !plain) << "the textures were decided with the additive blend read first";

  regs_[0x2201] = kAdditive;
  Quad(1, 0, Colour(128, 0, 0));
  regs_[0x2201] = kReplace;
  Quad(2, 0, Colour(128, 0, 0));
  ReadBack();
  // The target is 1.5 times the guest's 1280 x 720: the cells' centres scaled.
  const auto cell = [&](uint32_t col) { return At((col * kCellWidth + kCellWidth / 2) * 3 / 2, kCellHeight * 3 / 4); };
  ASSERT_FALSE(Near(cell(1), cell(2))) << "the two blend settings draw alike: the case shows nothing";
  EXPECT_TRUE(Near(cell(0), cell(1))) << "the pipeline was built with the additive blend read first";
#endif
}

}  // namespace
