// The one native guest memory of a kernel test process, installed as the process-wide memory before
// the first hook runs. Every fixture that needs the process-wide memory takes this one: the hooks'
// tables (object slots, thread blocks) keep pointing into the first memory installed, so a second one
// would leave them pointing at guest addresses the new memory never handed out.
#pragma once

#include <string>

#include "kernel/mem/memory.h"

namespace kernel_test {

// Null when no guest address space can be reserved here. Never freed.
inline zq6k::mem::Memory* ProcessMemory() {
  static zq6k::mem::Memory* const memory = [] {
    std::string error;
    zq6k::mem::Memory* m = zq6k::mem::Memory::Create(&error).release();
    if (m) zq6k::mem::SetGlobalMemory(m);
    return m;
  }();
  return memory;
}

}  // namespace kernel_test
