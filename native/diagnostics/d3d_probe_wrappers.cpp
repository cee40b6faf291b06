// The probed-function table's checks and the generated probe wrappers: one per probed game function
// without a hand-written D3D hook, in that function's override slot.
//
// A wrapper with the probe off is a flag test and a tail jump to the game's function, so it costs next to
// nothing; the probed path lives out of line in detail::ProbedCall, which keeps the off path free of a
// stack frame and of saved registers.
#include <algorithm>

#include "diagnostics/d3d_probe.h"
#include "rt/boundary.h"

namespace zq6gfx::d3d {
namespace {

constexpr bool StrictlyAscending() {
  for (uint32_t i = 1; i < kProbeFunctionCount; ++i) {
    if (kProbeFunctions[i - 1] >= kProbeFunctions[i]) return false;
  }
  return true;
}

constexpr bool Probed(uint32_t address) {
  return std::find(std::begin(kProbeFunctions), std::end(kProbeFunctions), address) != std::end(kProbeFunctions);
}

// The rows the game's D3D block and its hooks fix; a list edit that moves one fails the build.
struct Row {
  uint32_t index;
  uint32_t address;
};
constexpr Row kFixedRows[] = {
    {0, 0x823B0010},   {1, 0x823B0058},   {2, 0x823B0110},   {3, 0x823B0140},   {906, 0x823DFE08},
    {907, 0x823DFF78}, {908, 0x823DFFE0}, {909, 0x82539990}, {910, 0x82539B68}, {911, 0x82539D48},
    // The D3D hooks.
    {240, 0x823BCA80}, {242, 0x823BCBD8}, {250, 0x823BD238}, {251, 0x823BD358}, {255, 0x823BD580},
    {436, 0x823BF2F0}, {438, 0x823BF3E0}, {440, 0x823BF478}, {442, 0x823BF568}, {444, 0x823BF600},
    {446, 0x823BF658}, {448, 0x823BF6F0}, {450, 0x823BF768}, {451, 0x823BF7C8}, {452, 0x823BF810},
    {453, 0x823BF870}, {454, 0x823BF8B0}, {456, 0x823BF930}, {458, 0x823BF9B0}, {460, 0x823BFA20},
    {462, 0x823BFA70}, {464, 0x823BFAC0}, {466, 0x823BFB10}, {468, 0x823BFB68}, {470, 0x823BFBC0},
    {478, 0x823BFE20}, {480, 0x823BFFC8}, {491, 0x823C0718}, {492, 0x823C0A80}, {498, 0x823C1EA8},
    {506, 0x823C2770}, {513, 0x823C3C68}, {514, 0x823C3D30}, {516, 0x823C3D90}, {517, 0x823C3E40},
    {550, 0x823C6FB8}, {551, 0x823C7458}, {554, 0x823C74D8}, {555, 0x823C7A08}, {556, 0x823C7DF0},
    {598, 0x823CA620}, {599, 0x823CA638}, {637, 0x823CBD70}, {638, 0x823CBE80}, {639, 0x823CBF70},
    {704, 0x823CF950}, {778, 0x823D4CC8},
};

constexpr bool FixedRowsHold() {
  for (const Row& row : kFixedRows) {
    if (kProbeFunctions[row.index] != row.address) return false;
  }
  return true;
}

static_assert(kProbeFunctionCount == 912);
static_assert(StrictlyAscending());
static_assert(FixedRowsHold());
static_assert(!Probed(0x823C6B50), "the spin hook's function has a hook of its own");

// Each wrapper's address is the probe table's row of its index.
#define ZQ6_PROBE_WRAPPER(index, address) static_assert(kProbeFunctions[index] == 0x##address);
#define ZQ6_PROBE_HOOKED(index, address) static_assert(kProbeFunctions[index] == 0x##address);
#include "d3d_probe.gen"
#undef ZQ6_PROBE_WRAPPER
#undef ZQ6_PROBE_HOOKED

}  // namespace
}  // namespace zq6gfx::d3d

#define ZQ6_PROBE_WRAPPER(index, address)                                                   \
  extern "C" void sub_##address(PPCContext& ctx, uint8_t* base) {                           \
    if (__builtin_expect(zq6gfx::d3d::detail::g_probe_on, false)) {                         \
      return zq6gfx::d3d::detail::ProbedCall(index, &__imp__sub_##address, ctx, base);      \
    }                                                                                       \
    return __imp__sub_##address(ctx, base);                                                 \
  }
#define ZQ6_PROBE_HOOKED(index, address)
#include "d3d_probe.gen"
#undef ZQ6_PROBE_WRAPPER
#undef ZQ6_PROBE_HOOKED
