// The graphics-state model: sequences of calls over a small guest scene, each read back through the
// model's JSON report.
#include <functional>
#include <string>
#include <vector>

#include "graphics_fixture.h"

namespace zq6test::gfx {
namespace {

using zq6gfx::d3d::ApiName;
using zq6gfx::d3d::BitsPerPixel;
using zq6gfx::d3d::KindName;
using zq6gfx::d3d::PhysicalAddress;
using zq6gfx::d3d::TextureFormatName;

// Guest addresses of the scene.
constexpr uint32_t D = 0x40000000;  // the device
// Resource headers sit 0x100 apart; ELEMENTS is the element array a CreateVertexDeclaration call
// reads, apart from the declaration object DECL that the call returns.
constexpr uint32_t VB = 0x41000000, IB = 0x41000100, TEX = 0x41000200, TEX2 = 0x41000300, RT = 0x41000400,
                   DS = 0x41000500, DECL = 0x41000600, ELEMENTS = 0x41001000;
// Data addresses the headers point at; the tests reach them through PhysicalAddress, as in the
// fetch words stored in the device's shadow.
constexpr uint32_t VB_DATA = 0x42000000, IB_DATA = 0x42010000, TEX_DATA = 0x42100000, TEX2_DATA = 0x42200000;

// Guest memory holding the scene's resource headers, plus a model fed calls on it. The model is
// built with false where the verify tests use true; the cases here expect only values outside
// verify/.
struct Scene {
  GuestSpace g;
  GraphicsState model{false};

  // Writes the headers only. No call reaches the model here, so each resource stays unknown to it
  // until a create or bind call names its address, which the adopted_when_first_bound counts
  // depend on.
  Scene() {
    VertexBuffer(g, VB, VB_DATA, 0x100);
    IndexBuffer(g, IB, IB_DATA, 0x48);
    Texture(g, TEX, TEX_DATA, 6, 64, 64);
    Texture(g, TEX2, TEX2_DATA, 18, 128, 32, true, 12);
    Surface(g, RT);
    Surface(g, DS);
    Declaration(g, DECL);
  }
  // Forwards one call to the model with the guest base, so the model reads headers straight from
  // guest memory; result is the call's return value, the new resource's address for the create
  // calls.
  void C(Api api, std::initializer_list<uint32_t> args, uint32_t result = 0) {
    model.OnCall(g.base(), MakeCall(api, args, result));
  }
  // Everything a draw of a shader reading stream 0 and texture 0 needs, created and bound.
  void Ready(const PipelineInfo& info) {
    // Creates come before the binds so each bind meets a registered entry. Stream 0 goes to VB
    // with stride 16, and vertex fetch slot 95 is stream 0, so Pipeline({95}, ...) draws can
    // complete. No texture is bound and no depth-stencil made, which the missing-texture and
    // depth-only cases build on.
    C(Api::CreateVertexDeclaration, {ELEMENTS}, DECL);
    C(Api::CreateVertexBuffer, {D, 0x100}, VB);
    C(Api::CreateIndexBuffer, {D, 0x48}, IB);
    C(Api::CreateTexture, {D, 64, 64}, TEX);
    C(Api::CreateSurface, {D, 1280, 720}, RT);
    C(Api::SetRenderTarget, {D, 0, RT});
    C(Api::SetVertexDeclaration, {D, DECL});
    C(Api::SetStreamSource, {D, 0, VB, 0, 16});
    C(Api::SetIndices, {D, IB});
    // Pipeline information goes last and applies to the draws that follow; without it a draw
    // counts under draws/missing/pipeline.
    model.OnPipeline(D, info);
  }
};

// One table row: name also becomes the test's name, run drives a fresh Scene, and expect lists
// JSON paths with their values; paths not listed are not checked.
struct Case {
  const char* name;
  std::function<void(Scene&)> run;
  std::vector<std::pair<std::string, uint64_t>> expect;
};

const std::vector<Case> kCases = {
    {"a null bind counts the bind but no resource",
     [](Scene& s) {
       // Each null bind adds to its kind's bind count and null-bind count but makes no entry:
       // nothing adopted, no declaration registered, no distinct render target.
       s.C(Api::SetIndices, {D, 0});
       s.C(Api::SetStreamSource, {D, 3, 0, 0, 16});
       s.C(Api::SetTexture, {D, 2, 0});
       s.C(Api::SetVertexDeclaration, {D, 0});
       s.C(Api::SetRenderTarget, {D, 1, 0});
     },
     {{"bindings/index_buffer_binds", 1}, {"bindings/index_buffer_null_binds", 1},
      {"bindings/vertex_stream_binds", 1}, {"bindings/vertex_stream_null_binds", 1}, {"bindings/texture_binds", 1},
      {"bindings/texture_null_binds", 1}, {"bindings/render_target_binds", 1},
      {"bindings/distinct_render_targets", 0}, {"resources/index_buffers/invalid_header", 0},
      {"resources/vertex_buffers/adopted_when_first_bound", 0}, {"resources/textures/wrong_type_when_bound", 0},
      {"resources/declarations/registered", 0}}},

    {"a resource created twice at one address is reused and starts again",
     [](Scene& s) {
       // Ready creates VB once; the lock and the second create below both act on that one entry.
       s.Ready(Pipeline({95}, 0, 0));
       // The lock stays counted under cpu_access, yet the entry's lock_events reads 0 after the
       // second create starts it again.
       s.C(Api::LockVertexBuffer, {VB, 0, 16, 0});
       // The header is rewritten before the second create so the reused entry reads the new size;
       // bytes expects 0x200, not 0x100 plus 0x200.
       VertexBuffer(s.g, VB, VB_DATA, 0x200);
       s.C(Api::CreateVertexBuffer, {D, 0x200}, VB);
       // The draw still finds stream 0 on the reused entry: complete, with used_by_draws 1.
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"resources/vertex_buffers/created_through_hooks", 2}, {"resources/vertex_buffers/address_reused", 1},
      {"resources/vertex_buffers/registered", 1}, {"resources/vertex_buffers/lock_events", 0},
      {"resources/vertex_buffers/bytes", 0x200}, {"resources/vertex_buffers/used_by_draws", 1},
      {"cpu_access/vertex_buffer_locks", 1}, {"cpu_access/distinct_vertex_buffers_locked", 1},
      {"draws/missing/vertex_stream", 0}, {"draws/complete", 1}}},

