// The demo game module: a small stand-in for the game's translated code, in its shape. Its entry
// zq6game_open answers the module contract and hands over the originals and the image (demo_image.cpp),
// whose entry function runs the demo program: the scenarios of the scenario_*.cpp files, which exercise
// what the host gives the game. The loader's tests use a faulty build of it (ZQ6_DEMO_FAULTY), whose
// fault the environment variable ZQ6_DEMO_FAULT names.
#include <cstdlib>
#include <string_view>

#include "demo_guest.h"
#include "demo_image.h"
#include "rt/module_contract.h"
#include "zq6_lists.h"

namespace {

// Which way the faulty build breaks its reply; kNone leaves the reply untouched, and kUnknown
// stands for a ZQ6_DEMO_FAULT text that matches no name.
enum class Fault {
  kNone,
  kNullReply,
  kVersion2WithError,
  kReplySize,
  kErrorWithBadIdentity,
  kBadIdentity,
  kOverrideCount915,
  kImportCount178,
  kNullOriginal0,
  kNullOriginal500,
  kNullOriginals,
  kNullImage,
  kWrongImportsHash,
  kWrongOverridesHash,
  kUnknown,
};

#ifdef ZQ6_DEMO_FAULTY
// Compares ZQ6_DEMO_FAULT exactly against the table's names. An unset or empty variable gives
// kNone, and any unmatched text gives kUnknown, so a misspelt name makes the module answer with an
// error instead of running unfaulted.
Fault FaultFromEnvironment() {
  struct Named {
    std::string_view name;
    Fault fault;
  };
  static constexpr Named kFaults[] = {
      {"kNullReply", Fault::kNullReply},
      {"kVersion2WithError", Fault::kVersion2WithError},
      {"kReplySize", Fault::kReplySize},
      {"kErrorWithBadIdentity", Fault::kErrorWithBadIdentity},
      {"kBadIdentity", Fault::kBadIdentity},
      {"kOverrideCount915", Fault::kOverrideCount915},
      {"kImportCount178", Fault::kImportCount178},
      {"kNullOriginal0", Fault::kNullOriginal0},
      {"kNullOriginal500", Fault::kNullOriginal500},
      {"kNullOriginals", Fault::kNullOriginals},
      {"kNullImage", Fault::kNullImage},
      {"kWrongImportsHash", Fault::kWrongImportsHash},
      {"kWrongOverridesHash", Fault::kWrongOverridesHash},
  };
  const char* text = std::getenv("ZQ6_DEMO_FAULT");
  if (!text || !*text) return Fault::kNone;
  for (const Named& f : kFaults) {
    if (f.name == text) return f.fault;
  }
  return Fault::kUnknown;
}
// Read once during static initialisation, so changing the variable after the library is loaded has
// no effect.
const Fault kFault = FaultFromEnvironment();
#else
// In the normal build the fault is the constant kNone, so the null-reply test and ApplyFault's
// switch do nothing.
constexpr Fault kFault = Fault::kNone;
#endif

using zq6lists::kImportCount;
using zq6lists::kOverrideCount;

// A null contract fails here first, so ContractComplete only ever dereferences a non-null one.
// Every field must match the lists this module was built with, and a single mismatch refuses the
// whole contract.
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

// One static reply, rebuilt on each call. The host gets a pointer to it, so it stays valid after
// zq6game_open returns.
ModuleReply g_reply;

// Runs only after the contract passed both checks and was recorded, so each fault lands in a reply
// that would otherwise have been accepted. The identity and hash faults flip the lowest bit: a
// value ending in 0 ends in 1. The field then differs while the rest of the reply stays well
// formed.
void ApplyFault(ModuleReply& r) {
  switch (kFault) {
    case Fault::kVersion2WithError:
      r.version = 2;
      r.error = "demo module refuses this contract";
      break;
    case Fault::kReplySize: r.size = sizeof(ModuleReply) - 8; break;
    case Fault::kErrorWithBadIdentity:
      r.identity ^= 1;
      r.error = "demo module refuses this contract";
      break;
    case Fault::kBadIdentity: r.identity ^= 1; break;
    case Fault::kOverrideCount915: r.override_count = kOverrideCount - 1; break;
    case Fault::kImportCount178: r.import_count = kImportCount - 1; break;
    // Empties a slot of the shared originals array itself, not a copy in the reply, so the change
    // lasts for later calls.
    case Fault::kNullOriginal0: demo::Originals()[0] = nullptr; break;
    case Fault::kNullOriginal500: demo::Originals()[500] = nullptr; break;
    case Fault::kNullOriginals: r.originals = nullptr; break;
    case Fault::kNullImage: r.image = nullptr; break;
    case Fault::kWrongImportsHash: r.imports_hash ^= 1; break;
    case Fault::kWrongOverridesHash: r.overrides_hash ^= 1; break;
    case Fault::kUnknown: r.error = "ZQ6_DEMO_FAULT names no fault of the demo module"; break;
    case Fault::kNone:
    // kNullReply is handled in zq6game_open before the reply is built.
    case Fault::kNullReply: break;
  }
}

}  // namespace

// On a refused contract the reply is still filled in apart from its error text. The contract is
// not recorded, so demo::Contract() stays null.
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
  // The contract is recorded before the first Log, because Log reaches the host through it.
  demo::SetContract(contract);
  demo::Log(1, "demo: zq6game_open");
  ApplyFault(g_reply);
  return &g_reply;
}
