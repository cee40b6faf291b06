// The D3D call probe: what the D3D hooks and the frame-swap hook tell it about the game's graphics calls.
//
// Every operation is cheap and does nothing while the probe is off. Callers test detail::g_probe_on
// first, then pair ProbeEnter and ProbeLeave on one thread with the same index and argument words
// (calls may nest), and pass only indices that ProbeIndexOf answered.
//
// This build records nothing: the probe is never switched on, no function has a probe index, and the
// operations do nothing, unless a test installs a recording probe (InstallTestProbe).
#pragma once

#include <array>
#include <cstdint>

namespace zq6gfx::d3d {

// The six argument words r3 to r8 of a call (their low 32 bits), as the caller gathered them.
using ProbeArgs = std::array<uint32_t, 6>;

inline constexpr uint32_t kNotProbed = 0xFFFFFFFF;

namespace detail {
// True while the probe records; written before any game code runs, read without a lock.
extern bool g_probe_on;
}  // namespace detail

// The probe index of the game function at the guest address, or kNotProbed.
uint32_t ProbeIndexOf(uint32_t address);
// Entry of a probed call, before the game's function runs.
void ProbeEnter(uint32_t index, const ProbeArgs& args, const uint8_t* base);
// Return of a probed call: result is the low word of r3 after the game's function.
void ProbeLeave(uint32_t index, uint32_t result, const ProbeArgs& args, const uint8_t* base);
// Names the D3D device whose command-buffer position (its word at +48) the probe samples.
void ProbeSetDevice(uint32_t device);
// One frame ends: the swap's r3 to r8.
void ProbeFrameMark(const ProbeArgs& args, const uint8_t* base);

// A probe that a test installs in place of the recorder, to see what the hooks tell it.
class TestProbe {
 public:
  virtual ~TestProbe() = default;
  virtual uint32_t IndexOf(uint32_t address) = 0;
  virtual void Enter(uint32_t index, const ProbeArgs& args, const uint8_t* base) = 0;
  virtual void Leave(uint32_t index, uint32_t result, const ProbeArgs& args, const uint8_t* base) = 0;
  virtual void SetDevice(uint32_t device) = 0;
  virtual void FrameMark(const ProbeArgs& args, const uint8_t* base) = 0;
};

// Installs the probe (null removes it) and switches detail::g_probe_on with it. Only while no game
// code runs: the flag is read without a lock.
void InstallTestProbe(TestProbe* probe);

}  // namespace zq6gfx::d3d
