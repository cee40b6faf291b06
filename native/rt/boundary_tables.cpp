// The import and override tables, the pass-through wrappers and the fallbacks of host functions that
// have not landed yet (generated lists: import_trace.gen, zq6host_stubs.gen; see README.md).
#include "rt/boundary.h"

// A pass-through wrapper: the SDK's export of the same name under a trace scope whose id is its slot.
#define ZQ6_PASSTHROUGH(slot, name)                                                       \
  extern "C" void __wrap___imp__##name(PPCContext& ctx, uint8_t* base) {                  \
    ::zq6rt::trace::Scope<PPCContext> scope(ctx, slot, ::zq6rt::trace::kKindPassThrough); \
    __imp__##name(ctx, base);                                                             \
  }
#include "import_trace.gen"
#undef ZQ6_PASSTHROUGH

// Until its owner lands, a host implementation is the SDK's export under its host trace scope, and a
// replacement only runs the game's own function.
#define ZQ6_PENDING_IMPORT(slot, name)                                   \
  extern "C" void __wrap___imp__##name(PPCContext& ctx, uint8_t* base) { \
    ZQ6_TRACE_HOOK(ctx, #name);                                          \
    __imp__##name(ctx, base);                                            \
  }
#define ZQ6_PENDING_OVERRIDE(slot, name) \
  extern "C" void name(PPCContext& ctx, uint8_t* base) { __imp__##name(ctx, base); }
#include "zq6host_stubs.gen"
#undef ZQ6_PENDING_IMPORT
#undef ZQ6_PENDING_OVERRIDE

#define ZQ6_IMPORT_ENTRY(slot, name, kind) &__wrap___imp__##name,
#define ZQ6_OVERRIDE_ENTRY(slot, name, address, kind) &name,
extern "C" {
PPCFunc* const zq6h_imports[zq6lists::kImportCount] = {ZQ6_IMPORT_LIST(ZQ6_IMPORT_ENTRY)};
const uint32_t zq6h_import_count = zq6lists::kImportCount;
const uint64_t zq6h_imports_hash = zq6lists::kImportsHash;
PPCFunc* const zq6h_overrides[zq6lists::kOverrideCount] = {ZQ6_OVERRIDE_LIST(ZQ6_OVERRIDE_ENTRY)};
const uint32_t zq6h_override_count = zq6lists::kOverrideCount;
const uint64_t zq6h_overrides_hash = zq6lists::kOverridesHash;
PPCFunc* zq6h_originals[zq6lists::kOverrideCount] = {};
}
