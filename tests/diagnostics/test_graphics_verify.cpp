// Verification of draws and resolves against the guest device, its fetch-constant shadow and the PM4
// packets each call wrote (streams built with the PM4 writer).
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "graphics_fixture.h"

namespace zq6test::gfx {
namespace {

namespace pm4 = zq6gpu::pm4;
using zq6gfx::d3d::kCheckNames;
using zq6gfx::d3d::PhysicalAddress;

// D is the device block; CMD is where the scene writes each call's PM4 packets, one after another.
constexpr uint32_t D = 0x40000000, CMD = 0x40100000;
// RECT holds a resolve's rectangle; the mismatch-text test writes its words.
constexpr uint32_t VB = 0x41000000, IB = 0x41000100, TEX = 0x41000200, TEX2 = 0x41000300, RECT = 0x41000800;
constexpr uint32_t VB_DATA = 0x42000000, IB_DATA = 0x42010000, TEX_DATA = 0x42100000, TEX2_DATA = 0x42200000;

// Report path of one check's counter; n must be below kCheckCount, the size of kCheckNames.
std::string Check(int n, const char* what) { return std::string("verify/by_check/") + kCheckNames[n] + "/" + what; }

struct Scene {
  GuestSpace g;
  // Built with true, unlike the state tests' false; these cases read the verify/ counts.
  GraphicsState model{true};
  uint32_t cursor = CMD;  // where the next call's packets go

