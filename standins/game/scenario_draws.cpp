// Draws (ZQ6_DEMO_SCENE=draws; not in the default run): the draw path's cases, each in a cell of its own.
//
// The scene begins as a game does, with a loading screen: frames of clears and resolves without a draw
// (60 of them, about a second, when more than 90 frames are played; else a third of the frames;
// ZQ6_DEMO_DRAWS_LOADING=<frames> says how many). Then
// every frame clears the colour target to grey (64, 64, 64) and the depth to 1.0 through a resolve's
// clears, draws its cells, resolves the colour into the front buffer and swaps. The screen is 8 x 5 cells
// of 160 x 144 pixels; a cell's drawing is inset by 16 pixels. Cell (column, row) and what it shows:
//   (0,0) red: a triangle list over 16-bit big-endian indices     (1,0) green: 32-bit indices
//   (2,0) blue: an index offset with a smallest index of 5        (3,0) yellow: a strip with a restart
//   (4,0) cyan: a fan with a restart (0x2205 bit 21, index 0xFFFF)
//   (5,0) white: a line list along the cell's middle row          (6,0) orange: a line strip, the same row
//   (7,0) and (0,1) magenta: one rectangle list of 6 indices (two rectangles, the fourth corners made)
//   (1,1) lime: a quad list of 7 indices                          (2,1) azure: VTE on, clip-space positions
//   (3,1) red at alpha 128 blended over the grey: (160, 32, 32)   (4,1), (5,1) green: the nearer of two quads,
//                                                                  drawn last and first (depth test "less")
//   (6,1) white with only red and green written: (255, 255, 64)   (7,1) blue in the left half only (stencil)
//   (0,2) yellow in one half: the same quad wound both ways, back faces culled
//   (1,2) red in the right half: alpha test "greater" than 128 drops alpha 128 (left), draws 129 (right)
//   (2,2), (3,2) red: half-float positions swapped 8-in-16 and 16-in-32
//   (4,2) green: two fetches of one slot, the second with stride 0
//   (5,2) blue: a position and a texture-coordinate-7 fetch at location 15 (the second dropped)
//   (6,2) yellow: a colour fetched as constants (one, one, zero, one)
//   (7,2) yellow: a two-component colour whose microcode reads w (read as one) where its declaration
//         reads y: the microcode is changed after the shader was created
//   (0,3) magenta: 32-bit integer colours read as floats           (1,3) magenta: a texture coordinate and
//                                                                   a packed 10:11:11 normal
//   (2,3) cyan: a colour stream the shader reads itself (a dependent stream)
//   (3,3) a rectangle with colours A (10,10,10), B (250,10,10), C (10,250,10): its made corner D
//         (bottom right) is (250, 250, 10)
//   (4,3) spring green (0, 255, 128): two draws with the same vertex constants
//   (2,4) .. (7,4) grey: the deliberate skips, once each per frame: colour mask 0 without depth or stencil
//         (noop); a point list and a rectangle list with an index buffer (prim); all-restart indices and an
//         index buffer beyond 512 MiB (idx); a vertex stream beyond 512 MiB (ring); microcode loaded from
//         an address no shader was registered at (vs); a shader the pack lacks (mod).
// Each frame after the loading screen issues kDrawsIssued draws.
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "demo_frames.h"
#include "demo_gpu.h"
#include "demo_shaders.h"
#include "gpu/pm4_writer.h"
#include "zq6_lists.h"

