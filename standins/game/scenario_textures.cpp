// Textures (ZQ6_DEMO_SCENE=textures; not in the default run): one quad per texture on a grid of 8 x 5
// cells of 160 x 144 pixels (each quad 128 x 128, inset by 16), over a grey background. Every texture
// holds a pattern of 4 x 4 solid blocks whose colours come from its block coordinates (TextureBlockColour
// below; a rewrite moves the palette on by one), so a quad shows 4 x 4 squares of 32 x 32 pixels.
//
//   row 0: (0) tiled 8_8_8_8 256 x 256, 8-in-32     (1) linear 8_8_8_8 256 x 256, mip_max_level 8: the
//          quad samples level 1, which the renderer blits   (2) tiled DXT1 256 x 256 with a mip address:
//          the quad samples the guest's level 1, whose palette is one on from level 0's
//          (3) tiled "8" 32 x 32: the red channel is 0, 85, 170 or 255 by block   (4) tiled 5_6_5 32 x 32
//          (5), (6) one tiled 64 x 64 texture through two fetch constants, the second with red and blue
//          swapped by its swizzle   (7) a fetch whose base is the destination of a resolve made earlier in
//          the frame: the colour kSnapshotColour
//   row 1: (0)-(5) a tiled 32 x 32 cube, seen in the directions +x, -x, +y, -y, +z, -z: face f is palette
//          colour f; (6) a fetch of type 0 and (7) a 4_4_4_4 texture: the fallback texel (black)
//   row 2: the fallback texel for a 3D texture (0), an 8192 x 8192 texture near the top of 512 MiB (1), a
//          format code without a Vulkan format (2), a mip address beyond 512 MiB (3); (4) a tiled 64 x 64
//          with pitch 0 (served at its width); (5), (6), (7) tiled 32 x 32 textures the game rewrites every
//          60 frames through 0xA0000000, 0xC0000000 and the shifted 0xE0000000 view
//   row 3: (0) the same below 16 MiB through 0x7F000000; (1) one rewritten every frame through 0xA0000000
//          (palette on by the frame's number); (2) a linear "8" 32 x 32 that NtReadFile fills from
//          Data/MiXeD.bin once (byte i is i mod 251, for 1000 bytes; the rest 0)
// Rewrites happen at the start of frames 60, 120, ...: the palette moves on by frame / 60.
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "demo_frames.h"
#include "demo_gpu.h"
#include "demo_shaders.h"
#include "gpu/pm4_writer.h"
#include "zq6_lists.h"