  // Only buffers and textures get headers; the render targets, surfaces and declarations used here
  // are bare addresses.
  Scene() {
    VertexBuffer(g, VB, VB_DATA, 0x100);
    IndexBuffer(g, IB, IB_DATA, 0x48);
    Texture(g, TEX, TEX_DATA, 6, 64, 64);
    Texture(g, TEX2, TEX2_DATA, 18, 128, 32);
  }
  void C(const Call& call) { model.OnCall(g.base(), call); }
  void C(Api api, std::initializer_list<uint32_t> args, uint32_t result = 0) { C(MakeCall(api, args, result)); }
  // The packets `write` puts at the cursor, as the command range of a call (before, after).
  std::pair<uint32_t, uint32_t> Packets(const std::function<void(pm4::Writer&)>& write) {
    pm4::Writer w(g.base() + cursor, 0x100000);
    write(w);
    // The range is the word before the first packet up to the last word written: a 3-word packet
    // at CMD gives (CMD − 4, CMD + 8).
    const uint32_t before = cursor - 4;
    // Advancing the cursor keeps each call's packets apart, so a walk never meets an earlier
    // call's packets.
    cursor += 4 * w.write_pointer();
    return {before, cursor - 4};
  }
  void Call(Api api, std::initializer_list<uint32_t> args, const std::function<void(pm4::Writer&)>& write) {
    const auto [before, after] = Packets(write);
    C(MakeCall(api, args, 0, before, after));
  }
  // An index buffer bound on the model and in the device block.
  void BindIndices() {
    C(Api::SetIndices, {D, IB});
    g.Store(D + dev::kIndexBuffer, IB);
  }
  // Binds in the model and the device, then copies the header's six fetch words from +0x1C into
  // the sampler's 24-byte shadow, words 1 and 5 turned into physical addresses.
  void BindTexture(uint32_t sampler, uint32_t texture) {
    C(Api::SetTexture, {D, sampler, texture});
    g.Store(D + dev::kTextures + 4 * sampler, texture);
    for (uint32_t i = 0; i < 6; ++i) {
      uint32_t w = g.Load(texture + 0x1C + 4 * i);
      if (i == 1 || i == 5) w = PhysicalAddress(w);
      g.Store(D + dev::kShadow + 24 * sampler + 4 * i, w);
    }
  }
  // Mirrors a stream bind into the device: buffer, stride as a byte in 4-byte units (16 gives 4),
  // and the two-word vertex fetch constant of slot 95 − stream, first the physical data address
  // plus offset, then the header word at +0x1C less the offset.
  void BindStream(uint32_t stream, uint32_t buffer, uint32_t offset, uint32_t stride) {
    C(Api::SetStreamSource, {D, stream, buffer, offset, stride});
    g.Store(D + dev::kStreamBuffers + 4 * stream, buffer);
    g.base()[D + dev::kStreamStrides + stream] = static_cast<uint8_t>(stride / 4);
    const uint32_t slot = 95 - stream;
    g.Store(D + dev::kShadow + 8 * slot, PhysicalAddress(g.Load(buffer + 0x18) + offset));
    g.Store(D + dev::kShadow + 8 * slot + 4, g.Load(buffer + 0x1C) - offset);
  }
};

// Draw packet 0x22: a zero word, then primitive, source at bit 6 and count at bit 16; the default
// source 2 carries no index DMA words.
void Draw(pm4::Writer& w, uint32_t primitive, uint32_t count, uint32_t source = 2) {
  w.Packet3(0x22, {0, primitive | source << 6 | count << 16});
}
// Indexed form: source 0 and two more words, the index DMA base and size, which checks 16 and 17
// depend on.
void IndexedDraw(pm4::Writer& w, uint32_t primitive, uint32_t count, uint32_t dma_base, uint32_t dma_size) {
  w.Packet3(0x22, {0, primitive | count << 16, dma_base, dma_size});
}
// NOP packets up to `bytes` bytes in all (a multiple of 4, at least 8).
void Fill(pm4::Writer& w, uint32_t bytes) {
  while (bytes > 0) {
    // A NOP of payload p takes 8 + 4p bytes, p capped at 0x3FFF. For 0x8000 − 12 = 32756 bytes one
    // NOP of 8187 words fills it all.
    const uint32_t payload = std::min<uint32_t>((bytes - 8) / 4, 0x3FFF);
    w.Nop(payload);
    bytes -= 8 + 4 * payload;
    // A remainder of 4 bytes is too short for another NOP.
    if (bytes > 0 && bytes < 8) ADD_FAILURE() << "Fill cannot make " << bytes << " bytes";
  }
}

struct Case {
  const char* name;
  std::function<void(Scene&)> run;
  std::vector<std::pair<std::string, uint64_t>> expect;
};

const std::vector<Case> kCases = {
    {"a range of 0x8000 bytes is walked",
     [](Scene& s) {
       // Draw (12 bytes) plus fill makes exactly 0x8000 bytes, the longest range still walked;
       // checks 13 to 15 run, 16 and 17 do not for this non-indexed draw.
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) {
         Draw(w, 4, 3);
         Fill(w, 0x8000 - 12);
       });
     },
     {{"verify/pm4_draws_parsed", 1}, {"verify/pm4_draws_skipped_segment_switch", 0}, {Check(18, "checks"), 1},
      {"verify/mismatches", 0}, {Check(13, "checks"), 1}, {Check(14, "checks"), 1}, {Check(15, "checks"), 1},
      {Check(16, "checks"), 0}, {Check(17, "checks"), 0}}},

    {"a range of 0x8001 bytes is a segment switch",
     [](Scene& s) { s.C(MakeCall(Api::DrawVertices, {D, 4, 0, 3}, 0, CMD - 4, CMD - 4 + 0x8001)); },
     {{"verify/pm4_draws_parsed", 0}, {"verify/pm4_draws_skipped_segment_switch", 1}, {Check(18, "checks"), 0},
      {"verify/draws_checked", 1}}},

