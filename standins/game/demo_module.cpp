// The demo game module: a small stand-in for the game's translated code, in its shape. It answers the
// module contract, hands over its originals and image description, and its entry function runs the demo
// program: the scenarios of the scenario_*.cpp files, which exercise what the host gives the game.
// Faulty variants of it are built from these sources with ZQ6_DEMO_FAULT naming the fault.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <rex/ppc.h>
#include <rex/ppc_image.h>

#include "demo_guest.h"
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

constexpr uint32_t kEntryPoint = 0x823B51E0;

// Translated code calls a replaced game function through the host's table, never directly.
template <uint32_t K>
void Route(PPCContext& ctx, uint8_t* base) {
  demo::Contract()->overrides[K](ctx, base);
}

template <size_t... K>
constexpr std::array<PPCFunc*, kOverrideCount> MakeRoutes(std::index_sequence<K...>) {
  return {&Route<K>...};
}
constexpr std::array<PPCFunc*, kOverrideCount> kRoutes = MakeRoutes(std::make_index_sequence<kOverrideCount>());

// ---- originals ---------------------------------------------------------------------------------

std::array<std::atomic<uint32_t>, kOverrideCount> g_original_calls{};
std::atomic<demo::SceneOriginals> g_scene_originals{nullptr};

// The game's own version of the function in slot K: it counts its calls and runs the body a scenario
// gave it, if any.
template <uint32_t K>
void Original(PPCContext& ctx, uint8_t* base) {
  g_original_calls[K].fetch_add(1, std::memory_order_relaxed);
  if (const demo::SceneOriginals scene = g_scene_originals.load(std::memory_order_acquire)) {
    if (PPCFunc* body = scene(K)) return body(ctx, base);
  }
  if (PPCFunc* body = demo::OriginalBody(K)) body(ctx, base);
}

// ZQ6_DEMO_RUN_SECONDS keeps the program running that long after its checks, as a game would, so that
// tests can act on a running game (close its window, show notifications).
void HoldIfAsked() {
  const char* seconds = std::getenv("ZQ6_DEMO_RUN_SECONDS");
  if (seconds && *seconds) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
}

// The game's entry: the demo program; its result is the number of failed checks.
template <>
void Original<zq6lists::kOvr_xstart>(PPCContext& ctx, uint8_t* base) {
  g_original_calls[zq6lists::kOvr_xstart].fetch_add(1);
  const uint32_t failures = demo::RunScenarios(ctx, base);
  demo::Log(1, "demo: done");
  HoldIfAsked();
  ctx.r3.u64 = failures;
}

template <size_t... K>
constexpr std::array<PPCFunc*, kOverrideCount> MakeOriginals(std::index_sequence<K...>) {
  return {&Original<K>...};
}
std::array<PPCFunc*, kOverrideCount> g_originals = MakeOriginals(std::make_index_sequence<kOverrideCount>());

// ---- image ---------------------------------------------------------------------------------------

// Guest address of every replaced function, in slot order (xstart: its entry point).
constexpr std::array<uint32_t, kOverrideCount> kGuestAddresses = [] {
  std::array<uint32_t, kOverrideCount> a{};
#define ZQ6_DEMO_ADDRESS(slot, name, address, kind) a[slot] = (address) ? (address) : kEntryPoint;
  ZQ6_OVERRIDE_LIST(ZQ6_DEMO_ADDRESS)
#undef ZQ6_DEMO_ADDRESS
  return a;
}();

// The function table of the image: each guest address leads to the route through the host's table.
template <size_t... K>
constexpr std::array<rex::PPCFuncMapping, kOverrideCount> MakeFunctions(std::index_sequence<K...>) {
  std::array<rex::PPCFuncMapping, kOverrideCount> table{rex::PPCFuncMapping{kGuestAddresses[K], &Route<K>}...};
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.guest < b.guest; });
  return table;
}
constexpr std::array<rex::PPCFuncMapping, kOverrideCount> kFunctions =
    MakeFunctions(std::make_index_sequence<kOverrideCount>());

// The table the image hands out: the overrides' routes and the game's callbacks, by guest address.
const std::vector<rex::PPCFuncMapping>& FunctionTable() {
  static const std::vector<rex::PPCFuncMapping>* const table = [] {
    auto* t = new std::vector<rex::PPCFuncMapping>(kFunctions.begin(), kFunctions.end());
    for (const demo::GuestFunction& f : demo::GuestFunctions()) t->push_back({f.address, f.body});
    std::sort(t->begin(), t->end(), [](const auto& a, const auto& b) { return a.guest < b.guest; });
    return t;
  }();
  return *table;
}

rex::PPCImageInfo g_image = {
    .image_base = 0x82000000,
    .image_size = 0x00800000,
    .code_base = 0x82100000,
    .code_size = 0x00600000,
    .entry_point = kEntryPoint,
    .functions = nullptr,  // FunctionTable(), once every file's callbacks are registered
    .function_count = 0,
    .post_setup = nullptr,
    .rexcrt_heap = false,
};

// ---- the contract ----------------------------------------------------------------------------------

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
    case Fault::kNullOriginal0: g_originals[0] = nullptr; break;
    case Fault::kNullOriginal500: g_originals[500] = nullptr; break;
    case Fault::kNullImage: r.image = nullptr; break;
    case Fault::kWrongImportsHash: r.imports_hash ^= 1; break;
    case Fault::kNone:
    case Fault::kNullReply: break;
  }
}

}  // namespace

namespace demo {
namespace {
const ModuleContract* g_contract = nullptr;
}  // namespace
const ModuleContract* Contract() { return g_contract; }
PPCFunc* RouteOf(uint32_t slot) { return slot < kOverrideCount ? kRoutes[slot] : nullptr; }
uint32_t OriginalCalls(uint32_t slot) { return slot < kOverrideCount ? g_original_calls[slot].load() : 0; }
void SetSceneOriginals(SceneOriginals lookup) { g_scene_originals.store(lookup, std::memory_order_release); }
}  // namespace demo

extern "C" __attribute__((visibility("default"))) ModuleReply* zq6game_open(const ModuleContract* contract) {
  if (kFault == Fault::kNullReply) return nullptr;
  g_image.functions = FunctionTable().data();
  g_image.function_count = FunctionTable().size();
  g_reply = ModuleReply{
      .version = kModuleContractVersion,
      .size = sizeof(ModuleReply),
      .identity = zq6lists::kContractIdentity,
      .imports_hash = zq6lists::kImportsHash,
      .overrides_hash = zq6lists::kOverridesHash,
      .import_count = kImportCount,
      .override_count = kOverrideCount,
      .image = &g_image,
      .originals = g_originals.data(),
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
  demo::g_contract = contract;
  demo::Log(1, "demo: zq6game_open");
  ApplyFault(g_reply);
  return &g_reply;
}
