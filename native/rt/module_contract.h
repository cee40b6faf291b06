// The module contract: the records host and game module exchange when the host opens libzq6game.so.
// Shared by the host's loader and the game module (which is built outside this program): the layout is
// fixed, and every field's offset is checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rex/ppc.h>
#include <rex/ppc_image.h>

// Everything the game may use of the host. One static record, complete before zq6game_open is called
// and unchanged for the life of the process. Little-endian, natural alignment, 8-byte pointers.
struct ModuleContract {
  uint32_t version;  // 1
  uint32_t size;     // 128
  uint64_t identity;
  uint64_t imports_hash;
  uint64_t overrides_hash;
  uint32_t import_count;
  uint32_t override_count;
  PPCFunc* (*resolve_indirect)(uint32_t address);
  uint64_t (*guest_tick_count)();
  void (*global_lock)();
  void (*global_unlock)();
  bool (*global_try_lock)();
  bool (*mmio_load)(uint32_t address, uint32_t* value);
  bool (*mmio_store)(uint32_t address, uint32_t value);
  void (*log)(int32_t level, const char* text, size_t length);
  void (*spin_hint)();
  PPCFunc* const* imports;
  PPCFunc* const* overrides;
};

// The module's answer, owned by the module; the host only reads it.
struct ModuleReply {
  uint32_t version;  // 1
  uint32_t size;     // 64
  uint64_t identity;
  uint64_t imports_hash;
  uint64_t overrides_hash;
  uint32_t import_count;
  uint32_t override_count;
  const rex::PPCImageInfo* image;
  PPCFunc* const* originals;  // override_count entries: the game's own version of each replaced function
  const char* error;          // null when the module accepts the contract
};

static_assert(sizeof(ModuleContract) == 128);
static_assert(offsetof(ModuleContract, identity) == 8 && offsetof(ModuleContract, imports_hash) == 16);
static_assert(offsetof(ModuleContract, overrides_hash) == 24 && offsetof(ModuleContract, import_count) == 32);
static_assert(offsetof(ModuleContract, override_count) == 36 && offsetof(ModuleContract, resolve_indirect) == 40);
static_assert(offsetof(ModuleContract, guest_tick_count) == 48 && offsetof(ModuleContract, global_lock) == 56);
static_assert(offsetof(ModuleContract, global_unlock) == 64 && offsetof(ModuleContract, global_try_lock) == 72);
static_assert(offsetof(ModuleContract, mmio_load) == 80 && offsetof(ModuleContract, mmio_store) == 88);
static_assert(offsetof(ModuleContract, log) == 96 && offsetof(ModuleContract, spin_hint) == 104);
static_assert(offsetof(ModuleContract, imports) == 112 && offsetof(ModuleContract, overrides) == 120);
static_assert(sizeof(ModuleReply) == 64);
static_assert(offsetof(ModuleReply, identity) == 8 && offsetof(ModuleReply, imports_hash) == 16);
static_assert(offsetof(ModuleReply, overrides_hash) == 24 && offsetof(ModuleReply, import_count) == 32);
static_assert(offsetof(ModuleReply, override_count) == 36 && offsetof(ModuleReply, image) == 40);
static_assert(offsetof(ModuleReply, originals) == 48 && offsetof(ModuleReply, error) == 56);

inline constexpr uint32_t kModuleContractVersion = 1;

// The game module's only exported symbol.
extern "C" {
typedef ModuleReply* Zq6GameOpen(const ModuleContract* contract);
}
