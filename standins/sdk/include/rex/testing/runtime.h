// Test controls of the runtime: statuses the next calls answer with, so that applications can be
// tested at the SDK's failure bound.
#pragma once

#include <rex/ppc.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace rex::memory {
class Memory;
}

namespace rex::testing {

// The status the next Runtime::Setup returns after its work (none: its own status). One use.
void SetNextSetupStatus(std::optional<uint32_t> status);
// The status the next Runtime::LoadXexImage returns after its work (none: its own status). One use.
void SetNextXexLoadStatus(std::optional<uint32_t> status);

// What the loaded image would ask of its threads, for hosts that run guest code without loading one.
void SetGuestThreadDefaults(uint32_t stack_size, uint32_t tls_slot_count, uint32_t tls_data_size);
// Runs body on the calling host thread as a guest thread of the runtime, with its stack, PCR, KTHREAD
// and TLS block laid out as for the runtime's main thread (start address, no creation flags); false when
// guest memory is full.
bool RunAsGuestThread(memory::Memory& memory, uint32_t start_address,
                      const std::function<void(PPCContext& ctx, uint8_t* base)>& body);

}  // namespace rex::testing
