// Small pieces on the game-module boundary: the spin hint handed to the game, the spin-pause hook of
// the game function at 0x823C6B50, and the two content-package hooks.
#pragma once

#include <cstdint>
#include <string>

// The game's busy-wait loops call it: pause, then yield now and then, then sleep once a thread keeps
// spinning. (The hooks sub_823C6B50, __wrap___imp__XamContentCreateEnumerator and
// __wrap___imp__XamContentCreateEx are declared with the tables, in rt/boundary.h.)
extern "C" void zq6_spin_hint();

// True when the game has opened a content package of exactly this file name (case-sensitive).
bool Zq6ContentOpened(const std::string& name);

namespace zq6rt::hooks {

// The spin hint's settings, decided once per process from ZQ6_SPIN_YIELD, ZQ6_SPIN_SLEEP_AFTER and
// ZQ6_SPIN_SLEEP_US.
struct SpinSettings {
  bool yield_on = true;
  uint32_t sleep_after = 2000;  // spins of one burst after which every call sleeps
  int64_t sleep_ns = 30000;     // 0 or less: never sleep
};

// Null stands for an unset variable.
SpinSettings SpinSettingsFrom(const char* yield, const char* sleep_after, const char* sleep_us);
const SpinSettings& CurrentSpinSettings();

// One thread's spinning so far.
struct SpinState {
  uint64_t last = 0;   // time-stamp counter at the previous call, or after the last sleep
  uint32_t spins = 0;  // calls of the current burst (counted only while sleeping is enabled)
  uint32_t n = 0;      // calls that reached the yield step
};

enum class SpinAction { kNone, kYield, kSleep };

// What one spin-hint call does at time-stamp counter tsc, besides its pause. After a sleep the caller
// sets state.last to the counter read after the sleep.
SpinAction SpinStep(SpinState& state, const SpinSettings& settings, uint64_t tsc);

}  // namespace zq6rt::hooks
