// The D3D call probe: counts and records the calls of the game's 912 D3D functions to files.
//
// Switched on by ZQ6_D3D_PROBE=<prefix> when StartProbe runs, in the process that hosts the game before
// its code runs (not in the launcher or the mapper, which inherit the switch); ZQ6_D3D_PROBE_WINDOW=<first>:<count>
// records every call of those frames in full (pointer dumps and the PM4 words each call wrote). Outside
// the window only the first 1500 calls of each function are recorded. The files, each <prefix> and its
// suffix, hold host-order records (guest bytes keep their big-endian order):
//   .functions  "%u %08X" per probe index, written at start
//   .events     64-byte events in sequence order: u32 seq, u16 function (0xFFFF: frame), u8 kind
//               (0 enter, 1 leave, 2 frame), u8 thread, u32 args[6], u32 value, u32 deref[6], u32 frame
//   .dumps      72-byte pointer dumps: u32 seq, u8 kind, u8 argument, u16 0, 64 guest bytes
//   .pm4        captures: u32 seq of the leave, u32 guest address of the first word, u32 n, n PM4 words
//   .counts     "%u %08X %llu" per called function, "frames %u", and "window %u %u" with a window
// The recorder thread writes .events, flushes .dumps and .pm4 and replaces .counts every 0.5 s; there is
// no final write at exit. Lines on standard error begin with "D3DPROBE ".
//
// Callers (the generated probe wrappers, the D3D hooks, the VdSwap hook) test detail::g_probe_on first,
// then pair ProbeEnter and ProbeLeave on one thread with the same index and argument words (calls may
// nest), and pass only indices below kProbeFunctionCount. Every guest read of the probe cannot fault.
#pragma once

#include <rex/ppc.h>

#include <array>
#include <cstdint>
#include <iterator>

namespace zq6gfx::d3d {

// The six argument words r3 to r8 of a call (their low 32 bits), as the caller gathered them.
using ProbeArgs = std::array<uint32_t, 6>;

inline constexpr uint32_t kNotProbed = 0xFFFFFFFF;

// The probed functions' guest addresses, strictly ascending: a function's probe index is its position.
// Generated from the override list: its probe-wrapper and D3D-hook rows, in order.
inline constexpr uint32_t kProbeFunctions[] = {
#define ZQ6_PROBE_WRAPPER(index, address) 0x##address,
#define ZQ6_PROBE_HOOKED(index, address) 0x##address,
#include "d3d_probe.gen"
#undef ZQ6_PROBE_WRAPPER
#undef ZQ6_PROBE_HOOKED
};
inline constexpr uint32_t kProbeFunctionCount = static_cast<uint32_t>(std::size(kProbeFunctions));

namespace detail {
// True while the probe records; written before any game code runs, read without a lock.
extern bool g_probe_on;
// The probed path of a generated wrapper: enter, the game's function through its trampoline, leave.
void ProbedCall(uint32_t index, PPCFunc* original, PPCContext& ctx, uint8_t* base);
}  // namespace detail

// Reads the switches and, when ZQ6_D3D_PROBE names a prefix, starts recording; once per process, later
// calls do nothing.
void StartProbe();
// The probe index of the game function at the guest address, or kNotProbed. Works with the probe off.
uint32_t ProbeIndexOf(uint32_t address);
// Entry of a probed call, before the game's function runs.
void ProbeEnter(uint32_t index, const ProbeArgs& args, const uint8_t* base);
// Return of a probed call: result is the low word of r3 after the game's function.
void ProbeLeave(uint32_t index, uint32_t result, const ProbeArgs& args, const uint8_t* base);
// Names the D3D device whose command-buffer position (its big-endian word at +48) the probe samples.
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

// Installs the probe (null removes it) and switches detail::g_probe_on with it (a running recorder keeps
// it on). Only while no game code runs: the flag is read without a lock.
void InstallTestProbe(TestProbe* probe);

}  // namespace zq6gfx::d3d