namespace {

namespace pm4 = zq6gpu::pm4;

constexpr uint32_t kDrawsIssued = 34;
constexpr uint32_t kFrameBudget = 6144;  // dwords a frame may take, its swap's room included
constexpr uint32_t kWidth = demo::gpu::kDisplayWidth, kHeight = demo::gpu::kDisplayHeight;
constexpr uint32_t kDataBytes = 0x40000;
constexpr uint32_t kCellWidth = 160, kCellHeight = 144;
constexpr uint32_t kGrey = 0xFF404040;
constexpr uint32_t kConstantFetch = 1;

namespace reg = zq6gpu::reg;

constexpr uint32_t kPrimPoints = 1, kPrimLines = 2, kPrimLineStrip = 3, kPrimTriangles = 4, kPrimFan = 5,
                   kPrimStrip = 6, kPrimRectangles = 8, kPrimQuads = 13;
constexpr uint32_t kEndian8In16 = 1, kEndian8In32 = 2, kEndian16In32 = 3;

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint32_t Colour(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
  return a << 24 | b << 16 | g << 8 | r;
}
uint16_t Half(float f) {
  // Whole pixel coordinates below 2048 and 0 or 1: exact in half precision.
  const uint32_t b = Bits(f);
  const uint32_t e = (b >> 23) & 0xFF;
  if (e <= 112) return uint16_t((b >> 16) & 0x8000);
  return uint16_t(((b >> 16) & 0x8000) | ((e - 112) << 10) | ((b >> 13) & 0x3FF));
}

using Point = std::array<float, 3>;

std::array<Point, 4> Corners(uint32_t col, uint32_t row, float z = 0) {
  const float x0 = float(col * kCellWidth + 16), y0 = float(row * kCellHeight + 16);
  const float x1 = float((col + 1) * kCellWidth - 16), y1 = float((row + 1) * kCellHeight - 16);
  return {{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}};
}

class Draws : public demo::gpu::RingScene {
 public:
  explicit Draws(demo::Guest& guest) : RingScene(guest, "draws", kFrameBudget) {}

  bool Begin() override;
  bool Draw(uint32_t frame) override;
  void End() override;

 private:
  struct Shader {
    uint32_t address = 0;  // physical microcode
    uint32_t dwords = 0;
    uint32_t guest = 0;    // the same microcode's guest address
  };

  static uint32_t Physical(uint32_t a) { return demo::gpu::PhysicalAddress(a); }
  // Room in the data block (guest address), 16-byte aligned.
  uint32_t Data(uint32_t bytes) {
    const uint32_t at = data() + used_;
    used_ = (used_ + bytes + 15) & ~15u;
    guest_.Check(used_ <= kDataBytes, "draws: the scene's data fits its block");
    return at;
  }
  // Bytes in host order (as the GPU reads them after its swap), stored so that `endian` swaps them back.
  uint32_t Raw(std::vector<uint8_t> bytes, uint32_t endian);
  // The position-and-colour layout (x, y, z floats and an RGBA8 word, big-endian): its physical address.
  uint32_t Vertices(const std::vector<Point>& points, const std::vector<uint32_t>& colours);
  uint32_t Vertices(const std::vector<Point>& points, uint32_t colour) {
    return Vertices(points, std::vector<uint32_t>(points.size(), colour));
  }
  uint32_t Indices16(const std::vector<uint16_t>& indices);
  uint32_t Indices32(const std::vector<uint32_t>& indices);
  bool MakeShaders();
  void WriteData();

  // Packet helpers over the frame's writer.
  void Use(pm4::Writer& w, const char* vs, const char* ps = "demo_ps");
  void Stream(pm4::Writer& w, uint32_t slot, uint32_t physical, uint32_t dwords, uint32_t endian = kEndian8In32) {
    w.SetConstant(kConstantFetch, 2 * slot, {physical & ~3u, (dwords << 2) | endian});
  }
  void Indexed(pm4::Writer& w, uint32_t prim, uint32_t count, uint32_t indices, bool is32, uint32_t endian) {
    w.DrawIndexed(0, prim, count, indices, is32, endian);
  }
  void Clears(pm4::Writer& w);
  void Cells(pm4::Writer& w);