    {"a jump packet after the draw packet is a segment switch",
     [](Scene& s) {
       // The jump packet after the draw makes the whole range a segment switch; even the draw
       // packet before it goes uncounted.
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) {
         Draw(w, 4, 3);
         w.Packet3(0x3F, {0x00200000, 16});
       });
     },
     {{"verify/pm4_draws_parsed", 0}, {"verify/pm4_draws_skipped_segment_switch", 1}, {Check(18, "checks"), 0},
      {"verify/pm4_draw_packets", 0}}},

    {"a range without a draw packet fails only check 18",
     [](Scene& s) {
       // No draw packet at all: check 18 fails once and the packet checks 13 to 17 never run.
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { w.SetRegister(0x2000, 1).Filler(); });
     },
     {{"verify/mismatches", 1}, {Check(18, "checks"), 1}, {Check(18, "mismatches"), 1},
      {Check(13, "checks"), 0}, {Check(14, "checks"), 0}, {Check(15, "checks"), 0}, {Check(16, "checks"), 0},
      {Check(17, "checks"), 0}, {"verify/pm4_fetch_registers_compared", 0}}},

    {"a draw split into two packets is compared on the sum of their counts",
     [](Scene& s) {
       s.BindIndices();
       // Start index 10 and 36 indices split 20 + 16; the DMA bases fit 2 bytes per index: 10
       // indices in gives +20, 20 more give +60.
       s.Call(Api::DrawIndexedVertices, {D, 4, 0, 10, 36}, [](pm4::Writer& w) {
         IndexedDraw(w, 4, 20, PhysicalAddress(IB_DATA + 20), 20);
         // A register write between the packets does not end the draw; both packets' counts are
         // summed.
         w.RegisterPair(0x2000, 1, 0x2001, 2);
         IndexedDraw(w, 4, 16, PhysicalAddress(IB_DATA + 60), 16);
       });
     },
     {{"verify/mismatches", 0}, {"verify/pm4_draw_packets", 2}, {Check(14, "checks"), 1},
      {Check(16, "checks"), 1}, {Check(17, "checks"), 1}, {Check(15, "checks"), 1}}},

    {"one draw packet whose count is wrong",
     [](Scene& s) {
       s.BindIndices();
       // 35 against 36 fails only check 14; the DMA size of 36 keeps check 17 passing.
       s.Call(Api::DrawIndexedVertices, {D, 4, 0, 0, 36},
              [](pm4::Writer& w) { IndexedDraw(w, 4, 35, PhysicalAddress(IB_DATA), 36); });
     },
     {{"verify/mismatches", 1}, {Check(14, "mismatches"), 1}, {Check(17, "mismatches"), 0}}},

    {"a draw packet with fewer than 3 counts has no index DMA",
     [](Scene& s) {
       s.BindIndices();
       // Source 0 and only two words: the count is right, but the missing index DMA fails checks
       // 16 and 17.
       s.Call(Api::DrawIndexedVertices, {D, 4, 0, 0, 36}, [](pm4::Writer& w) { Draw(w, 4, 36, 0); });
     },
     {{"verify/mismatches", 2}, {Check(16, "mismatches"), 1}, {Check(17, "mismatches"), 1},
      {Check(14, "mismatches"), 0}}},

    {"a packet reaching past the range ends the walk",
     [](Scene& s) {
       const auto [before, after] = s.Packets([](pm4::Writer& w) {
         w.SetRegister(0x4800, 0);
         Draw(w, 4, 3);
       });
       // The range ends 4 bytes short of the draw's last word, so the walk stops there: no draw
       // packet and check 18 fails, yet the register write before it is still compared under check
       // 19.
       s.C(MakeCall(Api::DrawVertices, {D, 4, 0, 3}, 0, before, after - 4));
     },
     {{Check(19, "checks"), 1}, {Check(18, "mismatches"), 1}, {"verify/pm4_draw_packets", 0}}},

    {"one-register mode compares every value with that register's shadow",
     [](Scene& s) {
       s.g.Store(D + dev::kShadow, 0x1234);
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) {
         // One-register mode: all three values go to 0x4800 and each is compared with shadow word
         // 0.
         w.Registers(0x4800, {0x1234, 0x1234, 0x1234}, true);
         Draw(w, 4, 3);
       });
     },
     {{"verify/pm4_fetch_registers_compared", 3}, {Check(19, "checks"), 3}, {"verify/mismatches", 0}}},

    {"registers around the fetch constants are not compared",
     [](Scene& s) {
       // Shadow word 0xBF is register 0x48BF, the last fetch constant.
       s.g.Store(D + dev::kShadow + 4 * 0xBF, 7);
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) {
         // 0x47FF and 0x48C0 fall outside 0x4800..0x48BF and are skipped; 0x4800 (0 against an
         // unset shadow) and 0x48BF (7) are the two compared.
         w.Registers(0x47FF, {9, 0});
         w.Registers(0x48BF, {7, 9});
         Draw(w, 4, 3);
       });
     },
     {{"verify/pm4_fetch_registers_compared", 2}, {"verify/mismatches", 0}}},

    {"the inline draws get device and shadow checks but no packet check",
     [](Scene& s) {
       // Stream 1 at offset 16 fills slot 94.
       s.BindStream(1, VB, 16, 16);
       s.model.OnPipeline(D, Pipeline({94, 95}, 0, 0));
       // Inline draws skip the packet walk but still run the device and shadow checks: per draw
       // one check 0, 16 of check 4 and 26 of check 6, so 32 and 52 for the two.
       s.Call(Api::DrawIndexedVerticesUP, {D, 4, 3, 0x41002000, 0x41003000, 16}, [](pm4::Writer& w) { Draw(w, 4, 9); });
       s.Call(Api::BeginVertices, {D, 5, 4, 16}, [](pm4::Writer& w) { Draw(w, 5, 9); });
     },
     {{"verify/pm4_draws_skipped_inline_or_empty", 2}, {"verify/draws_checked", 2}, {Check(0, "checks"), 2},
      {Check(4, "checks"), 32}, {Check(5, "checks"), 2}, {Check(6, "checks"), 52}, {Check(11, "checks"), 2},
      {Check(12, "checks"), 2}, {Check(18, "checks"), 0}, {"verify/mismatches", 0}}},

    {"a stream without a buffer gets check 4 but not check 5",
     [](Scene& s) {
       s.BindStream(0, VB, 0, 16);
       // Stream 1 is nulled in the model only; check 4 still covers all 16 streams, but check 5
       // runs only for stream 0, which has a buffer.
       s.C(Api::SetStreamSource, {D, 1, 0, 0, 12});
       s.model.OnPipeline(D, Pipeline({94, 95}, 0, 0));
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { Draw(w, 4, 3); });
     },
     {{Check(4, "checks"), 16}, {Check(5, "checks"), 1}, {Check(11, "checks"), 1}, {Check(12, "checks"), 1},
      {"verify/mismatches", 0}}},

    {"a stale stride and a moved stream buffer",
     [](Scene& s) {
       s.BindStream(0, VB, 0, 16);
       // Stride byte 5 where 16 / 4 = 4 belongs, and the shadow's address word 4 bytes ahead of
       // the buffer: together these fail checks 5 and 11, while check 12 passes.
       s.g.base()[D + dev::kStreamStrides] = 5;
       s.g.Store(D + dev::kShadow + 8 * 95, PhysicalAddress(VB_DATA + 4));
       s.model.OnPipeline(D, Pipeline({95}, 0, 0));
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { Draw(w, 4, 3); });
     },
     {{Check(5, "mismatches"), 1}, {Check(11, "mismatches"), 1}, {Check(12, "mismatches"), 0},
      {"verify/mismatches", 2}}},

    {"a sampler without an entry gets check 6 only",
     [](Scene& s) {
       s.BindTexture(0, TEX);
       // Sampler 1 points at an address with no entry: check 6 covers all 26 samplers, checks 7 to
       // 10 run only for sampler 0, the one with an entry.
       s.C(Api::SetTexture, {D, 1, 0x41007000});
       s.g.Store(D + dev::kTextures + 4, 0x41007000);
       s.model.OnPipeline(D, Pipeline({}, 0, 3));
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { Draw(w, 4, 3); });
     },
     {{Check(6, "checks"), 26}, {Check(7, "checks"), 1}, {Check(8, "checks"), 1}, {Check(9, "checks"), 1},
      {Check(10, "checks"), 1}, {"verify/mismatches", 0}}},

    {"a texture shadow left from the texture bound before",
     [](Scene& s) {
       // TEX2's fetch words go into the shadow; rebinding to TEX updates the model and device but
       // not the shadow, so checks 7 to 9 fail on the stale words while 10 passes.
       s.BindTexture(0, TEX2);
       s.C(Api::SetTexture, {D, 0, TEX});
       s.g.Store(D + dev::kTextures, TEX);
       s.model.OnPipeline(D, Pipeline({}, 0, 1));
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { Draw(w, 4, 3); });
     },
     {{Check(7, "mismatches"), 1}, {Check(8, "mismatches"), 1}, {Check(9, "mismatches"), 1},
      {Check(10, "mismatches"), 0}, {Check(6, "mismatches"), 0}, {"verify/mismatches", 3}}},

    {"the device's own fields against the model",
     [](Scene& s) {
       // The model gets a declaration, render target 2 and a depth-stencil, the device only render
       // target 2: check 2 runs for each of 4 render targets and passes, and the fields left 0
       // fail checks 0 and 3.
       s.C(Api::SetVertexDeclaration, {D, 0x41000600});
       s.C(Api::SetRenderTarget, {D, 2, 0x41000400});
       s.C(Api::SetDepthStencilSurface, {D, 0x41000500});
       s.g.Store(D + dev::kRenderTargets + 8, 0x41000400);
       s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { Draw(w, 4, 3); });
     },
     {{Check(0, "mismatches"), 1}, {Check(2, "checks"), 4}, {Check(2, "mismatches"), 0},
      {Check(3, "mismatches"), 1}, {Check(1, "mismatches"), 0}, {"verify/mismatches", 2}}},

    {"a resolve into level 1 inside the mip chain passes",
     [](Scene& s) {
       // 64 × 64 at 32 bits is 0x4000 bytes, so level 1 starts at TEX_DATA + 0x4000; the last
       // argument names the level.
       s.Call(Api::Resolve, {D, 0, RECT, TEX, 0, 1},
              [](pm4::Writer& w) { w.Registers(0x2318, {0, PhysicalAddress(TEX_DATA) + 0x4000}); });
     },
     {{Check(20, "checks"), 1}, {Check(20, "mismatches"), 0}, {"verify/resolves_to_a_mip_level_above_0", 1},
      {"verify/resolve_destination_exactly_the_texture_base", 0}, {"verify/resolves_checked", 1}}},

    {"the same destination at level 0 fails",
     [](Scene& s) {
       // At level 0 only the texture base itself would pass.
       s.Call(Api::Resolve, {D, 0, RECT, TEX, 0, 0},
              [](pm4::Writer& w) { w.Registers(0x2318, {0, PhysicalAddress(TEX_DATA) + 0x4000}); });
     },
     {{Check(20, "checks"), 1}, {Check(20, "mismatches"), 1}, {"verify/resolves_to_a_mip_level_above_0", 0}}},

    {"a destination past the chain fails at level 1",
     [](Scene& s) {
       // 64 x 64 x 32 bits: 16384 bytes, the chain 4/3 of it, plus a page.
       s.Call(Api::Resolve, {D, 0, RECT, TEX, 0, 1},
              [](pm4::Writer& w) { w.Registers(0x2318, {0, PhysicalAddress(TEX_DATA) + 0x1000 + 21845}); });
     },
     {{Check(20, "mismatches"), 1}}},

    {"resolves with several copy writes, one-register writes and no texture",
     [](Scene& s) {
       // The destination is the value landing in 0x2319, the word after 0x2318; one-register
       // writes and SetRegister touch only 0x2318, so the pairs decide, both equal to the base.
       s.Call(Api::Resolve, {D, 0, RECT, TEX, 0, 0}, [](pm4::Writer& w) {
         w.Registers(0x2318, {0, PhysicalAddress(TEX_DATA)});
         w.Registers(0x2318, {0, 0}, true);
         w.SetRegister(0x2318, 5);
         w.Registers(0x2318, {0, PhysicalAddress(TEX_DATA)});
       });
       // No texture given; the expectations fix only that this resolve is checked and does not
       // mismatch.
       s.Call(Api::Resolve, {D, 0, RECT, 0, 0, 0}, [](pm4::Writer& w) { w.Registers(0x2318, {0, 5}); });
     },
     {{Check(20, "checks"), 2}, {Check(20, "mismatches"), 0}, {"verify/resolves_checked", 2},
      {"verify/resolve_destination_exactly_the_texture_base", 2}}},

    {"the fourth mismatch of a check is counted without a text",
     [](Scene& s) {
       // Check 18 fails four times; the test below shows texts stop at three per check while the
       // count goes on.
       for (int i = 0; i < 4; ++i)
         s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { w.Filler(); });
     },
     {{Check(18, "mismatches"), 4}, {"verify/mismatches", 4}}},
};

