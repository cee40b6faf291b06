// The demo's image: the routes by which translated code reaches a replaced function through the host's
// table, the game's own versions of those functions (the originals, xstart among them) and the function
// table the image hands out. The module and its faulty variants differ only in their entry
// (demo_module.cpp), so this is compiled once for all of them.
#include "demo_image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "demo_frames.h"
#include "demo_guest.h"
#include "zq6_lists.h"

namespace {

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
// tests can act on a running game (close its window, show notifications). The file ZQ6_DEMO_RUN_UNTIL
// names ends that hold early: a test that saw what it held the game for ends the run along the game's
// own orderly path.
void HoldIfAsked() {
  const char* seconds = std::getenv("ZQ6_DEMO_RUN_SECONDS");
  if (!seconds || !*seconds) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
  while (std::chrono::steady_clock::now() < end) {
    if (demo::EndAsked()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(),
                                                                             std::chrono::milliseconds(20)));
  }
}

// The game's entry: the demo program, its scenarios and then its frames; its result is the number of
// failed checks.
template <>
void Original<zq6lists::kOvr_xstart>(PPCContext& ctx, uint8_t* base) {
  g_original_calls[zq6lists::kOvr_xstart].fetch_add(1);
  uint32_t failures = demo::RunScenarios(ctx, base);
  failures += demo::PlayFrames(ctx, base);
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

}  // namespace

namespace demo {
namespace {
const ModuleContract* g_contract = nullptr;
}  // namespace
const ModuleContract* Contract() { return g_contract; }
void SetContract(const ModuleContract* contract) { g_contract = contract; }
PPCFunc* RouteOf(uint32_t slot) { return slot < kOverrideCount ? kRoutes[slot] : nullptr; }
uint32_t OriginalCalls(uint32_t slot) { return slot < kOverrideCount ? g_original_calls[slot].load() : 0; }
void SetSceneOriginals(SceneOriginals lookup) { g_scene_originals.store(lookup, std::memory_order_release); }
PPCFunc** Originals() { return g_originals.data(); }
rex::PPCImageInfo* Image() {
  g_image.functions = FunctionTable().data();
  g_image.function_count = FunctionTable().size();
  return &g_image;
}
}  // namespace demo
