/*
 * Creates the native guest arena once per process, hands its base and file descriptor to the SDK
 * runtime, and with flag heaps "native" also installs a heap authority over that arena and
 * publishes the authority's memory as the global memory.
 */
#include "kernel/native_arena.h"

#include <rex/memory.h>

#include <cstdio>
#include <string>

#include "rt/flags.h"
#include "kernel/mem/arena.h"
#include "kernel/mem/heap_authority.h"
#include "kernel/mem/memory.h"

bool Zq6NativeArenaSelected() { return FLAGS_arena_storage_().get() == "native"; }

bool Zq6InstallNativeArena() {
  // Never destroyed: guest threads and the runtime may still touch guest memory and ask the heaps
  // while the process exits.
  static zq6k::mem::Arena* arena = nullptr;
  // A later call returns at once; a failed creation leaves arena null, so the next call tries
  // again.
  if (arena) return true;
  std::string error;
  arena = zq6k::mem::Arena::Create(&error).release();
  if (!arena) {
    std::fprintf(stderr, "ARENA native reservation failed (%s): the runtime makes its own\n", error.c_str());
    return false;
  }
  rex::memory::SetExternalArena(rex::memory::ExternalArena{arena->base(), arena->fd()});
  std::fprintf(stderr, "ARENA native: guest address space at %p (zq6k::mem)\n", static_cast<void*>(arena->base()));
  if (FLAGS_heaps_storage_().get() == "native") {
    static auto* authority = new zq6k::mem::NativeHeapAuthority(arena);
    rex::memory::SetHeapAuthority(authority);
    zq6k::mem::SetGlobalMemory(&authority->memory());
    std::fprintf(stderr, "HEAPS native: zq6k::mem decides every allocation of the five address-space heaps\n");
  }
  return true;
}
