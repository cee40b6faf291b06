// The game's pad hooks, XamInputGetState and XamInputGetCapabilities, and the guest records they fill.
//
// With the native entries on (`xam_input`, or a non-empty ZQ6_XAM_INPUT, reading "native" while the host
// has a pad source) the host's pad services answer; otherwise the SDK's exports do. Either answer then
// gets the keyboard play merged in, guitar triggers zeroed and, while the start-up skip window is open,
// a pulsed button, before the game sees it. Their switches, read once:
//   ZQ6_TIMELINE          "T+<s>s first XamInputGetState" once
//   ZQ6_INPUT_LOG         file of every change of a user's buttons: "<steady ns> <user> <packet> <buttons>"
//   ZQ6_INPUT_LOG_AXES    ... with the right stick ("<rx> <ry>"), a move counting above 4096
//   ZQ6_INPUT_TRACE       GETSTATE every 200 calls, PAD on every change, the first two CAPS records per user
//   ZQ6_SKIP_INTRO_BUTTONS, ZQ6_SKIP_INTRO_PERIOD  the pulsed mask (default 0x1000, A) and its half period in
//                         reads (default 4; 0 holds the mask pressed)
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/guest_bytes.h"

namespace zq6plat {

// The console's pad state, big-endian in guest memory.
struct GuestPadState {
  using PacketNumber = zq6k::mem::BEField<uint32_t, 0>;
  using Buttons = zq6k::mem::BEField<uint16_t, 4>;
  using LeftTrigger = zq6k::mem::BEField<uint8_t, 6>;
  using RightTrigger = zq6k::mem::BEField<uint8_t, 7>;
  using ThumbLX = zq6k::mem::BEField<int16_t, 8>;
  using ThumbLY = zq6k::mem::BEField<int16_t, 10>;
  using ThumbRX = zq6k::mem::BEField<int16_t, 12>;
  using ThumbRY = zq6k::mem::BEField<int16_t, 14>;
  static constexpr size_t kSize = 16;
};
static_assert(GuestPadState::ThumbRY::kEnd == GuestPadState::kSize);

// The console's pad capabilities, big-endian in guest memory; the gamepad part is laid out as bytes 4 to
// 15 of the state.
struct GuestPadCaps {
  using Type = zq6k::mem::BEField<uint8_t, 0>;
  using SubType = zq6k::mem::BEField<uint8_t, 1>;
  using Flags = zq6k::mem::BEField<uint16_t, 2>;
  using Buttons = zq6k::mem::BEField<uint16_t, 4>;
  using LeftTrigger = zq6k::mem::BEField<uint8_t, 6>;
  using RightTrigger = zq6k::mem::BEField<uint8_t, 7>;
  using ThumbLX = zq6k::mem::BEField<int16_t, 8>;
  using ThumbLY = zq6k::mem::BEField<int16_t, 10>;
  using ThumbRX = zq6k::mem::BEField<int16_t, 12>;
  using ThumbRY = zq6k::mem::BEField<int16_t, 14>;
  using LeftMotor = zq6k::mem::BEField<uint16_t, 16>;
  using RightMotor = zq6k::mem::BEField<uint16_t, 18>;
  static constexpr size_t kSize = 20;
};
static_assert(GuestPadCaps::RightMotor::kEnd == GuestPadCaps::kSize);

}  // namespace zq6plat