class VerifyCase : public ::testing::TestWithParam<Case> {};

TEST_P(VerifyCase, CountsEachCheckAndMismatch) {
  Scene s;
  GetParam().run(s);
  const FlatJson json = Report(s.model);
  for (const auto& [path, value] : GetParam().expect) EXPECT_EQ(json.U(path), value) << path;
  // The per-check mismatch counts must add up to verify/mismatches.
  uint64_t sum = 0;
  for (int i = 0; i < zq6gfx::d3d::kCheckCount; ++i) sum += json.U(Check(i, "mismatches"));
  EXPECT_EQ(sum, json.U("verify/mismatches"));
}

INSTANTIATE_TEST_SUITE_P(Table, VerifyCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

TEST(GraphicsVerify, MismatchTextsTellTheCheckAndDetail) {
  Scene s;
  // Empty range: check 18's text, emitted 0 against expected 1.
  s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { w.Filler(); });
  // Primitive 5 against the call's 4, four times; only three texts are kept.
  for (int i = 0; i < 4; ++i) s.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { Draw(w, 5, 3); });
  // RECT's words feed the detail of the first resolve text; the second resolve, with no rectangle,
  // shows all ones, 4294967295.
  s.g.Store(RECT, 3);
  s.g.Store(RECT + 4, 0x12345);
  // Expected 02100000 is PhysicalAddress(TEX_DATA): 0x42100000 keeps its low 29 bits.
  s.Call(Api::Resolve, {D, 0, RECT, TEX, 0, 0}, [](pm4::Writer& w) { w.Registers(0x2318, {0, 0x1000}); });
  s.Call(Api::Resolve, {D, 0, 0, TEX, 0, 0}, [](pm4::Writer& w) { w.Registers(0x2318, {0, 0x1000}); });
  const FlatJson json = Report(s.model);
  const std::vector<std::string> expected = {
      "pm4.draw_packet_present: tracked/emitted 00000000, expected 00000001 (detail 0)",
      "pm4.draw_primitive: tracked/emitted 00000005, expected 00000004 (detail 0)",
      "pm4.draw_primitive: tracked/emitted 00000005, expected 00000004 (detail 0)",
      "pm4.draw_primitive: tracked/emitted 00000005, expected 00000004 (detail 0)",
      "pm4.resolve_destination_equals_texture: tracked/emitted 00001000, expected 02100000 (detail 205637)",
      "pm4.resolve_destination_equals_texture: tracked/emitted 00001000, expected 02100000 (detail 4294967295)",
  };
  ASSERT_EQ(json.Members("verify/first_mismatches").size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(json.S("verify/first_mismatches/" + std::to_string(i)), expected[i]);
  EXPECT_EQ(json.U(Check(13, "mismatches")), 4u);
}

