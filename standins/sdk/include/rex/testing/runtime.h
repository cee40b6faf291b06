// Test controls of the runtime: statuses the next calls answer with, so that applications can be
// tested at the SDK's failure bound.
#pragma once

#include <cstdint>
#include <optional>

namespace rex::testing {

// The status the next Runtime::Setup returns after its work (none: its own status). One use.
void SetNextSetupStatus(std::optional<uint32_t> status);
// The status the next Runtime::LoadXexImage returns after its work (none: its own status). One use.
void SetNextXexLoadStatus(std::optional<uint32_t> status);

}  // namespace rex::testing
