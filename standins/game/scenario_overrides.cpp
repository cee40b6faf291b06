// Replaced game functions: the host's override reaches the game's own version through its trampoline;
// the spin-pause hook and the host's memory copy answer as the game's functions would.
#include <cstring>

#include "demo_guest.h"

// The game's spin-pause function answers 1 on every second call.
DEMO_ORIGINAL(zq6lists::kOvr_sub_823C6B50) {
  ctx.r3.u64 = demo::OriginalCalls(zq6lists::kOvr_sub_823C6B50) % 2 == 0 ? 1 : 0;
}

// The game's memory copy: r3 destination, r4 source, r5 length; returns the destination.
DEMO_ORIGINAL(zq6lists::kOvr_sub_826A85E8) { std::memmove(base + ctx.r3.u32, base + ctx.r4.u32, ctx.r5.u32); }

DEMO_SCENARIO(400, "replaced game functions") {
  const uint32_t before0 = demo::OriginalCalls(0);
  const uint32_t before1 = demo::OriginalCalls(1);
  guest.CallGame(0, {});
  guest.CallGame(1, {});
  guest.Check(demo::OriginalCalls(0) == before0 + 1, "slot 0 reaches its original");
  guest.Check(demo::OriginalCalls(1) == before1 + 1, "slot 1 reaches its original");

  // The spin-pause hook leaves the original's answer alone: 0, then 1.
  PPCContext& ctx = guest.ctx();
  ctx.r4.u64 = 0x4444;
  guest.Check(guest.CallGame(zq6lists::kOvr_sub_823C6B50, {}) == 0, "spin-pause first answer");
  ctx.r4.u64 = 0x4444;
  guest.Check(guest.CallGame(zq6lists::kOvr_sub_823C6B50, {}) == 1 && ctx.r4.u32 == 0x4444,
              "spin-pause second answer");

  const uint32_t src = guest.scratch() + 0x200;
  const uint32_t dst = guest.scratch() + 0x300;
  uint8_t* base = guest.base();
  for (uint32_t i = 0; i < 64; ++i) base[src + i] = uint8_t(i * 7 + 1);
  std::memset(base + dst, 0, 64);
  guest.Check(guest.CallGame(zq6lists::kOvr_sub_826A85E8, {dst, src, 64}) == dst &&
                  std::memcmp(base + dst, base + src, 64) == 0,
              "guest memory copy");
}