    {"a render-target surface given to Swap is the wrong type for a texture",
     [](Scene& s) {
       // RT is a registered surface, so Swap counts it as the wrong type for a texture and
       // registers no texture; the swap still makes frame 1, a frame without draws.
       s.C(Api::CreateSurface, {D, 1280, 720}, RT);
       s.C(Api::SetRenderTarget, {D, 0, RT});
       s.C(Api::Swap, {D, RT});
     },
     {{"resources/textures/wrong_type_when_bound", 1}, {"resources/textures/registered", 0},
      {"resources/surfaces/registered", 1}, {"swaps/front_buffer_registered", 0},
      {"swaps/distinct_front_buffers", 1}, {"swaps/total", 1}, {"frames", 1}, {"draws/frames_without_draws", 1},
      {"bindings/distinct_render_targets", 1}}},

    {"a bound texture whose type changes is adopted again",
     [](Scene& s) {
       s.C(Api::CreateTexture, {D, 64, 64}, TEX);
       s.C(Api::SetTexture, {D, 0, TEX});
       // The case name calls this first header word the type. After it changes while bound, the
       // next bind adopts the address again: address_reused and adopted_when_first_bound reach 1
       // and registered stays 1.
       s.g.Store(TEX, 12);
       s.C(Api::SetTexture, {D, 0, TEX});
       // A second sampler binding the same address adds a bind but no entry: texture_binds 3,
       // registered 1.
       s.C(Api::SetTexture, {D, 1, TEX});
     },
     {{"resources/textures/created_through_hooks", 1}, {"resources/textures/address_reused", 1},
      {"resources/textures/adopted_when_first_bound", 1}, {"resources/textures/registered", 1},
      {"bindings/texture_binds", 3}}},

    {"streams, samplers and render targets out of range count only the call",
     [](Scene& s) {
       s.C(Api::SetStreamSource, {D, 16, VB, 0, 16});
       s.C(Api::SetTexture, {D, 26, TEX});
       s.C(Api::SetRenderTarget, {D, 4, RT});
     },
     {{"calls/SetStreamSource", 1}, {"calls/SetTexture", 1}, {"calls/SetRenderTarget", 1},
      {"bindings/vertex_stream_binds", 0}, {"bindings/texture_binds", 0}, {"bindings/render_target_binds", 0},
      {"resources/vertex_buffers/adopted_when_first_bound", 0}, {"resources/textures/adopted_when_first_bound", 0},
      {"resources/surfaces/adopted_when_first_bound", 0}}},