  uint32_t scratch_front_ = 0;
  uint32_t used_ = kSceneData;
  uint32_t loading_frames_ = 0;
  std::map<std::string, Shader> shaders_;
  Shader unregistered_;
  // The physical addresses of the cells' data.
  std::map<std::string, uint32_t> at_;
};

uint32_t Draws::Raw(std::vector<uint8_t> bytes, uint32_t endian) {
  for (size_t i = 0; i + 1 < bytes.size() && endian == kEndian8In16; i += 2) std::swap(bytes[i], bytes[i + 1]);
  for (size_t i = 0; i + 3 < bytes.size() && endian == kEndian8In32; i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
  for (size_t i = 0; i + 3 < bytes.size() && endian == kEndian16In32; i += 4) {
    std::swap(bytes[i], bytes[i + 2]);
    std::swap(bytes[i + 1], bytes[i + 3]);
  }
  const uint32_t at = Data(uint32_t(bytes.size()));
  std::memcpy(guest_.base() + at, bytes.data(), bytes.size());
  return Physical(at);
}

uint32_t Draws::Vertices(const std::vector<Point>& points, const std::vector<uint32_t>& colours) {
  const uint32_t at = Data(16 * uint32_t(points.size()));
  for (size_t v = 0; v < points.size(); ++v) {
    for (int i = 0; i < 3; ++i) guest_.Store32(at + 16 * uint32_t(v) + 4 * i, Bits(points[v][i]));
    guest_.Store32(at + 16 * uint32_t(v) + 12, colours[v]);
  }
  return Physical(at);
}

uint32_t Draws::Indices16(const std::vector<uint16_t>& indices) {
  const uint32_t at = Data(2 * uint32_t(indices.size()));
  for (size_t i = 0; i < indices.size(); ++i) demo::Store16(guest_.base(), at + 2 * uint32_t(i), indices[i]);
  return Physical(at);
}

uint32_t Draws::Indices32(const std::vector<uint32_t>& indices) {
  const uint32_t at = Data(4 * uint32_t(indices.size()));
  for (size_t i = 0; i < indices.size(); ++i) guest_.Store32(at + 4 * uint32_t(i), indices[i]);
  return Physical(at);
}

// Every container is created through the game's D3D functions, as the game creates its shaders; IM_LOAD
// later names the physical address of each one's microcode.
bool Draws::MakeShaders() {
  uint8_t* base = guest_.base();
  const auto make = [&](const demo::shaders::Container& c) {
    const demo::gpu::CreatedShader s = MakeShader(c);
    shaders_[c.name] = {s.address, s.dwords, s.microcode};
    return s.object != 0;
  };
  for (const auto& c : demo::shaders::kContainers) {
    if (!make(c)) return false;
  }
  for (const auto& c : demo::shaders::kUnpackedContainers) {
    if (!make(c)) return false;
  }
  // The two-component shader's microcode, changed after its creation: its colour fetch (instruction 2)
  // reads w, x, z, w where the declaration reads x, y, z, w.
  const Shader& two = shaders_.at("draws_vs_two_components");
  const uint32_t word = two.guest + 4 * 7;
  uint32_t w1 = guest_.Load32(word);
  w1 = (w1 & ~0xFFFu) | (3u | 0u << 3 | 2u << 6 | 3u << 9);
  guest_.Store32(word, w1);
  // A copy of a vertex shader's microcode where no shader was registered.
  const Shader& plain = shaders_.at("demo_vs");
  const uint32_t copy = Data(4 * plain.dwords);
  std::memcpy(base + copy, base + plain.guest, 4 * plain.dwords);
  unregistered_ = {Physical(copy), plain.dwords, copy};
  return true;
}

void Draws::WriteData() {
  const uint32_t red = Colour(255, 0, 0), green = Colour(0, 255, 0), blue = Colour(0, 0, 255);
  const auto quad = [](std::array<Point, 4> c) { return std::vector<Point>(c.begin(), c.end()); };
  at_["quad16"] = Indices16({0, 1, 2, 0, 2, 3});
  at_["quad32"] = Indices32({0, 1, 2, 0, 2, 3});
  at_["red"] = Vertices(quad(Corners(0, 0)), red);
  at_["green"] = Vertices(quad(Corners(1, 0)), green);
  {
    std::vector<Point> v(7, {0, 0, 0});
    for (const Point& p : Corners(2, 0)) v.push_back(p);
    at_["offset"] = Vertices(v, blue);
    at_["offset_indices"] = Indices16({5, 6, 7, 5, 7, 8});
  }
  {
    auto c = Corners(3, 0);
    at_["strip"] = Vertices({c[0], c[1], c[3], c[2]}, Colour(255, 255, 0));
    at_["strip_indices"] = Indices16({0, 1, 2, 0xFFFF, 1, 2, 3});
    at_["fan"] = Vertices(quad(Corners(4, 0)), Colour(0, 255, 255));
    at_["fan_indices"] = Indices16({0, 1, 2, 0xFFFF, 0, 2, 3});
  }
  {
    const float y = kCellHeight / 2 + 0.5f;
    at_["lines"] = Vertices({{5 * kCellWidth + 8.0f, y, 0}, {6 * kCellWidth - 8.0f, y, 0}}, Colour(255, 255, 255));
    at_["line_strip"] = Vertices(
        {{6 * kCellWidth + 8.0f, y, 0}, {6 * kCellWidth + 80.5f, y, 0}, {7 * kCellWidth - 8.0f, y, 0}},
        Colour(255, 128, 0));
  }
  {
    auto a = Corners(7, 0), b = Corners(0, 1);
    at_["rectangles"] = Vertices({a[0], a[1], a[3], b[0], b[1], b[3]}, Colour(255, 0, 255));
  }
  at_["quads"] = Vertices(quad(Corners(1, 1)), Colour(128, 255, 0));
  {
    auto c = Corners(2, 1);
    for (auto& p : c) p = {p[0] / 640 - 1, 1 - p[1] / 360, 0};  // clip space, y up
    at_["vte"] = Vertices(quad(c), Colour(0, 128, 255));
  }
  at_["blend"] = Vertices(quad(Corners(3, 1)), Colour(255, 0, 0, 128));
  at_["far4"] = Vertices(quad(Corners(4, 1, 0.8f)), red);
  at_["near4"] = Vertices(quad(Corners(4, 1, 0.2f)), green);
  at_["near5"] = Vertices(quad(Corners(5, 1, 0.2f)), green);
  at_["far5"] = Vertices(quad(Corners(5, 1, 0.8f)), red);
  at_["mask"] = Vertices(quad(Corners(6, 1)), Colour(255, 255, 255));
  {
    auto c = Corners(7, 1);
    c[1][0] = c[2][0] = 7 * kCellWidth + 80.0f;
    at_["stencil_write"] = Vertices(quad(c), Colour(0, 0, 0));
    at_["stencil_test"] = Vertices(quad(Corners(7, 1)), blue);
  }
  const auto halves = [&](uint32_t col, uint32_t row, uint32_t left, uint32_t right, const char* name) {
    auto c = Corners(col, row);
    const float mid = col * kCellWidth + 80.0f;
    at_[std::string(name) + "_left"] = Vertices({c[0], {mid, c[0][1], 0}, {mid, c[3][1], 0}, c[3]}, left);
    at_[std::string(name) + "_right"] = Vertices({{mid, c[0][1], 0}, c[1], c[2], {mid, c[3][1], 0}}, right);
  };
  halves(0, 2, Colour(255, 255, 0), Colour(255, 255, 0), "cull");
  at_["quad16_reversed"] = Indices16({0, 2, 1, 0, 3, 2});
  halves(1, 2, Colour(255, 0, 0, 128), Colour(255, 0, 0, 129), "alpha");
  for (uint32_t endian : {kEndian8In16, kEndian16In32}) {
    std::vector<uint8_t> v;
    for (const Point& p : Corners(endian == kEndian8In16 ? 2 : 3, 2)) {
      for (uint16_t h : {Half(p[0]), Half(p[1])}) v.insert(v.end(), {uint8_t(h), uint8_t(h >> 8)});
      for (int i = 0; i < 4; ++i) v.push_back(uint8_t(red >> (8 * i)));
    }
    at_[endian == kEndian8In16 ? "half16" : "half32"] = Raw(v, endian);
  }
  at_["two_fetches"] = Vertices(quad(Corners(4, 2)), green);
  at_["tc7"] = Vertices(quad(Corners(5, 2)), blue);
  const auto words = [&](const std::array<Point, 4>& corners, std::initializer_list<uint32_t> extra) {
    std::vector<uint8_t> v;
    const auto put = [&](uint32_t x) {
      for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    };
    for (const Point& p : corners) {
      for (int i = 0; i < 3; ++i) put(Bits(p[i]));
      for (uint32_t x : extra) put(x);
    }
    return Raw(v, kEndian8In32);
  };
  at_["constant"] = words(Corners(6, 2), {});
  at_["two_components"] = words(Corners(7, 2), {0x0000FFFF});  // x 1.0, y 0
  at_["integer"] = words(Corners(0, 3), {1, 0, 1, 1});
  at_["normal"] = words(Corners(1, 3), {0x3FF, 0x3C00});  // normal x all ones; coordinate (1, 0)
  at_["dependent"] = words(Corners(2, 3), {});
  {
    std::vector<uint8_t> v;
    for (int k = 0; k < 4; ++k) {
      const uint32_t c = Colour(0, 255, 255);
      for (int i = 0; i < 4; ++i) v.push_back(uint8_t(c >> (8 * i)));
    }
    at_["dependent_colours"] = Raw(v, kEndian8In32);
  }
  {
    auto c = Corners(3, 3);
    at_["gradient"] = Vertices({c[0], c[1], c[3]}, {Colour(10, 10, 10), Colour(250, 10, 10), Colour(10, 250, 10)});
  }
  {
    auto c = Corners(4, 3);
    const float mid = 4 * kCellWidth + 80.0f;
    at_["constants_left"] = Vertices({c[0], {mid, c[0][1], 0}, {mid, c[3][1], 0}, c[3]}, Colour(0, 255, 128));
    at_["constants_right"] = Vertices({{mid, c[0][1], 0}, c[1], c[2], {mid, c[3][1], 0}}, Colour(0, 255, 128));
  }
  at_["skipped"] = Vertices(quad(Corners(3, 4)), red);
  at_["restarts"] = Indices16({0xFFFF, 0xFFFF, 0xFFFF});
  at_["shader_skips"] = Vertices(quad(Corners(6, 4)), red);
}

bool Draws::Begin() {
  if (!OpenRing(kDataBytes)) return false;
  scratch_front_ = Allocate(kWidth * kHeight * 4);
  guest_.Check(scratch_front_ != 0, "draws: physical memory for the scratch image");
  if (!scratch_front_) return false;
  const uint32_t frames = demo::FrameCount();
  loading_frames_ = frames > 90 ? 60 : frames / 3;
  if (const char* v = std::getenv("ZQ6_DEMO_DRAWS_LOADING"); v && *v) loading_frames_ = uint32_t(std::strtoul(v, nullptr, 10));
  const bool shaders = MakeShaders();
  guest_.Check(shaders, "draws: the scene's shaders are created");
  if (!shaders) return false;
  WriteData();
  drawing_ = true;
  return true;
}

void Draws::Use(pm4::Writer& w, const char* vs, const char* ps) {
  w.ImLoad(0, shaders_.at(vs).address, shaders_.at(vs).dwords);
  w.ImLoad(1, shaders_.at(ps).address, shaders_.at(ps).dwords);
}

// The colour target cleared to grey and the depth to 1.0 (stencil 0) by a resolve's clears; its copy
// goes to a scratch image, not the front buffer.
void Draws::Clears(pm4::Writer& w) {
  w.SetRegister(reg::kEdramMode, 6);
  w.Registers(reg::kCopyControl, {0x300, Physical(scratch_front_), (kHeight << 16) | kWidth, 6u << 7});
  w.SetRegister(reg::kDepthClear, 0xFFFFFF00);
  w.SetRegister(reg::kColorClear, kGrey);
  w.DrawAuto(kPrimRectangles, 3);
  w.SetRegister(reg::kEdramMode, 4);
}

void Draws::Cells(pm4::Writer& w) {
  const auto quad = [&](const char* vertices) {
    Stream(w, 0, at_.at(vertices), 16);
    Indexed(w, kPrimTriangles, 6, at_.at("quad16"), false, kEndian8In16);
  };
  Use(w, "demo_vs");
  // Row 0: primitives and indices.
  quad("red");
  Stream(w, 0, at_.at("green"), 16);
  Indexed(w, kPrimTriangles, 6, at_.at("quad32"), true, kEndian8In32);
  Stream(w, 0, at_.at("offset"), 44);
  w.SetRegister(reg::kIndexOffset, 2);
  Indexed(w, kPrimTriangles, 6, at_.at("offset_indices"), false, kEndian8In16);
  w.SetRegister(reg::kIndexOffset, 0);
  w.SetRegister(reg::kPrimitiveSetup, 1u << 21);
  w.SetRegister(reg::kRestartIndex, 0xFFFF);
  Stream(w, 0, at_.at("strip"), 16);
  Indexed(w, kPrimStrip, 7, at_.at("strip_indices"), false, kEndian8In16);
  Stream(w, 0, at_.at("fan"), 16);
  Indexed(w, kPrimFan, 7, at_.at("fan_indices"), false, kEndian8In16);
  w.SetRegister(reg::kPrimitiveSetup, 0);
  Stream(w, 0, at_.at("lines"), 8);
  w.DrawAuto(kPrimLines, 2);
  Stream(w, 0, at_.at("line_strip"), 12);
  w.DrawAuto(kPrimLineStrip, 3);
  Stream(w, 0, at_.at("rectangles"), 24);
  w.DrawAuto(kPrimRectangles, 6);
  // Row 1: state.
  Stream(w, 0, at_.at("quads"), 16);
  w.DrawAuto(kPrimQuads, 7);
  w.SetRegister(reg::kViewportControl, 0x3F);
  w.Registers(reg::kViewportXScale, {Bits(640), Bits(640), Bits(-360), Bits(360), Bits(1), Bits(0)});
  quad("vte");
  w.SetRegister(reg::kViewportControl, 0);
  w.SetRegister(reg::kBlendControl, 0x00010706);  // source alpha, one minus source alpha
  quad("blend");
  w.SetRegister(reg::kBlendControl, 0x00010001);
  w.SetRegister(reg::kDepthControl, 0x16);  // test "less" and write
  for (const char* v : {"far4", "near4", "near5", "far5"}) quad(v);
  w.SetRegister(reg::kDepthControl, 0);
  w.SetRegister(reg::kColorMask, 0x3);
  quad("mask");
  w.SetRegister(reg::kColorMask, 0);
  w.SetRegister(reg::kStencilFront, 0x00FFFF01);
  w.SetRegister(reg::kDepthControl, 0x1 | (7u << 8) | (2u << 14));  // always, replace
  quad("stencil_write");
  w.SetRegister(reg::kColorMask, 0xF);
  w.SetRegister(reg::kDepthControl, 0x1 | (2u << 8));  // equal
  quad("stencil_test");
  w.SetRegister(reg::kDepthControl, 0);
  // Row 2.
  w.SetRegister(reg::kPrimitiveSetup, 0x2);  // cull back faces
  quad("cull_left");
  Stream(w, 0, at_.at("cull_right"), 16);
  Indexed(w, kPrimTriangles, 6, at_.at("quad16_reversed"), false, kEndian8In16);
  w.SetRegister(reg::kPrimitiveSetup, 0);
  Use(w, "demo_vs", "draws_ps_alpha");
  w.SetRegister(reg::kColorControl, 4 | 8);  // alpha test "greater"
  w.SetRegister(reg::kAlphaReference, Bits(128.0f / 255.0f));
  quad("alpha_left");
  quad("alpha_right");
  w.SetRegister(reg::kColorControl, 0);
  Use(w, "draws_vs_half");
  Stream(w, 0, at_.at("half16"), 8, kEndian8In16);
  Indexed(w, kPrimTriangles, 6, at_.at("quad16"), false, kEndian8In16);
  Stream(w, 0, at_.at("half32"), 8, kEndian16In32);
  Indexed(w, kPrimTriangles, 6, at_.at("quad16"), false, kEndian8In16);
  Use(w, "draws_vs_two_fetches");
  quad("two_fetches");
  Use(w, "draws_vs_tc7");
  quad("tc7");
  Use(w, "draws_vs_constant");
  Stream(w, 0, at_.at("constant"), 12);
  Indexed(w, kPrimTriangles, 6, at_.at("quad16"), false, kEndian8In16);
  Use(w, "draws_vs_two_components");
  quad("two_components");
  // Row 3.
  Use(w, "draws_vs_integer");
  Stream(w, 0, at_.at("integer"), 28);
  Indexed(w, kPrimTriangles, 6, at_.at("quad16"), false, kEndian8In16);
  Use(w, "draws_vs_normal");
  Stream(w, 0, at_.at("normal"), 20);
  Indexed(w, kPrimTriangles, 6, at_.at("quad16"), false, kEndian8In16);
  Use(w, "draws_vs_dependent");
  Stream(w, 0, at_.at("dependent"), 12);
  Stream(w, 1, at_.at("dependent_colours"), 4);
  Indexed(w, kPrimTriangles, 6, at_.at("quad16"), false, kEndian8In16);
  Use(w, "demo_vs");
  Stream(w, 0, at_.at("gradient"), 12);
  w.DrawAuto(kPrimRectangles, 3);
  quad("constants_left");
  quad("constants_right");
  // Row 4: the deliberate skips.
  w.SetRegister(reg::kColorMask, 0);
  quad("skipped");  // noop
  w.SetRegister(reg::kColorMask, 0xF);
  Stream(w, 0, at_.at("skipped"), 16);
  w.DrawAuto(kPrimPoints, 4);                                                     // prim
  Indexed(w, kPrimRectangles, 3, at_.at("quad16"), false, kEndian8In16);          // prim
  w.SetRegister(reg::kPrimitiveSetup, 1u << 21);
  Indexed(w, kPrimStrip, 3, at_.at("restarts"), false, kEndian8In16);             // idx
  w.SetRegister(reg::kPrimitiveSetup, 0);
  Indexed(w, kPrimTriangles, 6, 0x1FFFFFFC, false, kEndian8In16);                 // idx
  Stream(w, 0, 0x1FFFFFF0, 16);
  w.DrawAuto(kPrimTriangles, 6);                                                  // ring
  w.ImLoad(0, unregistered_.address, unregistered_.dwords);
  quad("shader_skips");                                                           // vs
  Use(w, "draws_vs_not_packed");
  quad("shader_skips");                                                           // mod
  Use(w, "demo_vs");
}

bool Draws::Draw(uint32_t frame) {
  if (!drawing_ || !WaitForFrameRoom()) return false;
  pm4::Writer w = BeginFrame();
  Clears(w);
  if (frame == loading_frames_) demo::Log(1, "demo: draws: the cells are drawn from this frame on");
  if (frame >= loading_frames_) Cells(w);
  EndFrame(w);
  return true;
}

void Draws::End() {
  // Everything written is read before the blocks go; a ring that does not move within a while is kept.
  if (!Finish()) return;
  demo::Log(1, "demo: draws: " + std::to_string(kDrawsIssued) + " draws a frame after " +
                   std::to_string(loading_frames_) + " loading frames");
}

}  // namespace

DEMO_FRAME_SCENE(250, "draws", false, Draws);
