// The demo game module: a small stand-in for the game's translated code, in its shape. It answers the
// module contract, hands over its originals and image description, and its entry function is a
// guest program that exercises what the host gives the game. Faulty variants of it are built from this
// source with ZQ6_DEMO_FAULT naming the fault.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <thread>
#include <utility>

#include <rex/ppc.h>
#include <rex/ppc_image.h>

#include "rt/host_side.h"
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

const ModuleContract* g_contract = nullptr;

// ---- guest memory and calls --------------------------------------------------------------------

void StoreBE32(uint8_t* base, uint32_t address, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(base + address, &value, sizeof value);
}

uint32_t LoadBE32(const uint8_t* base, uint32_t address) {
  uint32_t value;
  std::memcpy(&value, base + address, sizeof value);
  return __builtin_bswap32(value);
}

void CallImport(uint32_t slot, PPCContext& ctx, uint8_t* base) { g_contract->imports[slot](ctx, base); }

// Translated code calls a replaced game function through the host's table, never directly.
template <uint32_t K>
void Route(PPCContext& ctx, uint8_t* base) {
  g_contract->overrides[K](ctx, base);
}

void Log(int32_t level, std::string_view text) { g_contract->log(level, text.data(), text.size()); }

// ---- originals ---------------------------------------------------------------------------------

std::array<std::atomic<uint32_t>, kOverrideCount> g_original_calls{};

// The game's own version of the function in slot K; by default it only counts its calls.
template <uint32_t K>
void Original(PPCContext&, uint8_t*) {
  g_original_calls[K].fetch_add(1, std::memory_order_relaxed);
}

// The spin-pause function answers 1 on every second call.
template <>
void Original<zq6lists::kOvr_sub_823C6B50>(PPCContext& ctx, uint8_t*) {
  const uint32_t n = g_original_calls[zq6lists::kOvr_sub_823C6B50].fetch_add(1) + 1;
  ctx.r3.u64 = n % 2 == 0 ? 1 : 0;
}

// The game's memory copy: r3 destination, r4 source, r5 length; returns the destination.
template <>
void Original<zq6lists::kOvr_sub_826A85E8>(PPCContext& ctx, uint8_t* base) {
  g_original_calls[zq6lists::kOvr_sub_826A85E8].fetch_add(1);
  std::memmove(base + ctx.r3.u32, base + ctx.r4.u32, ctx.r5.u32);
}

uint32_t RunDemo(PPCContext& ctx, uint8_t* base);

