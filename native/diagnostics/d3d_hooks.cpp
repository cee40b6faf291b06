/*
 * Builds the 47 replacement functions for the game's D3D routines from the single ZQ6_D3D_HOOKS
 * row list. Each one is a C-linkage function named after its guest address, and it hands control
 * to RunHook with the row's group and Api as template arguments. RunHook feeds the call probe when
 * the probe is on, runs the game's function once through its trampoline, and then reports to the
 * observer. The report is a created shader, the command-buffer span a draw-state commit wrote, or
 * a Call with arguments, result and positions. HookTable exposes the same rows.
 */
#include "diagnostics/d3d_hooks.h"

#include <iterator>

#include "diagnostics/d3d_device.h"
#include "diagnostics/d3d_probe.h"
#include "os/guest_bytes.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"

namespace zq6gfx::d3d {
namespace {

using zq6k::mem::BEField;


// The api column of the rows that report no call.
constexpr Api kNoApi = static_cast<Api>(0xFF);

// The 47 hooks: guest address, group, kind. Every hook below is made from its row.
#define ZQ6_D3D_HOOKS(X)                                        \
  X(823BCA80, kCall, Api::TextureLevelAddress)                  \
  X(823BCBD8, kCall, Api::CreateTextureHeader)                  \
  X(823BD238, kCall, Api::CreateTexture)                        \
  X(823BD358, kCall, Api::CreateSurface)                        \
  X(823BD580, kCall, Api::SetTexture)                           \
  X(823BF2F0, kCall, Api::SetSamplerState)                      \
  X(823BF3E0, kCall, Api::SetSamplerState)                      \
  X(823BF478, kCall, Api::SetSamplerState)                      \
  X(823BF568, kCall, Api::SetSamplerState)                      \
  X(823BF600, kCall, Api::SetSamplerState)                      \
  X(823BF658, kCall, Api::SetSamplerState)                      \
  X(823BF6F0, kCall, Api::SetSamplerState)                      \
  X(823BF768, kCall, Api::SetSamplerState)                      \
  X(823BF7C8, kCall, Api::SetSamplerState)                      \
  X(823BF810, kCall, Api::SetSamplerState)                      \
  X(823BF870, kCall, Api::SetSamplerState)                      \
  X(823BF8B0, kCall, Api::SetSamplerState)                      \
  X(823BF930, kCall, Api::SetSamplerState)                      \
  X(823BF9B0, kCall, Api::SetSamplerState)                      \
  X(823BFA20, kCall, Api::SetSamplerState)                      \
  X(823BFA70, kCall, Api::SetSamplerState)                      \
  X(823BFAC0, kCall, Api::SetSamplerState)                      \
  X(823BFB10, kCall, Api::SetSamplerState)                      \
  X(823BFB68, kCall, Api::SetSamplerState)                      \
  X(823BFBC0, kCall, Api::SetSamplerState)                      \
  X(823BFE20, kCall, Api::SetStreamSource)                      \
  X(823BFFC8, kCall, Api::SetIndices)                           \
  X(823C0718, kCall, Api::SetRenderTarget)                      \
  X(823C0A80, kCall, Api::SetDepthStencilSurface)               \
  X(823C1EA8, kCall, Api::Clear)                                \
  X(823C2770, kCall, Api::Resolve)                              \
  X(823C3C68, kCall, Api::CreateVertexBuffer)                   \
  X(823C3D30, kCall, Api::LockVertexBuffer)                     \
  X(823C3D90, kCall, Api::CreateIndexBuffer)                    \
  X(823C3E40, kCall, Api::LockIndexBuffer)                      \
  X(823C6FB8, kCall, Api::BeginVertices)                        \
  X(823C7458, kCall, Api::EndVertices)                          \
  X(823C74D8, kCall, Api::DrawIndexedVerticesUP)                \
  X(823C7A08, kCall, Api::DrawVertices)                         \
  X(823C7DF0, kCall, Api::DrawIndexedVertices)                  \
  X(823CA620, kCall, Api::SetVertexDeclaration)                 \
  X(823CA638, kCall, Api::CreateVertexDeclaration)              \
  X(823CBD70, kPixelShaderCreation, kNoApi)                     \
  X(823CBE80, kVertexShaderCreation, kNoApi)                    \
  X(823CBF70, kCall, Api::SetFVF)                               \
  X(823CF950, kCall, Api::Swap)                                 \
  X(823D4CC8, kDrawStateCommit, kNoApi)

// Both this table and the hook definitions at the end expand ZQ6_D3D_HOOKS, so one added row
// yields both its entry and its hook. The address column is pasted after 0x, so 823BCA80 becomes
// the literal 0x823BCA80.
constexpr HookRow kHooks[] = {
#define ZQ6_D3D_ROW(address, group, api) {0x##address, HookGroup::group, api},
    ZQ6_D3D_HOOKS(ZQ6_D3D_ROW)
#undef ZQ6_D3D_ROW
};
// Adding or removing a row without updating the count that the header documents stops the build
// here.
static_assert(std::size(kHooks) == 47);

// The device argument is the guest address of the device record, and the position is the
// big-endian word at offset 0x30 within it.
uint32_t CommandPosition(const uint8_t* base, uint32_t device) { return D3DDevice::CommandPosition::Load(base + device); }

// Ends a probed call's enter/leave pair when the hook's scope is left, by a return or an exception.
class ProbeScope {
 public:
  ProbeScope(PPCContext& ctx, uint8_t* base) : ctx_(ctx), base_(base) {}
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;