TEST(GraphicsVerify, ASecondModelRestartsTheProcessWideCounts) {
  Scene first;
  first.Call(Api::DrawVertices, {D, 4, 0, 3}, [](pm4::Writer& w) { w.Filler(); });
  EXPECT_EQ(Report(first.model).U(Check(18, "mismatches")), 1u);
  // A second model zeroes the per-check counts the first reports, as they are shared by the whole
  // process, while the first model's own total and VerifyMismatches stay at 1.
  GraphicsState second(true);
  const FlatJson json = Report(first.model);
  EXPECT_EQ(json.U(Check(18, "mismatches")), 0u);
  EXPECT_EQ(json.U(Check(0, "checks")), 0u);
  EXPECT_EQ(json.U("verify/mismatches"), 1u);
  EXPECT_EQ(first.model.VerifyMismatches(), 1u);
}

// A commit that writes the fetch constants as the shadow holds them, then the draw: clean, and with one
// written value changed, exactly that register fails.
class CorruptedRegister : public ::testing::TestWithParam<int> {};

TEST_P(CorruptedRegister, FailsOnlyCheck19WithThatRegister) {
  const int corrupted = GetParam();  // index of the changed value, -1 for none
  Scene s;
  s.BindIndices();
  s.BindStream(0, VB, 0, 16);
  s.BindTexture(0, TEX);
  s.model.OnPipeline(D, Pipeline({95}, 0, 1));
  // Expected values: the six shadow words of sampler 0 and the two of vertex slot 95, as
  // BindTexture and BindStream wrote them.
  uint32_t words[8];
  for (uint32_t i = 0; i < 6; ++i) words[i] = s.g.Load(D + dev::kShadow + 4 * i);
  for (uint32_t i = 0; i < 2; ++i) words[6 + i] = s.g.Load(D + dev::kShadow + 8 * 95 + 4 * i);
  uint32_t written[8];
  std::copy(words, words + 8, written);
  // Flipping bit 16 of one value makes exactly that register differ.
  if (corrupted >= 0) written[corrupted] ^= 0x00010000;
  s.Call(Api::DrawIndexedVertices, {D, 4, 0, 0, 36}, [&](pm4::Writer& w) {
    // Six registers from 0x4800 for sampler 0, two from 0x4800 + 190 for slot 95: 8 compared.
    w.Registers(0x4800, written, 6);
    w.Registers(0x4800 + 2 * 95, written + 6, 2);
    IndexedDraw(w, 4, 36, PhysicalAddress(IB_DATA), 36);
  });
  const FlatJson json = Report(s.model);
  EXPECT_EQ(json.U("verify/pm4_fetch_registers_compared"), 8u);
  for (int i = 0; i < zq6gfx::d3d::kCheckCount; ++i) {
    EXPECT_EQ(json.U(Check(i, "mismatches")), corrupted >= 0 && i == 19 ? 1u : 0u) << kCheckNames[i];
  }
  if (corrupted < 0) {
    EXPECT_EQ(json.U("verify/mismatches"), 0u);
    EXPECT_FALSE(json.Has("verify/first_mismatches/0"));
    return;
  }
  // Value index to register: 1 gives 0x4801, 7 gives 0x4800 + 190 + 1 = 0x48BF; the text prints it
  // in decimal.
  const uint32_t reg = corrupted < 6 ? 0x4800 + corrupted : 0x4800 + 2 * 95 + (corrupted - 6);
  char text[200];
  std::snprintf(text, sizeof text, "pm4.fetch_register_equals_shadow: tracked/emitted %08X, expected %08X (detail %u)",
                written[corrupted], words[corrupted], reg);
  EXPECT_EQ(json.U("verify/mismatches"), 1u);
  EXPECT_EQ(json.S("verify/first_mismatches/0"), text);
  EXPECT_FALSE(json.Has("verify/first_mismatches/1"));
}

