// The import slots whose host function is generated (pass-through wrappers, and fallbacks of host
// implementations that have not landed), read from the generator's own lists. Landed host
// implementations may answer natively and read guest memory: their owners test them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zq6test {

inline const std::vector<uint32_t>& PassThroughSlots() {
  static const std::vector<uint32_t> slots = {
#define ZQ6_PASSTHROUGH(slot, name) slot,
#include "import_trace.gen"
#undef ZQ6_PASSTHROUGH
  };
  return slots;
}

inline const std::vector<uint32_t>& PendingImportSlots() {
  static const std::vector<uint32_t> slots = {
#define ZQ6_PENDING_IMPORT(slot, name) slot,
#define ZQ6_PENDING_OVERRIDE(slot, name)
#include "zq6host_stubs.gen"
#undef ZQ6_PENDING_IMPORT
#undef ZQ6_PENDING_OVERRIDE
  };
  return slots;
}

// Both, ascending.
inline std::vector<uint32_t> GeneratedImportSlots() {
  std::vector<uint32_t> slots = PassThroughSlots();
  slots.insert(slots.end(), PendingImportSlots().begin(), PendingImportSlots().end());
  std::sort(slots.begin(), slots.end());
  return slots;
}

}  // namespace zq6test
