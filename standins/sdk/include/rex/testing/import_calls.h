// Test seam of the SDK's kernel exports `__imp__<Export>`: every call is counted per import slot (the
// slot numbers of zq6_lists.h) and the last one remembered, so tests can see which export a host
// table entry reached and with what. Until an export is given real behaviour it answers r3 = 0.
#pragma once

#include <rex/ppc.h>

#include <cstdint>

namespace rex::testing {

struct ImportCall {
  uint64_t count = 0;               // calls since the last reset
  const PPCContext* ctx = nullptr;  // context of the last call
  const uint8_t* base = nullptr;    // guest memory base of the last call
  uint32_t args[6] = {};            // low words of r3 to r8 when the last call began
};

ImportCall ImportCalls(uint32_t slot);
void ResetImportCalls();

// Runs `behaviour` in place of the export's own answer (after the call is recorded); null restores it.
void SetImportBehaviour(uint32_t slot, PPCFunc* behaviour);

// The export's own answer, for a behaviour that wraps it (to break a real answer on purpose).
void RunOwnAnswer(uint32_t slot, PPCContext& ctx, uint8_t* base);

}  // namespace rex::testing
