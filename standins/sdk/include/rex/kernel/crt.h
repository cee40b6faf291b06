// The game's C-runtime heap, set up by the runtime when the image asks for it.
#pragma once

#include <cstdint>

namespace rex::memory {
class Memory;
}

namespace rex::kernel::crt {

// Reserves size_mb MiB of guest memory for the C-runtime heap. False when there is no memory, the size
// is 0 or the guest heap has no room for it.
bool InitHeap(uint32_t size_mb, memory::Memory* memory);

}  // namespace rex::kernel::crt
