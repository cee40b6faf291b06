// The two tables the host hands the game module, and the functions in them.
//
// zq6h_imports[slot] is __wrap___imp__<Name> of the kernel-import list (zq6_lists.h): a generated
// pass-through wrapper over the SDK's __imp__<Name>, or a host implementation. zq6h_overrides[slot] is
// the host replacement <name> of a game function; it reaches the game's own function through the
// trampoline __imp__<name>, which jumps through zq6h_originals[slot] (filled by the module loader).
// None of these symbols leaves the executable: they are reached only through the tables.
#pragma once

#include <rex/ppc.h>

#include <cstdint>

#include "rt/boundary_trace.h"
#include "zq6_lists.h"

#define ZQ6_BOUNDARY_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
ZQ6_BOUNDARY_HIDDEN extern PPCFunc* const zq6h_imports[zq6lists::kImportCount];
ZQ6_BOUNDARY_HIDDEN extern const uint32_t zq6h_import_count;
ZQ6_BOUNDARY_HIDDEN extern const uint64_t zq6h_imports_hash;
ZQ6_BOUNDARY_HIDDEN extern PPCFunc* const zq6h_overrides[zq6lists::kOverrideCount];
ZQ6_BOUNDARY_HIDDEN extern const uint32_t zq6h_override_count;
ZQ6_BOUNDARY_HIDDEN extern const uint64_t zq6h_overrides_hash;
// All null until the module loader copies the game module's originals in, then unchanged.
ZQ6_BOUNDARY_HIDDEN extern PPCFunc* zq6h_originals[zq6lists::kOverrideCount];
}

#define ZQ6_DECLARE_IMPORT(slot, name, kind)            \
  extern "C" void __imp__##name(PPCContext&, uint8_t*); \
  extern "C" ZQ6_BOUNDARY_HIDDEN void __wrap___imp__##name(PPCContext&, uint8_t*);
ZQ6_IMPORT_LIST(ZQ6_DECLARE_IMPORT)
#undef ZQ6_DECLARE_IMPORT

#define ZQ6_DECLARE_OVERRIDE(slot, name, address, kind)            \
  extern "C" ZQ6_BOUNDARY_HIDDEN void name(PPCContext&, uint8_t*); \
  extern "C" ZQ6_BOUNDARY_HIDDEN void __imp__##name(PPCContext&, uint8_t*);
ZQ6_OVERRIDE_LIST(ZQ6_DECLARE_OVERRIDE)
#undef ZQ6_DECLARE_OVERRIDE

// Opens the trace scope of a host implementation of the kernel export `name` (a string literal) over
// the guest context `ctx`, for the rest of the enclosing block. The event id is looked up once.
#define ZQ6_TRACE_HOOK(ctx, name)                                   \
  static const uint16_t zq6_trace_id_ = ::zq6rt::trace::IdOf(name); \
  ::zq6rt::trace::Scope<PPCContext> zq6_trace_scope_((ctx), zq6_trace_id_, ::zq6rt::trace::kKindHost)