// None, a texture word, and the second word of the vertex constant.
INSTANTIATE_TEST_SUITE_P(Values, CorruptedRegister, ::testing::Values(-1, 1, 7));

// Ranges at the top of the guest space are read in 64-bit arithmetic: never past 2^32, never wrapping
// back to guest address 0 (the guard page after the space makes any such read fault).
TEST(GraphicsVerify, RangesAtTheTopOfTheGuestSpaceDoNotWrap) {
  Scene s;
  // Something that would count if the walk wrapped to address 0.
  pm4::Writer low(s.g.base(), 0x100);
  // A draw packet at guest address 0, found only if a range at the top wrapped around.
  Draw(low, 4, 3);
  // A range ending at the last byte of the space: no draw packet is found, and check 18 fails.
  s.C(MakeCall(Api::DrawVertices, {D, 4, 0, 3}, 0, 0xFFFFFFFC, 0xFFFFFFFF));
  // A packet header near the top whose length reaches past it.
  s.g.Store(0xFFFFFFF8, pm4::Type3(0x10, 0x3FFF));
  s.C(MakeCall(Api::DrawVertices, {D, 4, 0, 3}, 0, 0xFFFFFFF4, 0xFFFFFFFF));
  // A Type 0 write to 0x4800 of that length would compare fetch registers if read past the top;
  // none are compared.
  s.g.Store(0xFFFFFFF8, pm4::Type0(0x4800, 0x3FFF));
  s.C(MakeCall(Api::DrawVertices, {D, 4, 0, 3}, 0, 0xFFFFFFF4, 0xFFFFFFFC));
  // A resolve whose rectangle and range sit at the top is read without wrapping and adds nothing
  // to check 18.
  s.C(MakeCall(Api::Resolve, {D, 0, 0xFFFFFFFC, TEX, 0, 0}, 0, 0xFFFFFFF4, 0xFFFFFFFF));
  // A device at the very top: its fields past 2^32 read as 0.
  s.C(MakeCall(Api::DrawVertices, {0xFFFFF000, 4, 0, 3}, 0, CMD - 4, CMD + 8));
  const FlatJson json = Report(s.model);
  EXPECT_EQ(json.U(Check(18, "checks")), 4u);
  EXPECT_EQ(json.U(Check(18, "mismatches")), 4u);
  EXPECT_EQ(json.U("verify/pm4_draw_packets"), 0u);
  EXPECT_EQ(json.U("verify/pm4_fetch_registers_compared"), 0u);
}

