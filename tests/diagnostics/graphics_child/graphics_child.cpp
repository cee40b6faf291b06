// Runs the graphics-state model in a process of its own, for what a process does once: the debug
// setting read at the first failing draw, and the process-wide thread numbering. One mode per run:
//   golden          a small fixed state: its JSON report on standard output, its summary line on
//                   standard error; the draws come from the threads numbered 0, 2 and 35
//   draws:N         N draws whose packets disagree with the call (a wrong index count), each range
//                   longer than the 1600 bytes the packet list shows
//   resolves:N      N resolves whose copy destination is not the texture's base
// Debug output goes where ZQ6_D3D_VERIFY_DEBUG and ZQ6_D3D_REPORT send it; exits 0. A second argument
// "fsize:N" holds every file the run writes to N bytes, as a full disk would (SIGXFSZ ignored: the write
// fails with "File too large").
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "graphics_fixture.h"

namespace {

using namespace zq6test::gfx;
namespace pm4 = zq6gpu::pm4;
using zq6gfx::d3d::PhysicalAddress;

constexpr uint32_t D = 0x40000000, CMD = 0x40100000;
constexpr uint32_t RT = 0x41000400, DECL = 0x41000600, VB = 0x41000000;
constexpr uint32_t TEXTURES = 0x41010000, TEX_DATA = 0x42000000;

void Call(GraphicsState& m, const GuestSpace& g, Api api, std::initializer_list<uint32_t> args, uint32_t result = 0,
          uint32_t before = 0, uint32_t after = 0) {
  m.OnCall(g.base(), MakeCall(api, args, result, before, after));
}

// Runs `f` on a thread of its own and waits for it: each such thread takes the next thread number.
template <typename F>
void OnNewThread(F f) {
  std::thread(f).join();
}

int Golden() {
  GuestSpace g;
  GraphicsState other(false);  // numbers the threads that do not draw here
  GraphicsState m(true);
  VertexBuffer(g, VB, 0x42100000, 0x240);
  Surface(g, RT);
  Declaration(g, DECL);
  // Fifteen textures of thirteen sizes: 64x64 and 128x128 twice, eleven others once.
  const uint32_t sizes[15][2] = {{64, 64},  {128, 128}, {64, 64},  {128, 128}, {32, 32},  {32, 64},  {64, 32}, {256, 256},
                                 {16, 16},  {512, 256}, {1024, 1024}, {8, 8}, {96, 96}, {640, 360}, {1280, 720}};
  for (uint32_t i = 0; i < 15; ++i) {
    const uint32_t at = TEXTURES + 0x100 * i;
    Texture(g, at, TEX_DATA + 0x100000 * i, i % 3 == 0 ? 18 : 6, sizes[i][0], sizes[i][1], i == 4);
    Call(m, g, Api::CreateTexture, {D, sizes[i][0], sizes[i][1]}, at);
  }
  for (uint32_t i = 0; i < 3; ++i) g.Store16(0x41001000 + 12 * i, 0);
  g.Store16(0x41001000 + 36, 0x00FF);
  Call(m, g, Api::CreateVertexDeclaration, {0x41001000}, DECL);
  Call(m, g, Api::CreateVertexBuffer, {D, 0x240}, VB);
  Call(m, g, Api::CreateSurface, {D, 1280, 720}, RT);
  Call(m, g, Api::LockVertexBuffer, {VB, 0, 16, 0});
  Call(m, g, Api::TextureLevelAddress, {TEXTURES, 0});
  Call(m, g, Api::SetRenderTarget, {D, 0, RT});
  g.Store(D + dev::kRenderTargets, RT);
  Call(m, g, Api::SetVertexDeclaration, {D, DECL});
  g.Store(D + dev::kDeclaration, DECL);
  Call(m, g, Api::SetStreamSource, {D, 0, VB, 0, 16});
  g.Store(D + dev::kStreamBuffers, VB);
  g.base()[D + dev::kStreamStrides] = 4;
  g.Store(D + dev::kShadow + 8 * 95, PhysicalAddress(0x42100000 | 3));
  g.Store(D + dev::kShadow + 8 * 95 + 4, 0x240);
  m.OnPipeline(D, Pipeline({95}, 0, 0, 0xABCDEF, 0x123456));
  zq6gfx::d3d::Call state = MakeCall(Api::SetSamplerState, {D, 0, 2});
  state.function = 0x823BF3E0;
  m.OnCall(g.base(), state);
  state.function = 0x823BF2F0;
  m.OnCall(g.base(), state);
  m.OnCall(g.base(), state);

  // Thread 0 draws (this one), 1 does not, 2 draws, 3 to 34 do not, 35 draws. No index buffer is known:
  // the indexed draw is not complete.
  pm4::Writer w(g.base() + CMD, 0x1000);
  w.DrawIndexed(0, 4, 36, PhysicalAddress(0x42200000), false);
  const uint32_t after = CMD + 4 * w.write_pointer() - 4;
  const auto draw = [&] { Call(m, g, Api::DrawIndexedVertices, {D, 4, 0, 0, 36}, 0, CMD - 4, after); };
  draw();
  OnNewThread([&] { Call(other, g, Api::Clear, {D, 0}); });
  OnNewThread([&] { Call(m, g, Api::DrawVertices, {D, 4, 0, 36}, 0, CMD - 4, after); });
  for (int t = 3; t <= 34; ++t) OnNewThread([&] { Call(other, g, Api::Clear, {D, 0}); });
  OnNewThread([&] { Call(m, g, Api::DrawVertices, {D, 5, 0, 7}, 0, CMD - 4, after); });
  Call(m, g, Api::Clear, {D, 1, 0, 0x7});  // (device, rect count, rects, flags, ...)
  Call(m, g, Api::Clear, {D, 2, 0, 0x30});
  Call(m, g, Api::Resolve, {D, 0x10, 0, TEXTURES + 0x100, 0, 0});
  Call(m, g, Api::Swap, {D, TEXTURES});
  Call(m, g, Api::Swap, {D, RT});

  m.WriteJson(stdout, 12.345);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", m.SummaryLine(12.345).c_str());
  return 0;
}

// Draws whose one draw packet says 35 indices for a call of 36, followed by 2000 bytes of packets.
int Draws(uint32_t n) {
  GuestSpace g;
  GraphicsState m(true);
  pm4::Writer w(g.base() + CMD, 0x10000);
  w.Packet3(0x22, {0, 4 | 35 << 16, 0, 36});
  for (int i = 0; i < 250; ++i) w.SetRegister(0x2000 + i, i);
  const uint32_t after = CMD + 4 * w.write_pointer() - 4;
  for (uint32_t i = 0; i < n; ++i) Call(m, g, Api::DrawIndexedVertices, {D, 4, 0, 0, 36}, 0, CMD - 4, after);
  std::printf("mismatches %lu\n", static_cast<unsigned long>(m.VerifyMismatches()));
  return 0;
}

int Resolves(uint32_t n) {
  GuestSpace g;
  GraphicsState m(true);
  Texture(g, TEXTURES, TEX_DATA, 6, 64, 64);
  g.Store(0x41002000, 1);
  g.Store(0x41002004, 2);
  g.Store(0x41002008, 3);
  g.Store(0x4100200C, 4);
  pm4::Writer w(g.base() + CMD, 0x1000);
  w.Registers(0x2318, {0, PhysicalAddress(TEX_DATA) + 0x100});
  const uint32_t after = CMD + 4 * w.write_pointer() - 4;
  for (uint32_t i = 0; i < n; ++i) {
    Call(m, g, Api::Resolve, {D, 3, i % 2 ? 0x41002000u : 0u, TEXTURES, 0x00050006, 0, 7, 8}, 0, CMD - 4, after);
  }
  std::printf("mismatches %lu\n", static_cast<unsigned long>(m.VerifyMismatches()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (const std::string limit = argc > 2 ? argv[2] : ""; limit.rfind("fsize:", 0) == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t bytes = std::stoull(limit.substr(6));
    const rlimit room{bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &room) != 0) return 3;
  }
  if (mode == "golden") return Golden();
  if (mode.rfind("draws:", 0) == 0) return Draws(static_cast<uint32_t>(std::stoul(mode.substr(6))));
  if (mode.rfind("resolves:", 0) == 0) return Resolves(static_cast<uint32_t>(std::stoul(mode.substr(9))));
  std::fprintf(stderr, "usage: graphics_child golden | draws:N | resolves:N [fsize:N]\n");
  return 2;
}