namespace {

namespace pm4 = zq6gpu::pm4;

constexpr uint32_t kFrameBudget = 4096;  // dwords a frame may take, its swap's room included
constexpr uint32_t kWidth = demo::gpu::kDisplayWidth, kHeight = demo::gpu::kDisplayHeight;
constexpr uint32_t kCellWidth = 160, kCellHeight = 144;
constexpr uint32_t kGrey = 0xFF404040;
constexpr uint32_t kSnapshotColour = 0xFF3C78B4;  // (180, 120, 60), A B G R
constexpr uint32_t kConstantFetch = 1;
constexpr uint32_t kVertexSlot = 95;  // vertex fetch slot 95: clear of texture fetch constant 0
constexpr uint32_t kRewriteEvery = 60;
constexpr uint32_t kTexturesBytes = 0x100000;

namespace reg = zq6gpu::reg;

constexpr uint32_t kPrimRectangles = 8;

// The palette (R, G, B): colours whose channels are 0 or full, exact in every format of the scene.
constexpr uint32_t kPalette[8][3] = {{255, 0, 0},     {0, 255, 0},   {0, 0, 255},   {255, 255, 0},
                                     {0, 255, 255},   {255, 0, 255}, {255, 255, 255}, {0, 0, 0}};
uint32_t PaletteIndex(uint32_t bx, uint32_t by, uint32_t shift) { return (bx + 2 * by + shift) % 7; }

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint32_t Colour(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
  return a << 24 | b << 16 | g << 8 | r;
}
uint16_t Rgb565(const uint32_t c[3]) { return uint16_t((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | c[2] >> 3); }

// The console's tiled 2D layout: byte offset of block (x, y) in rows of `pitch` blocks of 2^log2 bytes.
uint32_t Tiled(uint32_t x, uint32_t y, uint32_t pitch, uint32_t log2) {
  const uint32_t aligned = (pitch + 31) >> 5;
  const uint32_t macro = ((x >> 5) + (y >> 5) * aligned) << (log2 + 7);
  const uint32_t micro = ((x & 7) + ((y & 14) << 2)) << log2;
  const uint32_t offset = macro + ((micro & ~15u) << 1) + (micro & 15) + ((y & 1) << 4);
  return ((offset & ~511u) << 3) + ((offset & 448) << 2) + (offset & 63) + ((y & 16) << 7) +
         (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
}

struct FetchConstant {
  uint32_t w[6] = {};
};
FetchConstant Fetch(uint32_t format, uint32_t width, uint32_t height, bool tiled, uint32_t base, uint32_t endian,
                    uint32_t pitch_texels) {
  FetchConstant f;
  f.w[0] = 2 | (pitch_texels / 32) << 22 | (tiled ? 1u << 31 : 0);
  f.w[1] = format | endian << 6 | base;
  f.w[2] = (width - 1) | (height - 1) << 13;
  f.w[3] = (0 | 1 << 3 | 2 << 6 | 3 << 9) << 1;
  f.w[5] = 1u << 9;
  return f;
}

class Textures : public demo::gpu::RingScene {
 public:
  explicit Textures(demo::Guest& guest) : RingScene(guest, "textures", kFrameBudget) {}
  bool Begin() override;
  bool Draw(uint32_t frame) override;
  void End() override;

 private:
  static uint32_t Physical(uint32_t a) { return demo::gpu::PhysicalAddress(a); }
  // A 32-bit RGBA8 texel of a palette colour stored so that 8-in-32 gives R, G, B, A bytes.
  void StoreTexel(uint32_t at, uint32_t index) {
    const uint32_t* c = kPalette[index];
    guest_.Store32(at, Colour(c[0], c[1], c[2]));
  }
  // A tiled 8_8_8_8 level of w x h texels at guest address `at` with the block pattern.
  void FillRgba8(uint32_t at, uint32_t w, uint32_t h, bool tiled, uint32_t pitch, uint32_t shift) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t offset = tiled ? Tiled(x, y, pitch, 2) : (y * pitch + x) * 4;
        StoreTexel(at + offset, PaletteIndex(x * 4 / w, y * 4 / h, shift));
      }
  }
  uint32_t Vertices(uint32_t col, uint32_t row, const std::array<float, 3>& direction, bool cube);
  bool MakeShaders();
  void WriteTextures();
  void Rewrite(uint32_t frame);
  void ReadFile();

  uint32_t scratch_ = 0, snapshot_ = 0, textures_ = 0, low_ = 0;
  uint32_t vertex_used_ = kSceneData;
  struct Shader {
    uint32_t address = 0, dwords = 0;
  };
  Shader vs_, ps_2d_, ps_cube_;
  std::array<std::array<uint32_t, 5>, 8> quads_{};  // vertex data of each cell (physical)
};

// Physical offsets of the textures in their block.
constexpr uint32_t kTiled8888 = 0x00000, kLinear8888 = 0x40000, kDxt1 = 0x80000, kDxt1Mips = 0x88000;
constexpr uint32_t kR8 = 0x90000, kR565 = 0x91000, kSwizzled = 0x92000, kCube = 0x96000;
constexpr uint32_t kRewriteA = 0x9C000, kRewriteC = 0x9D000, kRewriteE = 0x9E000, kEveryFrame = 0x9F000;
constexpr uint32_t kFileRead = 0xA0000, kPitchZero = 0xA1000, kR4444 = 0xA5000;

// A rectangle of three corners (top left, top right, bottom left; the renderer makes the fourth, and its
// texture coordinate (1, 1) with it): position, white, and the 2D coordinate or the cube's direction.
uint32_t Textures::Vertices(uint32_t col, uint32_t row, const std::array<float, 3>& d, bool cube) {
  const uint32_t at = data() + vertex_used_;
  vertex_used_ += 3 * 7 * 4;
  const float x0 = float(col * kCellWidth + 16), y0 = float(row * kCellHeight + 16);
  const float x1 = x0 + 128, y1 = y0 + 128;
  const float corners[3][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1}};
  for (uint32_t v = 0; v < 3; ++v) {
    const uint32_t p = at + 28 * v;
    guest_.Store32(p, Bits(corners[v][0]));
    guest_.Store32(p + 4, Bits(corners[v][1]));
    guest_.Store32(p + 8, Bits(0));
    guest_.Store32(p + 12, Colour(255, 255, 255));
    const float tc[3] = {cube ? d[0] : corners[v][2], cube ? d[1] : corners[v][3], cube ? d[2] : 0.0f};
    for (int i = 0; i < 3; ++i) guest_.Store32(p + 16 + 4 * i, Bits(tc[i]));
  }
  return Physical(at);
}