template <>
void Original<zq6lists::kOvr_xstart>(PPCContext& ctx, uint8_t* base) {
  g_original_calls[zq6lists::kOvr_xstart].fetch_add(1);
  ctx.r3.u64 = RunDemo(ctx, base);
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

const rex::PPCImageInfo kImage = {
    .image_base = 0x82000000,
    .image_size = 0x00800000,
    .code_base = 0x82100000,
    .code_size = 0x00600000,
    .entry_point = kEntryPoint,
    .functions = kFunctions.data(),
    .function_count = kFunctions.size(),
    .post_setup = nullptr,
    .rexcrt_heap = false,
};

// ---- the demo program ------------------------------------------------------------------------------

// A register of the GPU's register window (answered whenever the runtime emulates a GPU), and an address
// nobody answers.
constexpr uint32_t kGpuRegister = 0x7FC80010;
constexpr uint32_t kUnansweredRegister = 0x7FD00000;
constexpr uint32_t kUnknownCode = 0x12345678;
constexpr int kSpins = 5000;
constexpr uint32_t kContentTypeListed = 2;
constexpr uint32_t kContentTypeOther = 1;
constexpr std::string_view kPackageName = "DemoPackage-0123456789ABCDEF0123456789ABCD";  // 42 bytes
constexpr std::string_view kOtherPackageName = "OtherPackage";

// The console's memory values the demo uses.
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusMemoryNotAllocated = 0xC00000A0;
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kMemFree = 0x10000;
constexpr uint32_t kMemLargePages = 0x20000000;
constexpr uint32_t kPageReadWrite = 0x04;

// One kind of guest memory the demo allocates: virtual with small or large pages, or physical in one of
// the windows.
struct MemoryKind {
  const char* name;
  bool physical;
  uint32_t type;  // virtual: allocation type; physical: protection with the page-size bits
  uint32_t page;
  uint32_t low, high;      // where its blocks must lie, high exclusive (never in the first 64 KiB)
  uint32_t physical_base;  // physical: the guest address of physical address 0 in its window
};
constexpr MemoryKind kMemoryKinds[] = {
    {"placement of virtual 4 KiB pages", false, kMemCommit | kMemReserve, 0x1000, 0x10000, 0x40000000, 0},
    {"placement of virtual 64 KiB pages", false, kMemCommit | kMemReserve | kMemLargePages, 0x10000, 0x40000000,
     0x7F000000, 0},
    {"placement of physical 64 KiB pages", true, kMemLargePages | kPageReadWrite, 0x10000, 0xA0000000, 0xC0000000,
     0xA0000000},
    {"placement of physical 4 KiB pages", true, kPageReadWrite, 0x1000, 0xE0000000, 0xFFFFFFFF, 0xDFFFF000},
};
constexpr uint32_t kBlockSize = 0x3000;

class Demo {
 public:
  Demo(PPCContext& ctx, uint8_t* base) : ctx_(ctx), base_(base), scratch_(ctx.r1.u32 - 0x1000) {}

  uint32_t Run() {
    CallbackChecks();
    ImportCalls();
    for (const MemoryKind& kind : kMemoryKinds) MemoryCalls(kind);
    MemoryStatuses();
    OverrideCalls();
    Log(1, "demo: done");
    return failures_;
  }

 private:
  void Check(bool ok, std::string_view what) {
    if (ok) return;
    ++failures_;
    char line[128];
    const int n = std::snprintf(line, sizeof line, "demo check failed: %.*s", int(what.size()), what.data());
    // snprintf counts what did not fit too; a long check name is cut, never read past the buffer.
    Log(7, std::string_view(line, std::min<size_t>(n, sizeof line - 1)));
  }

  void CallbackChecks() {
    Check(g_contract->resolve_indirect(kEntryPoint) == &Route<zq6lists::kOvr_xstart>, "resolve known");
    Check(g_contract->resolve_indirect(kUnknownCode) == nullptr, "resolve unknown");

    // Without GPU emulation nobody answers the register; when somebody does, it reads back what was stored.
    const bool stored = g_contract->mmio_store(kGpuRegister, 0xCAFEF00D);
    uint32_t value = 0;
    const bool loaded = g_contract->mmio_load(kGpuRegister, &value);
    Check(loaded == stored && (!loaded || value == 0xCAFEF00D), "gpu register reads back what was stored");
    Check(!g_contract->mmio_store(kUnansweredRegister, 1), "mmio store unanswered");
    Check(!g_contract->mmio_load(kUnansweredRegister, &value), "mmio load unanswered");

    const uint64_t ticks = g_contract->guest_tick_count();
    for (int i = 0; i < kSpins; ++i) g_contract->spin_hint();
    Check(g_contract->guest_tick_count() > ticks, "guest ticks advance");

    // Guest code nests the global lock.
    g_contract->global_lock();
    g_contract->global_lock();
    Check(g_contract->global_try_lock(), "try-lock by the holder");
    g_contract->global_unlock();
    g_contract->global_unlock();
    g_contract->global_unlock();

    Log(0, "demo: debug line");
    Log(1, "{}");
    Log(2, "demo: 100% {0} {:x}");
    // Exactly the given bytes are logged: what follows the bar never shows.
    constexpr std::string_view kErrorLevelLine = "demo: error-level test line (expected, not a failure)|never logged";
    Log(7, kErrorLevelLine.substr(0, kErrorLevelLine.find('|')));
  }

  void PutString(uint32_t address, std::string_view text) {
    std::memcpy(base_ + address, text.data(), text.size());
    base_[address + text.size()] = 0;
  }

  void CreateContent(uint32_t record, uint32_t type, std::string_view name) {
    if (record) {
      std::memset(base_ + record, 0, 0x140);
      StoreBE32(base_, record + 4, type);
      std::memcpy(base_ + record + 0x108, name.data(), name.size());  // no NUL when it fills the field
    }
    ctx_.r3.u64 = 0;
    ctx_.r4.u64 = 0;
    ctx_.r5.u64 = record;
    CallImport(zq6lists::kImp_XamContentCreateEx, ctx_, base_);
  }

  void ImportCalls() {
    const uint32_t text = scratch_ + 0x400;
    PutString(text, "demo: DbgPrint reached the kernel\n");
    ctx_.r3.u64 = text;
    CallImport(zq6lists::kImp_DbgPrint, ctx_, base_);
    CallImport(zq6lists::kImp_KeQueryPerformanceFrequency, ctx_, base_);
    CallImport(zq6lists::kImp_XamContentCreateEnumerator, ctx_, base_);

    const uint32_t record = scratch_;
    CreateContent(record, kContentTypeListed, kPackageName);
    CreateContent(record, kContentTypeListed, kPackageName);
    CreateContent(record, kContentTypeOther, kOtherPackageName);
    CreateContent(0, 0, {});
  }

  // Calls an import with the given arguments from r3 up; returns r3.
  uint32_t Call(uint32_t slot, std::initializer_list<uint32_t> args) {
    PPCRegister* registers[] = {&ctx_.r3, &ctx_.r4, &ctx_.r5, &ctx_.r6, &ctx_.r7, &ctx_.r8};
    size_t i = 0;
    for (uint32_t arg : args) registers[i++]->u64 = arg;
    CallImport(slot, ctx_, base_);
    return ctx_.r3.u32;
  }

  // The in/out words of the virtual-memory calls.
  uint32_t BaseWord() const { return scratch_ + 0x600; }
  uint32_t SizeWord() const { return scratch_ + 0x604; }
  uint32_t Info() const { return scratch_ + 0x610; }  // 28 bytes of basic information

  uint32_t AllocateVirtual(uint32_t address, uint32_t size, uint32_t type) {
    StoreBE32(base_, BaseWord(), address);
    StoreBE32(base_, SizeWord(), size);
    return Call(zq6lists::kImp_NtAllocateVirtualMemory, {BaseWord(), SizeWord(), type, kPageReadWrite});
  }

  uint32_t FreeVirtual(uint32_t address) {
    StoreBE32(base_, BaseWord(), address);
    StoreBE32(base_, SizeWord(), 0);
    return Call(zq6lists::kImp_NtFreeVirtualMemory, {BaseWord(), SizeWord(), kMemRelease});
  }

  // The state word of the basic information of an address, 0 when the query fails.
  uint32_t QueryState(uint32_t address) {
    if (Call(zq6lists::kImp_NtQueryVirtualMemory, {address, Info()}) != 0) return 0;
    return LoadBE32(base_, Info() + 16);
  }

  // A block of the kind, placed where the kind's pages live; 0 when refused.
  uint32_t Allocate(const MemoryKind& kind) {
    if (kind.physical) {
      return Call(zq6lists::kImp_MmAllocatePhysicalMemoryEx, {0, kBlockSize, kind.type, 0, 0xFFFFFFFF, 0});
    }
    return AllocateVirtual(0, kBlockSize, kind.type) == 0 ? LoadBE32(base_, BaseWord()) : 0;
  }

  // Allocates a block, writes and reads it back, queries it, frees it and sees it gone.
  void MemoryCalls(const MemoryKind& kind) {
    const uint32_t rounded = (kBlockSize + kind.page - 1) / kind.page * kind.page;
    const uint32_t block = Allocate(kind);
    Check(block >= kind.low && block < kind.high && block % kind.page == 0, kind.name);
    if (!block) return;
    Check(kind.physical || LoadBE32(base_, SizeWord()) == rounded, "virtual block size");
    for (uint32_t i = 0; i < rounded; i += 4) StoreBE32(base_, block + i, block + i);
    bool kept = true;
    for (uint32_t i = 0; i < rounded; i += 4) kept = kept && LoadBE32(base_, block + i) == block + i;
    Check(kept, "allocated memory keeps what was written");
    Check(Call(zq6lists::kImp_MmQueryAddressProtect, {block + rounded - 1}) == kPageReadWrite, "address protection");
    Check(QueryState(block + 0x10) == kMemCommit && LoadBE32(base_, Info() + 4) == block, "query of a block");
    if (kind.physical) {
      Check(Call(zq6lists::kImp_MmQueryAllocationSize, {block}) == rounded, "physical allocation size");
      Check(Call(zq6lists::kImp_MmGetPhysicalAddress, {block}) == block - kind.physical_base, "physical address");
      Call(zq6lists::kImp_MmFreePhysicalMemory, {0, block});
      Check(Call(zq6lists::kImp_MmQueryAllocationSize, {block}) == 0, "physical block freed");
    } else {
      Check(FreeVirtual(block) == 0 && LoadBE32(base_, SizeWord()) == rounded, "virtual block freed");
      Check(QueryState(block) == kMemFree, "freed block queries free");
    }
  }

  // The statuses the game sees for calls the kernel refuses.
  void MemoryStatuses() {
    Check(AllocateVirtual(0, 0, kMemCommit | kMemReserve) == kStatusInvalidParameter, "allocation of no bytes");
    Check(Call(zq6lists::kImp_NtAllocateVirtualMemory, {0, SizeWord(), kMemCommit, kPageReadWrite}) ==
              kStatusInvalidParameter,
          "allocation without a base word");
    Check(AllocateVirtual(0, kBlockSize, kMemCommit | kMemReserve) == 0, "allocation to free twice");
    const uint32_t block = LoadBE32(base_, BaseWord());
    Check(FreeVirtual(block) == 0 && FreeVirtual(block) == kStatusMemoryNotAllocated, "second free refused");
    Check(Call(zq6lists::kImp_MmAllocatePhysicalMemoryEx, {0, 0, kPageReadWrite, 0, 0xFFFFFFFF, 0}) == 0,
          "physical allocation of no bytes");
  }

  void OverrideCalls() {
    const uint32_t before0 = g_original_calls[0];
    const uint32_t before1 = g_original_calls[1];
    Route<0>(ctx_, base_);
    Route<1>(ctx_, base_);
    Check(g_original_calls[0] == before0 + 1, "slot 0 reaches its original");
    Check(g_original_calls[1] == before1 + 1, "slot 1 reaches its original");

    // The spin-pause hook leaves the original's answer alone: 0, then 1.
    ctx_.r4.u64 = 0x4444;
    Route<zq6lists::kOvr_sub_823C6B50>(ctx_, base_);
    Check(ctx_.r3.u32 == 0, "spin-pause first answer");
    Route<zq6lists::kOvr_sub_823C6B50>(ctx_, base_);
    Check(ctx_.r3.u32 == 1 && ctx_.r4.u32 == 0x4444, "spin-pause second answer");

    const uint32_t src = scratch_ + 0x200;
    const uint32_t dst = scratch_ + 0x300;
    for (uint32_t i = 0; i < 64; ++i) base_[src + i] = uint8_t(i * 7 + 1);
    std::memset(base_ + dst, 0, 64);
    ctx_.r3.u64 = dst;
    ctx_.r4.u64 = src;
    ctx_.r5.u64 = 64;
    Route<zq6lists::kOvr_sub_826A85E8>(ctx_, base_);
    Check(ctx_.r3.u32 == dst && std::memcmp(base_ + dst, base_ + src, 64) == 0, "guest memory copy");
  }

  PPCContext& ctx_;
  uint8_t* base_;
  uint32_t scratch_;
  uint32_t failures_ = 0;
};

// ZQ6_DEMO_RUN_SECONDS keeps the program running that long after its checks, as a game would, so that
// tests can act on a running game (close its window, show notifications).
void HoldIfAsked() {
  const char* seconds = std::getenv("ZQ6_DEMO_RUN_SECONDS");
  if (seconds && *seconds) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
}

uint32_t RunDemo(PPCContext& ctx, uint8_t* base) {
  const uint32_t failures = Demo(ctx, base).Run();
  HoldIfAsked();
  return failures;
}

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
      .image = &kImage,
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
  g_contract = contract;
  Log(1, "demo: zq6game_open");
  ApplyFault(g_reply);
  return &g_reply;
}