  // Records the entry of the call under the index; kNotProbed leaves the probe out of this call.
  void Enter(uint32_t index) {
    // The argument registers are copied before the game's function runs, because that function may
    // overwrite them. ProbeLeave therefore receives the entry values, not the ones left behind at
    // return.
    for (size_t i = 0; i < args_.size(); ++i) args_[i] = zq6rt::HookArg<uint32_t>(ctx_, i);
    if (index == kNotProbed) return;
    index_ = index;
    active_ = true;
    ProbeEnter(index_, args_, base_);
  }

  ~ProbeScope() {
    // r3 is read only when the scope ends, after the game's function has returned, and serves as
    // the call's result.
    if (active_) ProbeLeave(index_, ctx_.r3.u32, args_, base_);
  }

 private:
  PPCContext& ctx_;
  const uint8_t* base_;
  bool active_ = false;
  uint32_t index_ = kNotProbed;
  ProbeArgs args_{};
};

// One hook: runs the game's function (`original`, its trampoline) exactly once and reports it.
template <HookGroup kGroup, Api kApi>
void RunHook(uint32_t address, PPCFunc* original, PPCContext& ctx, uint8_t* base) {
  // Declared first, so it is destroyed last: the probe's leave is recorded after the observer's
  // report and on every path, including the early returns below.
  ProbeScope probe(ctx, base);
  if (detail::g_probe_on) {
    // A draw-state commit's r3 is the device, and the probe samples command-buffer positions from
    // it for the probed calls that follow.
    if constexpr (kGroup == HookGroup::kDrawStateCommit) ProbeSetDevice(ctx.r3.u32);
    probe.Enter(ProbeIndexOf(address));
  }

  if constexpr (kGroup == HookGroup::kVertexShaderCreation || kGroup == HookGroup::kPixelShaderCreation) {
    constexpr Stage kStage = kGroup == HookGroup::kVertexShaderCreation ? Stage::kVertex : Stage::kPixel;
    // r3 holds the shader container on entry and the created shader object after the call, so it
    // is read on both sides of the call.
    const uint32_t container = ctx.r3.u32;
    original(ctx, base);
    // Read after the call: a shader created while the renderer's observer was being installed still
    // reaches it.
    if (Observer* observer = GetObserver()) observer->OnShaderCreated(base, kStage, container, ctx.r3.u32);
  } else if constexpr (kGroup == HookGroup::kDrawStateCommit) {
    Observer* observer = GetObserver();
    // Without an observer no position is read; the void result of the trampoline call is returned
    // as is.
    if (!observer) return original(ctx, base);
    const uint32_t device = ctx.r3.u32;
    // The positions before and after the commit bracket the command-buffer words it wrote.
    const uint32_t before = CommandPosition(base, device);
    original(ctx, base);
    observer->OnDrawStateCommit(base, device, before, CommandPosition(base, device));
  } else {
    // A row in group kCall must name a real Api; a kCall row with kNoApi fails to compile.
    static_assert(kApi != kNoApi);
    Observer* observer = GetObserver();
    if (!observer) return original(ctx, base);
    Call call{};
    call.api = kApi;
    call.function = address;
    // Like the probe's copy, the arguments are taken before the call, so the report shows what the
    // game passed in.
    for (size_t i = 0; i < std::size(call.args); ++i) call.args[i] = zq6rt::HookArg<uint32_t>(ctx, i);
    call.f1 = ctx.f1.f64;
    // HasPositions is evaluated at compile time, and only for those Apis is args[0] read as the
    // device. For every other Api both positions stay zero from the value-initialised Call.
    if constexpr (HasPositions(kApi)) call.position_before = CommandPosition(base, call.args[0]);
    original(ctx, base);
    // r3 after the call is the function's return value.
    call.result = ctx.r3.u32;
    if constexpr (HasPositions(kApi)) call.position_after = CommandPosition(base, call.args[0]);
    observer->OnCall(base, call);
  }
}

}  // namespace

// The array converts to a span over its 47 rows, which stays valid for the whole process.
std::span<const HookRow> HookTable() { return kHooks; }

}  // namespace zq6gfx::d3d

// The hooks themselves: C linkage, the names of their override slots.
using zq6gfx::d3d::Api;
using zq6gfx::d3d::kNoApi;
// Each hook takes the name sub_<address>, matching its override slot, and calls its trampoline
// __imp__sub_<address>.
#define ZQ6_D3D_DEFINE_HOOK(address, group, api)                                                              \
  extern "C" void sub_##address(PPCContext& ctx, uint8_t* base) {                                             \
    zq6gfx::d3d::RunHook<zq6gfx::d3d::HookGroup::group, api>(0x##address, &__imp__sub_##address, ctx, base); \
  }
ZQ6_D3D_HOOKS(ZQ6_D3D_DEFINE_HOOK)
#undef ZQ6_D3D_DEFINE_HOOK
