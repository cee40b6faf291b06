// The console's video exports the host relies on: the display mode, the guest timer's frequency and
// the swap, which places the swap packet in the room the game reserved for it.
#include <rex/chrono/clock.h>
#include <rex/ppc.h>

#include <bit>

#include "guest_be.h"
#include "kernel_exports.h"
#include "zq6_lists.h"

namespace rex::kernel {

namespace {

// The console's video mode as this runtime presents it: 1280 x 720, widescreen, high definition, 60 Hz.
constexpr uint32_t kDisplayWidth = 1280;
constexpr uint32_t kDisplayHeight = 720;
constexpr uint32_t kVideoMode[] = {
    kDisplayWidth, kDisplayHeight,
    0,                           // interlaced
    1,                           // widescreen
    1,                           // high definition
    std::bit_cast<uint32_t>(60.0f),  // refresh rate
    1,                           // video standard: NTSC
    0x4A, 1,                     // the console's two constant words that follow
};

// The swap packet: a type-3 header of opcode 0x64 with four payload words, the magic, the front buffer's
// physical address, the display's width and height.
constexpr uint32_t kSwapHeader = 0xC0036400;
constexpr uint32_t kSwapMagic = 0x53574150;
constexpr uint32_t kSwapDwords = 5;
constexpr uint32_t kFillerPacket = 0x80000000;  // type 2: no operation

// r3 the guest record to fill.
void VdQueryVideoMode(PPCContext& ctx, uint8_t* base) {
  const uint32_t record = ctx.r3.u32;
  if (record == 0) return;
  for (uint32_t i = 0; i < std::size(kVideoMode); ++i) guest::Store32(base, record + 4 * i, kVideoMode[i]);
}

void KeQueryPerformanceFrequency(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = chrono::Clock::kGuestTickFrequency; }

// r3 the dwords reserved for the swap packet (0: none), r4 the front buffer's six-word texture fetch
// constant (0: no front buffer), r5 how many dwords were reserved. Too little room: nothing is written.
void VdSwap(PPCContext& ctx, uint8_t* base) {
  const uint32_t room = ctx.r3.u32, fetch = ctx.r4.u32, reserved = ctx.r5.u32;
  ctx.r3.u64 = 0;
  if (room == 0 || reserved < kSwapDwords) return;
  // The fetch constant's second word holds the base address in its bits 12 to 31.
  const uint32_t front = fetch ? (guest::Load32(base, fetch + 4) & 0xFFFFF000u) & 0x1FFFFFFFu : 0;
  const uint32_t packet[kSwapDwords] = {kSwapHeader, kSwapMagic, front, kDisplayWidth, kDisplayHeight};
  for (uint32_t i = 0; i < kSwapDwords; ++i) guest::Store32(base, room + 4 * i, packet[i]);
  for (uint32_t i = kSwapDwords; i < reserved; ++i) guest::Store32(base, room + 4 * i, kFillerPacket);
}

}  // namespace

std::span<const ExportAnswer> VideoExportAnswers() {
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_VdQueryVideoMode, &VdQueryVideoMode},
      {zq6lists::kImp_KeQueryPerformanceFrequency, &KeQueryPerformanceFrequency},
      {zq6lists::kImp_VdSwap, &VdSwap},
  };
  return kAnswers;
}

}  // namespace rex::kernel