    {"a draw without pipeline information still accounts its render target",
     [](Scene& s) { s.C(Api::DrawVertices, {D, 4, 0, 3}); },
     {{"draws/total", 1}, {"draws/complete", 0}, {"draws/missing/pipeline", 1},
      {"draws/missing/vertex_declaration", 0}, {"draws/without_color_target_depth_only", 1},
      {"draws/missing/render_target", 1}, {"draws/by_function/DrawVertices", 1}}},

    {"a draw with neither colour target nor depth-stencil",
     [](Scene& s) {
       // Ready binds RT, so it is unbound here to leave neither a colour target nor a
       // depth-stencil.
       s.Ready(Pipeline({}, 0, 0));
       s.C(Api::SetRenderTarget, {D, 0, 0});
       // Counted both as depth-only (no colour target) and as missing its render target, so not
       // complete.
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"draws/complete", 0}, {"draws/without_color_target_depth_only", 1}, {"draws/missing/render_target", 1},
      {"draws/missing/pipeline", 0}}},

    {"a draw with only a depth-stencil surface can be complete",
     [](Scene& s) {
       s.Ready(Pipeline({}, 0, 0));
       s.C(Api::SetRenderTarget, {D, 0, 0});
       // DS is created after Ready, so SetDepthStencilSurface finds a registered surface.
       s.C(Api::CreateSurface, {D, 1280, 720}, DS);
       s.C(Api::SetDepthStencilSurface, {D, DS});
       // With a depth-stencil bound the same draw is complete and no longer missing a render
       // target, though still counted as depth-only.
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"draws/complete", 1}, {"draws/without_color_target_depth_only", 1}, {"draws/missing/render_target", 0},
      {"bindings/distinct_depth_stencil_surfaces", 1}}},

    {"the inline draws supply stream 0 themselves",
     [](Scene& s) {
       s.Ready(Pipeline({95}, 0, 0));
       // Stream 0 unbound: only the two inline calls below have stream 0, which they carry
       // themselves.
       s.C(Api::SetStreamSource, {D, 0, 0, 0, 0});
       s.C(Api::DrawIndexedVerticesUP, {D, 4, 3, 0x41002000, 0x41003000, 16});
       // Its 4 and stride 16 give inline_vertex_bytes 4 × 16 = 64; only this call counts as an
       // inline vertex draw.
       s.C(Api::BeginVertices, {D, 5, 4, 16});
       // The plain draw has no stream 0 and is the one missing a vertex stream: 3 draws, 2
       // complete, each reading slot 95 once.
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"draws/total", 3}, {"draws/complete", 2}, {"draws/missing/vertex_stream", 1},
      {"draws/vertex_fetch_slots_read", 3}, {"draws/vertex_fetch_slots_not_a_stream", 0},
      {"draws/inline_vertex_draws", 1}, {"draws/inline_vertex_bytes", 64},
      {"draws/by_function/DrawIndexedVerticesUP", 1}, {"draws/by_function/BeginVertices", 1}}},

    {"vertex slots below 80 are not streams",
     [](Scene& s) {
       // Slots 0 and 79 are not streams; 80 is, as stream 95 − 80 = 15, which Ready leaves
       // unbound, so the draw misses a vertex stream.
       s.Ready(Pipeline({0, 79, 80}, 0, 0));
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"draws/vertex_fetch_slots_read", 3}, {"draws/vertex_fetch_slots_not_a_stream", 2},
      {"draws/missing/vertex_stream", 1}, {"draws/complete", 0}}},

    {"a sampler without a texture falls back to the fetch constant the GPU still holds",
     [](Scene& s) {
       // Texture 0 is read but none is bound, leaving the draw to the fetch constant in the
       // device's shadow.
       s.Ready(Pipeline({}, 0, 1));
       s.C(Api::CreateTexture, {D, 64, 64}, TEX);
       // First shadow word 2, the second TEX's physical data address with 6 in its low bits; with
       // these the draw is complete and credited to TEX under used_by_draws.
       s.g.Store(D + dev::kShadow, 2);
       s.g.Store(D + dev::kShadow + 4, PhysicalAddress(TEX_DATA) | 6);
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"draws/sampler_pointer_null_but_gpu_constant_still_the_previous_texture", 1}, {"draws/complete", 1},
      {"draws/missing/texture", 0}, {"resources/textures/used_by_draws", 1}}},

    {"a fetch constant of another type does not stand in for the texture",
     [](Scene& s) {
       s.Ready(Pipeline({}, 0, 1));
       s.C(Api::CreateTexture, {D, 64, 64}, TEX);
       // The same shadow but first word 3: the fallback is refused, and the draw misses its
       // texture and is also counted as one where the GPU constant is invalid.
       s.g.Store(D + dev::kShadow, 3);
       s.g.Store(D + dev::kShadow + 4, PhysicalAddress(TEX_DATA) | 6);
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"draws/sampler_pointer_null_but_gpu_constant_still_the_previous_texture", 0}, {"draws/missing/texture", 1},
      {"draws/missing_texture_where_gpu_constant_is_also_invalid", 1}, {"draws/complete", 0}}},

    {"the seventeenth missing texture is counted without an example",
     [](Scene& s) {
       s.Ready(Pipeline({}, 0, 1));
       // 17 identical draws: every count runs to 17, while the examples kept stop at 16, as the
       // test below checks.
       for (int i = 0; i < 17; ++i) s.C(Api::DrawIndexedVertices, {D, 4, 0, 0, 36});
     },
     {{"draws/missing/texture", 17}, {"draws/missing_texture_where_gpu_constant_is_also_invalid", 17},
      {"draws/texture_fetch_slots_read", 17}, {"draws/complete", 0}}},

    {"texture constants 26 to 31 are beyond the samplers, never missing",
     [](Scene& s) {
       // Bits 26 to 31 set: six texture constants read, all beyond the samplers, so none can be
       // missing and the draw is complete.
       s.Ready(Pipeline({}, 0xFC000000u, 0xFC000000u));
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"draws/texture_fetch_slots_read", 6}, {"draws/texture_fetch_slots_beyond_samplers", 6},
      {"draws/missing/texture", 0}, {"draws/complete", 1}}},

    {"a bound texture's changed fetch words are seen at the draw",
     [](Scene& s) {
       // Ready binds the index buffer, which all three indexed draws share; used_by_draws counts
       // it once.
       s.Ready(Pipeline({95}, 0, 1));
       s.C(Api::CreateTexture, {D, 64, 64}, TEX);
       s.C(Api::SetTexture, {D, 0, TEX});
       s.C(Api::DrawIndexedVertices, {D, 4, 0, 0, 36});
       // The header is rewritten while bound, to DXT1 at 256 × 128: the second draw sees the
       // change, the third nothing new, so header_changes_seen_at_draw is 1. At 4 bits per pixel
       // level 0 is 256 × 128 × 4 / 8 = 16384 bytes.
       Texture(s.g, TEX, TEX_DATA, 18, 256, 128);
       s.C(Api::DrawIndexedVertices, {D, 4, 0, 0, 36});
       s.C(Api::DrawIndexedVertices, {D, 4, 0, 0, 36});
     },
     {{"bindings/texture_header_changes_seen_at_draw", 1}, {"resources/textures/header_changes", 1},
      {"resources/textures/formats/DXT1", 1}, {"resources/textures/most_common_sizes/256x128", 1},
      {"resources/textures/level0_bytes_estimate", 256 * 128 / 2}, {"draws/complete", 3},
      {"resources/index_buffers/used_by_draws", 1}}},

    {"a declaration of 32 elements without an end mark",
     [](Scene& s) {
       // Forty 12-byte element slots whose first 16 bits are 0, so no end mark among them; the
       // element count stops at 32.
       for (uint32_t i = 0; i < 40; ++i) s.g.Store16(ELEMENTS + 12 * i, 0);
       s.C(Api::CreateVertexDeclaration, {ELEMENTS}, DECL);
     },
     {{"resources/declarations/elements", 32}, {"resources/declarations/created_through_hooks", 1}}},

    {"a declaration's elements end at the mark",
     [](Scene& s) {
       // 0x00FF at offset 36 = 3 × 12 starts element 3, the end mark, so 3 elements are counted.
       s.g.Store16(ELEMENTS + 36, 0x00FF);
       s.C(Api::CreateVertexDeclaration, {ELEMENTS}, DECL);
     },
     {{"resources/declarations/elements", 3}}},

    {"SetFVF takes the declaration the game made current",
     [](Scene& s) {
       s.C(Api::CreateVertexDeclaration, {ELEMENTS}, DECL);
       // SetFVF carries no declaration address; the model reads the current one from the device
       // block, which must hold DECL before the call.
       s.g.Store(D + dev::kDeclaration, DECL);
       s.C(Api::SetFVF, {D, 0x42});
       s.model.OnPipeline(D, Pipeline({}, 0, 0));
       // RT was never created here: binding it adopts the surface, and the draw completes without
       // any stream because the pipeline reads no vertex slot.
       s.C(Api::SetRenderTarget, {D, 0, RT});
       s.C(Api::DrawVertices, {D, 4, 0, 3});
     },
     {{"draws/missing/vertex_declaration", 0}, {"resources/surfaces/adopted_when_first_bound", 1},
      {"draws/complete", 1}}},

    {"resource addresses outside the guest's usable space are refused",
     [](Scene& s) {
       // Addresses the model refuses: 0xFFFF0000 is beyond the usable space, 0x41000202 is not
       // 4-byte aligned, 0x0000FFFC lies below 0x10000 and 0xFFFFFFFC is at the top; compare
       // IsGuestAddress below.
       s.C(Api::CreateVertexBuffer, {D, 16}, 0xFFFF0000u);
       s.C(Api::CreateTexture, {D, 16, 16}, 0x41000202);
       s.C(Api::SetIndices, {D, 0x0000FFFC});
       s.C(Api::SetTexture, {D, 0, 0xFFFFFFFC});
       // VB's header is spoiled by its first word and a zero fetch address, so this create fails
       // on the header. No create of either kind counts through hooks, while the SetTexture call
       // still counts its bind.
       s.g.Store(VB, 1);
       s.g.Store(VB + 0x18, 0x00000003);  // a fetch address of 0
       s.C(Api::CreateVertexBuffer, {D, 16}, VB);
       s.C(Api::CreateTexture, {D, 16, 16}, IB);  // an index buffer's header
     },
     {{"resources/vertex_buffers/created_through_hooks", 0}, {"resources/vertex_buffers/invalid_header", 1},
      {"resources/textures/created_through_hooks", 0}, {"resources/textures/invalid_header", 2},
      {"resources/index_buffers/invalid_header", 1}, {"bindings/texture_binds", 1}}},

    {"resolves, clears, swaps and frame maxima",
     [](Scene& s) {
       // Three frames with 1, 2 and 3 draws, then a fourth Swap with none: frames 4, per_frame_max
       // 3, one frame without draws.
       s.Ready(Pipeline({}, 0, 0));
       s.C(Api::CreateTexture, {D, 64, 64}, TEX);
       for (int frame = 0; frame < 3; ++frame) {
         for (int i = 0; i <= frame; ++i) s.C(Api::DrawVertices, {D, 4, 0, 3});
         s.C(Api::Clear, {D, 2, 0, frame == 2 ? 7u : 1u});  // (device, rect count, rects, flags, ...)
         s.C(Api::Resolve, {D, 0x10, 0, TEX});
         // Frame 1 adds a second resolve with flags 0x2 and no destination texture: resolves 4,
         // to_registered_texture 3, per_frame_max 2.
         if (frame == 1) s.C(Api::Resolve, {D, 0x2, 0, 0});
         // Swapping TEX, a registered texture, counts each of the 4 swaps as a registered front
         // buffer, one distinct.
         s.C(Api::Swap, {D, TEX});
       }
       s.C(Api::Swap, {D, TEX});
     },
     {{"frames", 4}, {"draws/per_frame_max", 3}, {"draws/frames_without_draws", 1}, {"resolves/total", 4},
      {"resolves/to_registered_texture", 3}, {"resolves/with_render_target_bound", 4},
      {"resolves/distinct_destination_textures", 1}, {"resolves/per_frame_max", 2}, {"resolves/by_flags/0x10", 3},
      {"resolves/by_flags/0x2", 1}, {"clears/total", 3}, {"clears/by_flags/0x1", 2}, {"clears/by_flags/0x7", 1},
      {"swaps/front_buffer_registered", 4}, {"swaps/distinct_front_buffers", 1},
      {"resources/textures/used_by_draws", 1}}},
};

