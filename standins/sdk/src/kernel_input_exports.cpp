// The console's pad exports over the runtime's input system.
#include <rex/input/input_system.h>
#include <rex/ppc.h>

#include <cstring>

#include "kernel_exports.h"
#include "zq6_lists.h"

namespace rex::kernel {

namespace {

constexpr uint32_t kAnyUserFlag = 1u << 30;

// User 255 and the any-user flag read the first user.
uint32_t UserOf(uint32_t user, uint32_t flags) { return (user & 0xFF) == 0xFF || (flags & kAnyUserFlag) ? 0 : user; }

// r3 user, r4 flags, r5 the guest's 16-byte state record.
void XamInputGetState(PPCContext& ctx, uint8_t* base) {
  const uint32_t user = ctx.r3.u32, flags = ctx.r4.u32, record = ctx.r5.u32;
  if (record == 0) {
    ctx.r3.u64 = input::kBadArguments;
    return;
  }
  input::X_INPUT_STATE state{};
  const uint32_t result = input::WithProcessInputSystem(
      [&](input::InputSystem& system) { return system.GetState(UserOf(user, flags), &state); });
  if (result == input::kSuccess) std::memcpy(base + record, &state, sizeof state);
  ctx.r3.u64 = result;
}

// r3 user, r4 flags, r5 the guest's 20-byte capabilities record.
void XamInputGetCapabilities(PPCContext& ctx, uint8_t* base) {
  const uint32_t user = ctx.r3.u32, flags = ctx.r4.u32, record = ctx.r5.u32;
  if (record == 0) {
    ctx.r3.u64 = input::kBadArguments;
    return;
  }
  input::X_INPUT_CAPABILITIES caps{};
  const uint32_t result = input::WithProcessInputSystem(
      [&](input::InputSystem& system) { return system.GetCapabilities(UserOf(user, flags), flags, &caps); });
  if (result == input::kSuccess) std::memcpy(base + record, &caps, sizeof caps);
  ctx.r3.u64 = result;
}

}  // namespace

std::span<const ExportAnswer> InputExportAnswers() {
  static constexpr ExportAnswer kAnswers[] = {
      {zq6lists::kImp_XamInputGetState, &XamInputGetState},
      {zq6lists::kImp_XamInputGetCapabilities, &XamInputGetCapabilities},
  };
  return kAnswers;
}

}  // namespace rex::kernel
