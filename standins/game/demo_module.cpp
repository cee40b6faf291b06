// The demo game module: a small stand-in for the game's translated code, in its shape. Its entry
// zq6game_open answers the module contract and hands over the originals and the image (demo_image.cpp),
// whose entry function runs the demo program: the scenarios of the scenario_*.cpp files, which exercise
// what the host gives the game. Faulty variants of the module are built from this file with
// ZQ6_DEMO_FAULT naming the fault.
#include "demo_guest.h"
#include "demo_image.h"
#include "rt/module_contract.h"
#include "zq6_lists.h"

namespace {

enum class Fault {
  kNone,
  kNullReply,
  kVersion2WithError,
  kErrorWithBadIdentity,
  kOverrideCount915,
  kNullOriginal0,
  kNullOriginal500,
  kNullImage,
  kWrongImportsHash,
};
#ifndef ZQ6_DEMO_FAULT
#define ZQ6_DEMO_FAULT kNone
#endif
constexpr Fault kFault = Fault::ZQ6_DEMO_FAULT;

using zq6lists::kImportCount;
using zq6lists::kOverrideCount;

bool ContractFits(const ModuleContract* c) {
  return c && c->version == kModuleContractVersion && c->size == sizeof(ModuleContract) &&
         c->identity == zq6lists::kContractIdentity && c->imports_hash == zq6lists::kImportsHash &&
         c->overrides_hash == zq6lists::kOverridesHash && c->import_count == kImportCount &&
         c->override_count == kOverrideCount;
}

// Every callback and table is in place before zq6game_open is called.
bool ContractComplete(const ModuleContract& c) {
  return c.resolve_indirect && c.guest_tick_count && c.global_lock && c.global_unlock && c.global_try_lock &&
         c.mmio_load && c.mmio_store && c.log && c.spin_hint && c.imports && c.overrides;
}

ModuleReply g_reply;

void ApplyFault(ModuleReply& r) {
  switch (kFault) {
    case Fault::kVersion2WithError:
      r.version = 2;
      r.error = "demo module refuses this contract";
      break;
    case Fault::kErrorWithBadIdentity:
      r.identity ^= 1;
      r.error = "demo module refuses this contract";
      break;
    case Fault::kOverrideCount915: r.override_count = kOverrideCount - 1; break;
    case Fault::kNullOriginal0: demo::Originals()[0] = nullptr; break;
    case Fault::kNullOriginal500: demo::Originals()[500] = nullptr; break;
    case Fault::kNullImage: r.image = nullptr; break;
    case Fault::kWrongImportsHash: r.imports_hash ^= 1; break;
    case Fault::kNone:
    case Fault::kNullReply: break;
  }
}

}  // namespace


extern "C" __attribute__((visibility("default"))) ModuleReply* zq6game_open(const ModuleContract* contract) {
  if (kFault == Fault::kNullReply) return nullptr;
  g_reply = ModuleReply{
      .version = kModuleContractVersion,
      .size = sizeof(ModuleReply),
      .identity = zq6lists::kContractIdentity,
      .imports_hash = zq6lists::kImportsHash,
      .overrides_hash = zq6lists::kOverridesHash,
      .import_count = kImportCount,
      .override_count = kOverrideCount,
      .image = demo::Image(),
      .originals = demo::Originals(),
      .error = nullptr,
  };
  if (!ContractFits(contract)) {
    g_reply.error = "demo module built for other name lists";
    return &g_reply;
  }
  if (!ContractComplete(*contract)) {
    g_reply.error = "demo module was handed an incomplete contract";
    return &g_reply;
  }
  demo::SetContract(contract);
  demo::Log(1, "demo: zq6game_open");
  ApplyFault(g_reply);
  return &g_reply;
}