bool Textures::MakeShaders() {
  for (const auto& c : demo::shaders::kContainers) {
    const std::string_view name = c.name;
    if (name != "tex_vs" && name != "tex_ps_2d" && name != "tex_ps_cube") continue;
    const demo::gpu::CreatedShader s = MakeShader(c);
    if (!s.object) return false;
    (name == "tex_vs" ? vs_ : name == "tex_ps_2d" ? ps_2d_ : ps_cube_) = {s.address, s.dwords};
  }
  return vs_.dwords && ps_2d_.dwords && ps_cube_.dwords;
}

void Textures::WriteTextures() {
  const uint32_t t = textures_;
  FillRgba8(t + kTiled8888, 256, 256, true, 256, 0);
  FillRgba8(t + kLinear8888, 256, 256, false, 256, 0);
  // DXT1: solid blocks (both end colours the same, every index 0), 16-bit units big-endian (8-in-16).
  const auto dxt1 = [&](uint32_t at, uint32_t size, uint32_t shift) {
    const uint32_t blocks = size / 4;
    for (uint32_t y = 0; y < blocks; ++y)
      for (uint32_t x = 0; x < blocks; ++x) {
        const uint32_t b = at + Tiled(x, y, blocks, 3);
        const uint16_t c = Rgb565(kPalette[PaletteIndex(x * 4 / blocks, y * 4 / blocks, shift)]);
        demo::Store16(guest_.base(), b, c);
        demo::Store16(guest_.base(), b + 2, c);
      }
  };
  dxt1(t + kDxt1, 256, 0);
  uint32_t mip = t + kDxt1Mips;
  for (uint32_t level = 1, size = 128; level <= 3; ++level, size /= 2) {
    dxt1(mip, size, level);
    const uint32_t rounded = (size / 4 + 31) / 32 * 32;  // a tiled level's span: pitch and height rounded to 32
    mip += rounded * 8 * rounded;
  }
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      guest_.base()[t + kR8 + Tiled(x, y, 32, 0)] = uint8_t(85 * ((x / 8 + y / 8) % 4));
      demo::Store16(guest_.base(), t + kR565 + Tiled(x, y, 32, 1),
                    Rgb565(kPalette[PaletteIndex(x / 8, y / 8, 0)]));
    }
  FillRgba8(t + kSwizzled, 64, 64, true, 64, 0);
  for (uint32_t face = 0; face < 6; ++face)
    for (uint32_t y = 0; y < 32; ++y)
      for (uint32_t x = 0; x < 32; ++x) StoreTexel(t + kCube + face * 0x1000 + Tiled(x, y, 32, 2), face);
  FillRgba8(t + kPitchZero, 64, 64, true, 64, 0);
  for (uint32_t i = 0; i < 16 * 16; ++i) demo::Store16(guest_.base(), t + kR4444 + 2 * i, 0xF00F);
  Rewrite(0);
}

// The rewrites: through the views of their physical pages, as the game's own stores reach them.
void Textures::Rewrite(uint32_t frame) {
  const uint32_t p = Physical(textures_);
  if (frame % kRewriteEvery == 0) {
    const uint32_t shift = frame / kRewriteEvery;
    FillRgba8(0xA0000000 + p + kRewriteA, 32, 32, true, 32, shift);
    FillRgba8(0xC0000000 + p + kRewriteC, 32, 32, true, 32, shift);
    FillRgba8(0xE0000000 + p + kRewriteE - 0x1000, 32, 32, true, 32, shift);
    FillRgba8(0x7F000000 + Physical(low_), 32, 32, true, 32, shift);
  }
  FillRgba8(0xA0000000 + p + kEveryFrame, 32, 32, true, 32, frame);
}

