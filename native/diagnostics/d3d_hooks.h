// The hooks over the game's own D3D functions, and what each reports to the installed observer
// (gpu/d3d_observer.h).
//
// 47 of the game's D3D functions are replaced by host functions (the "d3d" rows of the override list).
// Each runs the game's own function once, through its trampoline, and then tells the one installed
// observer what happened: a shader object created from a shader container, the draw state committed
// into the command buffer, or one of 44 other calls. Without an observer they only run the game's
// function (and feed the call probe when it is on). They never change a register the game's function
// left.
#pragma once

#include <cstdint>
#include <span>

#include "gpu/d3d_observer.h"

namespace zq6gfx::d3d {

// What a hook does besides running the game's function.
enum class HookGroup : uint8_t {
  kVertexShaderCreation,  // OnShaderCreated, stage vertex
  kPixelShaderCreation,   // OnShaderCreated, stage pixel
  kDrawStateCommit,       // OnDrawStateCommit, and names the probe's device
  kCall,                  // OnCall with the row's Api
};

struct HookRow {
  uint32_t address;  // guest address of the replaced game function
  HookGroup group;
  Api api;           // the kind reported by a kCall hook; meaningless for the other groups
};

// The 47 hooks, in the override list's order.
std::span<const HookRow> HookTable();

}  // namespace zq6gfx::d3d