// Calls from several threads at once, reports read meanwhile: one consistent model (run under TSan too).
TEST(GraphicsVerify, CallsFromSeveralThreadsAtOnce) {
  Scene s;
  // All draws share one packet range that matches the bound state, so none mismatches.
  s.BindIndices();
  s.BindStream(0, VB, 0, 16);
  s.BindTexture(0, TEX);
  s.model.OnPipeline(D, Pipeline({95}, 0, 1));
  const auto [before, after] = s.Packets([](pm4::Writer& w) { IndexedDraw(w, 4, 36, PhysicalAddress(IB_DATA), 36); });
  constexpr int kThreads = 4, kDraws = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread makes 300 draws, sends the pipeline again after each, and swaps when i % 100
    // equals its index, three times in all.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) {
        s.C(MakeCall(Api::DrawIndexedVertices, {D, 4, 0, 0, 36}, 0, before, after));
        s.model.OnPipeline(D, Pipeline({95}, 0, 1));
        if (i % 100 == t) s.C(Api::Swap, {D, 0});
      }
    });
  }
  // Reports and summaries are read while the threads are still calling.
  for (int i = 0; i < 20; ++i) {
    (void)s.model.SummaryLine(1.0);
    (void)JsonText(s.model);
    (void)s.model.Draws();
  }
  for (auto& t : threads) t.join();
  const FlatJson json = Report(s.model);
  EXPECT_EQ(json.U("draws/total"), uint64_t{kThreads * kDraws});
  EXPECT_EQ(json.U("draws/complete"), 0u);  // no render target
  EXPECT_EQ(json.U("verify/mismatches"), 0u);
  EXPECT_EQ(json.U("verify/pm4_draws_parsed"), uint64_t{kThreads * kDraws});
  // threads lists at least the 4 workers; the binds made earlier on the test thread may add one
  // more.
  EXPECT_EQ(json.Members("threads").size() >= kThreads, true);
  EXPECT_EQ(s.model.Draws(), uint64_t{kThreads * kDraws});
}

}  // namespace
}  // namespace zq6test::gfx