void Textures::ReadFile() {
  // NtCreateFile of game:\Data\MiXeD.bin, NtReadFile of 1000 bytes straight into the texture's page.
  const uint32_t s = guest_.scratch();
  const std::string_view path = "game:\\Data\\MiXeD.bin";
  std::memcpy(guest_.base() + s + 0x100, path.data(), path.size());
  demo::Store16(guest_.base(), s + 0x40, uint16_t(path.size()));  // the name: length, maximum, text
  demo::Store16(guest_.base(), s + 0x42, uint16_t(path.size()));
  guest_.Store32(s + 0x44, s + 0x100);
  guest_.Store32(s + 0x50, 0);  // the attributes: root, name, case-insensitive
  guest_.Store32(s + 0x54, s + 0x40);
  guest_.Store32(s + 0x58, 0x40);
  const uint32_t handle = s, iosb = s + 0x10;
  const uint32_t status =
      guest_.Call(zq6lists::kImp_NtCreateFile, {handle, 0x80000000, s + 0x50, iosb, 0, 0x80, 1, 1});
  guest_.Check(status == 0, "textures: Data/MiXeD.bin opens");
  if (status != 0) return;
  const uint32_t file = guest_.Load32(handle);
  const uint32_t buffer = 0xA0000000 + Physical(textures_) + kFileRead;
  guest_.Store32(iosb, 0xFFFFFFFF);
  uint32_t read = guest_.Call(zq6lists::kImp_NtReadFile, {file, 0, 0, 0, iosb, buffer, 1000, 0});
  const auto start = std::chrono::steady_clock::now();
  while (read == 0x103 && guest_.Load32(iosb) == 0x103 && std::chrono::steady_clock::now() - start < demo::Scaled(std::chrono::seconds(10))) {
    Delay1ms();
  }
  if (read == 0x103) read = guest_.Load32(iosb);
  guest_.Check(read == 0 && guest_.Load32(iosb + 4) == 1000, "textures: NtReadFile fills the texture");
  guest_.Call(zq6lists::kImp_NtClose, {file});
}

