// The demo module's image and the contract it was handed, for its entry (demo_module.cpp).
#pragma once

#include <rex/ppc.h>
#include <rex/ppc_image.h>

#include "rt/module_contract.h"

namespace demo {

// The image description, with its function table: the overrides' routes and the game's callbacks of
// every scenario file, by guest address.
rex::PPCImageInfo* Image();

// The game's own functions in override-slot order; the entry hands this array to the host (and a faulty
// variant may empty one slot of it).
PPCFunc** Originals();

// Records the contract zq6game_open accepted (what demo::Contract() answers).
void SetContract(const ModuleContract* contract);

}  // namespace demo
