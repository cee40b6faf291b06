// What the SDK's SDL3 families share among themselves (no SDL header of either version here).
#pragma once

#include <cstdint>
#include <mutex>

namespace zq6sdl3 {

// Held while a subsystem is shut down and while the virtual-pad script runs one command.
std::recursive_mutex& SubsystemMutex();

// Starts the REX_TEST_VIRTUAL_PADS script once per process, when that variable names a file.
void StartVirtualPadScript();

// Test overrides of what SDL2 cannot tell, by SDL3 joystick id; false when none is set.
bool ConnectionOverride(uint32_t id, int* state);
bool PowerOverride(uint32_t id, int* state);

}  // namespace zq6sdl3
