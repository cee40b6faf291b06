// What the graphics model (graphics_state.cpp), its verification (graphics_verify.cpp) and its reports
// (graphics_report.cpp) share: the bounded readers of guest memory, the draw kinds and the process-wide
// counters of the checks. Internal to the diagnostics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "diagnostics/graphics_state.h"
#include "os/guest_bytes.h"

namespace zq6gfx::d3d::detail {

// Addresses are 64-bit sums of guest values: whatever the game passes, nothing is read outside guest
// addresses [0, 2^32). A word that would reach past the top reads as 0.
inline constexpr uint64_t kGuestEnd = uint64_t{1} << 32;

inline uint32_t Word(const uint8_t* base, uint64_t address) {
  return address + 4 <= kGuestEnd ? zq6k::mem::LoadBE<uint32_t>(base + address) : 0;
}
inline uint16_t Half(const uint8_t* base, uint64_t address) {
  return address + 2 <= kGuestEnd ? zq6k::mem::LoadBE<uint16_t>(base + address) : 0;
}
inline uint8_t Byte(const uint8_t* base, uint64_t address) { return address < kGuestEnd ? base[address] : 0; }

inline bool IsDraw(Api api) {
  return api == Api::DrawVertices || api == Api::DrawIndexedVertices || api == Api::DrawIndexedVerticesUP ||
         api == Api::BeginVertices;
}
// Index into the "by_function" counters.
inline int DrawIndex(Api api) { return static_cast<int>(api) - static_cast<int>(Api::DrawVertices); }
// The inline draws supply stream 0 (vertex slot 95) in the call itself.
inline bool IsInline(Api api) { return api == Api::DrawIndexedVerticesUP || api == Api::BeginVertices; }

// Per check, process-wide: how often it ran and how often it failed. A new model starts them at 0.
extern std::array<std::atomic<uint64_t>, kCheckCount> g_checks;
extern std::array<std::atomic<uint64_t>, kCheckCount> g_mismatches;

}  // namespace zq6gfx::d3d::detail