class ModelCase : public ::testing::TestWithParam<Case> {};

// Each case gets a new Scene and model, so no counts carry from one row to the next; the path goes
// into the failure message.
TEST_P(ModelCase, ReportsWhatTheSceneDid) {
  Scene s;
  GetParam().run(s);
  const FlatJson json = Report(s.model);
  for (const auto& [path, value] : GetParam().expect) EXPECT_EQ(json.U(path), value) << path;
}

INSTANTIATE_TEST_SUITE_P(Table, ModelCase, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  // Test names allow only letters, digits and underscores, so every other character of the case
  // name becomes '_'; the cast keeps isalnum off negative char values.
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

TEST(GraphicsModel, MissingTextureExamplesKeepSixteenTexts) {
  Scene s;
  // The fourth and fifth Pipeline arguments come back in each example as vs and ps, printed as 16
  // hex digits.
  s.Ready(Pipeline({}, 0, 1, 0xAB, 0xCDEF));
  // The swap puts the draws below in frame 1, as the example text shows.
  s.C(Api::Swap, {D, 0});
  s.C(Api::SetTexture, {D, 0, 0x41007000});  // nothing there: a wrong type
  // 17 draws missing the same texture: 16 example texts kept, the seventeenth not, all identical,
  // so example 15 equals example 0.
  for (int i = 0; i < 17; ++i) s.C(Api::DrawVertices, {D, 4, 0, 3});
  const FlatJson json = Report(s.model);
  EXPECT_EQ(json.Members("draws/missing_texture_examples").size(), 16u);
  EXPECT_FALSE(json.Has("draws/missing_texture_examples/16"));
  EXPECT_EQ(json.S("draws/missing_texture_examples/0"),
            "DrawVertices sampler 0 texture pointer 41007000 ps 000000000000CDEF vs 00000000000000AB frame 1");
  EXPECT_EQ(json.S("draws/missing_texture_examples/15"), json.S("draws/missing_texture_examples/0"));
}

TEST(GraphicsModel, CallsAndThreadsCountEveryApi) {
  Scene s;
  // Api values 0 to 25 are 26 calls; 25 has no name ("?", tested below), so calls holds 25 members
  // in Api order while threads counts all 26.
  for (int api = 0; api <= 25; ++api) s.C(static_cast<Api>(api), {D, 0, 0, 0, 0});
  const FlatJson json = Report(s.model);
  const auto names = json.Members("calls");
  ASSERT_EQ(names.size(), 25u);
  for (int api = 0; api < 25; ++api) {
    EXPECT_EQ(names[api], ApiName(static_cast<Api>(api)));
    EXPECT_EQ(json.U("calls/" + names[api]), 1u) << names[api];
  }
  uint64_t thread_calls = 0;
  for (const std::string& t : json.Members("threads")) thread_calls += json.U("threads/" + t);
  EXPECT_EQ(thread_calls, 26u);  // the value above 24 is counted by its thread only
}

TEST(GraphicsModel, NamesOfTheTables) {
  // An Api or Kind past its table is named "?"; a format code without a name is "other" with 0
  // bits per pixel.
  EXPECT_STREQ(ApiName(static_cast<Api>(25)), "?");
  EXPECT_STREQ(ApiName(Api::TextureLevelAddress), "TextureLevelAddress");
  EXPECT_STREQ(KindName(uint8_t{5}), "?");
  EXPECT_STREQ(KindName(uint8_t{3}), "surfaces");
  EXPECT_STREQ(TextureFormatName(1), "other");
  EXPECT_STREQ(TextureFormatName(50), "other");
  EXPECT_STREQ(TextureFormatName(49), "DXN");
  EXPECT_STREQ(TextureFormatName(18), "DXT1");
  EXPECT_EQ(BitsPerPixel(18), 4u);
  EXPECT_EQ(BitsPerPixel(38), 128u);
  EXPECT_EQ(BitsPerPixel(21), 0u);
  // The expected values keep the low 29 bits, plus 0x1000 for 0xE0012340: 0xE0012340 & 0x1FFFFFFF
  // = 0x12340, plus 0x1000 gives 0x13340.
  EXPECT_EQ(PhysicalAddress(0xA0012340), 0x00012340u);
  EXPECT_EQ(PhysicalAddress(0xE0012340), 0x00013340u);
  EXPECT_EQ(PhysicalAddress(0xDFFFFFFC), 0x1FFFFFFCu);
  // The four cases pin the bounds: 0x10000 is in, 0xFFFC below it is out, 0xFFFF0000 is out, and
  // the unaligned 0x10002 is out.
  EXPECT_TRUE(zq6gfx::d3d::IsGuestAddress(0x10000));
  EXPECT_FALSE(zq6gfx::d3d::IsGuestAddress(0xFFFC));
  EXPECT_FALSE(zq6gfx::d3d::IsGuestAddress(0xFFFF0000u));
  EXPECT_FALSE(zq6gfx::d3d::IsGuestAddress(0x10002));
}

TEST(GraphicsModel, EveryTextureFormatCodeHasTheReportsNameAndBits) {
  struct Row {
    uint32_t code;
    const char* name;
    uint32_t bits;
  };
  const Row rows[] = {
      {2, "8", 8},           {3, "1_5_5_5", 16},        {4, "5_6_5", 16},         {6, "8_8_8_8", 32},
      {7, "2_10_10_10", 32}, {10, "8_8", 16},           {16, "10_11_11", 32},     {17, "11_11_10", 32},
      {18, "DXT1", 4},       {19, "DXT2_3", 8},         {20, "DXT4_5", 8},        {22, "24_8", 32},
      {23, "24_8_FLOAT", 32}, {24, "16", 16},           {25, "16_16", 32},        {26, "16_16_16_16", 64},
      {30, "16_FLOAT", 16},  {31, "16_16_FLOAT", 32},   {32, "16_16_16_16_FLOAT", 64}, {33, "32", 32},
      {34, "32_32", 64},     {35, "32_32_32_32", 128},  {36, "32_FLOAT", 32},     {37, "32_32_FLOAT", 64},
      {38, "32_32_32_32_FLOAT", 128}, {49, "DXN", 8},
  };
  // Marks the codes the table covers; a code of 64 or more would index past it.
  std::vector<bool> listed(64, false);
  for (const Row& r : rows) {
    listed[r.code] = true;
    EXPECT_STREQ(TextureFormatName(r.code), r.name) << r.code;
    EXPECT_EQ(BitsPerPixel(r.code), r.bits) << r.code;
  }
  // The renderer names some of these (8_A, 4_4_4_4, the _AS_16_16_16_16 forms); the report does not.
  for (uint32_t code = 0; code < 64; ++code) {
    // Every code not in the table, up to 63, must report "other" and 0 bits.
    if (listed[code]) continue;
    EXPECT_STREQ(TextureFormatName(code), "other") << code;
    EXPECT_EQ(BitsPerPixel(code), 0u) << code;
  }
}

TEST(GraphicsModel, TextureHeaderFieldsAreDerived) {
  GuestSpace g;
  // A tiled DXT1 texture of 1024 × 512; ReadHeader fills width, height, format, pitch and tiled
  // into e, the pitch equal to the width here.
  Texture(g, TEX, TEX_DATA, 18, 1024, 512, true, 13);
  zq6gfx::d3d::Entry e;
  e.kind = zq6gfx::d3d::Kind::kTexture;
  e.address = TEX;
  ASSERT_TRUE(GraphicsState::ReadHeader(g.base(), e));
  EXPECT_EQ(e.width, 1024u);
  EXPECT_EQ(e.height, 512u);
  EXPECT_EQ(e.format, 18u);
  EXPECT_EQ(e.pitch, 1024u);
  EXPECT_EQ(e.tiled, 1);
  // Changing the word at +0x1C, the first of the six fetch words BindTexture copies, makes
  // ReadHeaderImpl return 2.
  g.Store(TEX + 0x1C, 3);
  EXPECT_EQ(zq6gfx::d3d::ReadHeaderImpl(g.base(), e), 2);
  // With the first word also changed the result is 1, so that failure is reported ahead of the
  // fetch-word one.
  g.Store(TEX, 4);
  EXPECT_EQ(zq6gfx::d3d::ReadHeaderImpl(g.base(), e), 1);
  // An unknown kind, 5, likewise gives 1.
  e.kind = static_cast<zq6gfx::d3d::Kind>(5);
  EXPECT_EQ(zq6gfx::d3d::ReadHeaderImpl(g.base(), e), 1);
}

}  // namespace
}  // namespace zq6test::gfx