bool Textures::Begin() {
  if (!OpenRing(0x10000)) return false;
  scratch_ = Allocate(kWidth * kHeight * 4);
  snapshot_ = Allocate(kWidth * kHeight * 4);
  textures_ = Allocate(kTexturesBytes);
  low_ = Allocate(0x1000, 0x00FFFFFF);
  guest_.Check(scratch_ && snapshot_ && textures_ && low_, "textures: physical memory for the images and textures");
  if (!scratch_ || !snapshot_ || !textures_ || !low_) return false;
  guest_.Check(Physical(low_) + 0x1000 <= 0x1000000, "textures: a block below 16 MiB");
  const bool shaders = MakeShaders();
  guest_.Check(shaders, "textures: the scene's shaders are created");
  if (!shaders) return false;
  WriteTextures();
  const std::array<float, 3> directions[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (uint32_t row = 0; row < 4; ++row)
    for (uint32_t col = 0; col < 8; ++col) {
      const bool cube = row == 1 && col < 6;
      quads_[col][row] = Vertices(col, row, cube ? directions[col] : std::array<float, 3>{0, 0, 0}, cube);
    }
  drawing_ = true;
  return true;
}

bool Textures::Draw(uint32_t frame) {
  if (!drawing_ || !WaitForFrameRoom()) return false;
  // The rewrites wait until the GPU has read every earlier frame, so that each frame the renderer draws
  // shows the bytes of its own frame (and each rewrite is seen exactly once).
  if (frame > 0) {
    if (!WaitUntilRead()) return false;
    Rewrite(frame);
  }
  if (frame == 1) ReadFile();
  pm4::Writer w = BeginFrame();
  // The snapshot: the colour target cleared to its colour (copied to scratch), then copied to its
  // destination and cleared to the grey background (depth 1.0).
  w.SetRegister(reg::kEdramMode, 6);
  w.SetRegister(reg::kColorClear, kSnapshotColour);
  w.Registers(reg::kCopyControl, {0x100, Physical(scratch_), (kHeight << 16) | kWidth, 6u << 7});
  w.DrawAuto(kPrimRectangles, 3);
  w.SetRegister(reg::kDepthClear, 0xFFFFFF00);
  w.SetRegister(reg::kColorClear, kGrey);
  w.Registers(reg::kCopyControl, {0x300, Physical(snapshot_), (kHeight << 16) | kWidth, 6u << 7});
  w.DrawAuto(kPrimRectangles, 3);
  w.SetRegister(reg::kEdramMode, 4);

  const uint32_t p = Physical(textures_);
  const auto quad = [&](uint32_t col, uint32_t row, const FetchConstant& f, bool cube = false) {
    w.ImLoad(1, cube ? ps_cube_.address : ps_2d_.address, cube ? ps_cube_.dwords : ps_2d_.dwords);
    w.SetConstant(kConstantFetch, 0, f.w, 6);
    w.SetConstant(kConstantFetch, 2 * kVertexSlot, {quads_[col][row] & ~3u, (21u << 2) | 2});
    w.DrawAuto(kPrimRectangles, 3);
  };
  w.ImLoad(0, vs_.address, vs_.dwords);
  quad(0, 0, Fetch(6, 256, 256, true, p + kTiled8888, 2, 256));
  {
    FetchConstant f = Fetch(6, 256, 256, false, p + kLinear8888, 2, 256);
    f.w[4] = 8u << 6;
    quad(1, 0, f);
  }
  {
    FetchConstant f = Fetch(18, 256, 256, true, p + kDxt1, 1, 256);
    f.w[4] = 8u << 6;
    f.w[5] |= p + kDxt1Mips;
    quad(2, 0, f);
  }
  quad(3, 0, Fetch(2, 32, 32, true, p + kR8, 0, 32));
  quad(4, 0, Fetch(4, 32, 32, true, p + kR565, 1, 32));
  quad(5, 0, Fetch(6, 64, 64, true, p + kSwizzled, 2, 64));
  {
    FetchConstant f = Fetch(6, 64, 64, true, p + kSwizzled, 2, 64);
    f.w[3] = (2 | 1 << 3 | 0 << 6 | 3 << 9) << 1;
    quad(6, 0, f);
  }
  quad(7, 0, Fetch(6, kWidth, kHeight, true, Physical(snapshot_), 2, kWidth));
  {
    FetchConstant f = Fetch(6, 32, 32, true, p + kCube, 2, 32);
    f.w[5] = 3u << 9;
    for (uint32_t col = 0; col < 6; ++col) quad(col, 1, f, true);
  }
  {
    FetchConstant f = Fetch(6, 32, 32, true, p + kTiled8888, 2, 32);
    f.w[0] &= ~3u;
    quad(6, 1, f);
  }
  quad(7, 1, Fetch(15, 16, 16, false, p + kR4444, 1, 32));
  {
    FetchConstant f = Fetch(6, 32, 32, true, p + kTiled8888, 2, 32);
    f.w[5] = 2u << 9;
    quad(0, 2, f);
  }
  quad(1, 2, Fetch(6, 8192, 8192, true, 0x1FF00000, 2, 8192));
  quad(2, 2, Fetch(1, 32, 32, true, p + kTiled8888, 2, 32));
  {
    FetchConstant f = Fetch(18, 256, 256, true, p + kDxt1, 1, 256);
    f.w[4] = 8u << 6;
    f.w[5] |= 0xFFFFF000;
    quad(3, 2, f);
  }
  quad(4, 2, Fetch(6, 64, 64, true, p + kPitchZero, 2, 0));
  quad(5, 2, Fetch(6, 32, 32, true, p + kRewriteA, 2, 32));
  quad(6, 2, Fetch(6, 32, 32, true, p + kRewriteC, 2, 32));
  quad(7, 2, Fetch(6, 32, 32, true, p + kRewriteE, 2, 32));
  quad(0, 3, Fetch(6, 32, 32, true, Physical(low_), 2, 32));
  quad(1, 3, Fetch(6, 32, 32, true, p + kEveryFrame, 2, 32));
  quad(2, 3, Fetch(2, 32, 32, false, p + kFileRead, 0, 32));

  EndFrame(w);
  return true;
}

void Textures::End() {
  const uint32_t textures = Physical(textures_), low = Physical(low_);
  if (!Finish()) return;
  demo::Log(1, "demo: textures: textures at " + std::to_string(textures) + ", low block at " + std::to_string(low));
}

}  // namespace

DEMO_FRAME_SCENE(260, "textures", false, Textures);
