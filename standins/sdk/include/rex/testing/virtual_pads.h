// Virtual controllers for tests (no device is plugged into a test machine): SDL's own virtual
// joysticks, seen by every SDL joystick and gamepad call like real devices. SDL's joystick subsystem
// must be running. Ids are SDL3 joystick ids.
//
// A zq6 process runs the same commands from the file named by REX_TEST_VIRTUAL_PADS, one per line, on a
// thread of its own that starts once SDL's joystick subsystem runs (a named pipe lets a test pace it):
//   attach <slot> <gamepad|guitar|unknown|N> <vvvv>:<pppp> <buttons> <axes> <hats> <name...>
//   press <slot> <button>      release <slot> <button>
//   axis <slot> <axis> <value> hat <slot> <hat> <mask>
//   wireless <slot> <0|1>      detach <slot>      wait <ms>
// A line that does not parse is reported once on standard error and skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rex::testing {

struct VirtualPad {
  int type = 1;  // SDL joystick type: 0 unknown, 1 gamepad, 6 guitar, ...
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string name;
  int buttons = 15;
  int axes = 6;
  int hats = 0;
  // Receives rumble requests (low- and high-frequency strength); without it the device has no rumble.
  std::function<void(uint16_t low, uint16_t high)> rumble;
  // Runs inside every joystick update of SDL while the device is present, on the updating thread.
  std::function<void()> update;
};

// The new device's id; 0 when SDL refused it (see SDL_GetError).
uint32_t AttachVirtualPad(const VirtualPad& pad);
// Unplugs the device; false for an id that is not an attached virtual pad.
bool DetachVirtualPad(uint32_t id);
bool SetVirtualButton(uint32_t id, int button, bool down);
bool SetVirtualAxis(uint32_t id, int axis, int16_t value);
bool SetVirtualHat(uint32_t id, int hat, uint8_t mask);

// What SDL2 cannot tell about a device: its connection (SDL3's numbers: 1 wired, 2 wireless) and power
// state (SDL3's: 1 on battery, 2 no battery, 3 charging, 4 charged). A negative state clears the
// override.
void SetVirtualConnectionState(uint32_t id, int state);
void SetVirtualPowerState(uint32_t id, int state);

}  // namespace rex::testing
