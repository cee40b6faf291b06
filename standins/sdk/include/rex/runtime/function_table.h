// The SDK runtime's table of translated functions, for calls whose guest target is known only at
// run time.
#pragma once

#include <cstdint>

#include <rex/ppc.h>
#include <rex/ppc_image.h>

namespace rex::runtime {

// The host function of a guest code address, or null: always null before the runtime's set-up.
PPCFunc* ResolveIndirectFunction(uint32_t guest_address);

// Made by the runtime's set-up from the image's function list (null empties it). The image record is
// copied; its function list must outlive its use.
void SetFunctionTable(const PPCImageInfo* image);

}  // namespace rex::runtime
