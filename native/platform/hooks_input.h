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

// The console's gamepad record (buttons, triggers, sticks), big-endian in guest memory, kAt bytes into the
// record that holds it: the pad state and the pad capabilities both lay it out from byte 4.
template <size_t kAt>
struct GuestGamepad {
  using Buttons = zq6k::mem::BEField<uint16_t, kAt + 0>;
  using LeftTrigger = zq6k::mem::BEField<uint8_t, kAt + 2>;
  using RightTrigger = zq6k::mem::BEField<uint8_t, kAt + 3>;
  using ThumbLX = zq6k::mem::BEField<int16_t, kAt + 4>;
  using ThumbLY = zq6k::mem::BEField<int16_t, kAt + 6>;
  using ThumbRX = zq6k::mem::BEField<int16_t, kAt + 8>;
  using ThumbRY = zq6k::mem::BEField<int16_t, kAt + 10>;
};

// The console's pad state.
struct GuestPadState : GuestGamepad<4> {
  using PacketNumber = zq6k::mem::BEField<uint32_t, 0>;
  static constexpr size_t kSize = 16;
};
static_assert(GuestPadState::ThumbRY::kEnd == GuestPadState::kSize);

// The console's pad capabilities.
struct GuestPadCaps : GuestGamepad<4> {
  using Type = zq6k::mem::BEField<uint8_t, 0>;
  using SubType = zq6k::mem::BEField<uint8_t, 1>;
  using Flags = zq6k::mem::BEField<uint16_t, 2>;
  using LeftMotor = zq6k::mem::BEField<uint16_t, 16>;
  using RightMotor = zq6k::mem::BEField<uint16_t, 18>;
  static constexpr size_t kSize = 20;
};
static_assert(GuestPadCaps::RightMotor::kEnd == GuestPadCaps::kSize);

}  // namespace zq6plat
