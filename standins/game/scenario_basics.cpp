// The guest-ABI callbacks and the first imports a game calls: the indirect-call resolver, the GPU
// register window, the guest clock and spin hint, the global lock, logging, DbgPrint and the content calls.
#include <cstring>
#include <string_view>

#include "demo_guest.h"

namespace {

// A register of the GPU's register window (answered whenever the runtime emulates a GPU), and an address
// nobody answers.
constexpr uint32_t kGpuRegister = 0x7FC80010;
constexpr uint32_t kUnansweredRegister = 0x7FD00000;
constexpr uint32_t kEntryPoint = 0x823B51E0;
constexpr uint32_t kUnknownCode = 0x12345678;
// One burst of spin hints a little past the host's default of 2000 calls, after which each call sleeps:
// its sleeps are reached too, and a longer burst would only add sleeps to every run of the demo.
constexpr int kSpins = 2100;

constexpr uint32_t kContentTypeListed = 2;
constexpr uint32_t kContentTypeOther = 1;
constexpr std::string_view kPackageName = "DemoPackage-0123456789ABCDEF0123456789ABCD";  // 42 bytes
constexpr std::string_view kOtherPackageName = "OtherPackage";

void CreateContent(demo::Guest& guest, uint32_t record, uint32_t type, std::string_view name) {
  if (record) {
    std::memset(guest.base() + record, 0, 0x140);
    guest.Store32(record + 4, type);
    std::memcpy(guest.base() + record + 0x108, name.data(), name.size());  // no NUL when it fills the field
  }
  guest.Call(zq6lists::kImp_XamContentCreateEx, {0, 0, record});
}

}  // namespace

DEMO_SCENARIO(100, "callbacks") {
  const ModuleContract& contract = *demo::Contract();
  guest.Check(contract.resolve_indirect(kEntryPoint) == demo::RouteOf(zq6lists::kOvr_xstart), "resolve known");
  guest.Check(contract.resolve_indirect(kUnknownCode) == nullptr, "resolve unknown");

  // Without GPU emulation nobody answers the register; when somebody does, it reads back what was stored.
  const bool stored = contract.mmio_store(kGpuRegister, 0xCAFEF00D);
  uint32_t value = 0;
  const bool loaded = contract.mmio_load(kGpuRegister, &value);
  guest.Check(loaded == stored && (!loaded || value == 0xCAFEF00D), "gpu register reads back what was stored");
  guest.Check(!contract.mmio_store(kUnansweredRegister, 1), "mmio store unanswered");
  guest.Check(!contract.mmio_load(kUnansweredRegister, &value), "mmio load unanswered");

  const uint64_t ticks = contract.guest_tick_count();
  for (int i = 0; i < kSpins; ++i) contract.spin_hint();
  guest.Check(contract.guest_tick_count() > ticks, "guest ticks advance");

  // Guest code nests the global lock.
  contract.global_lock();
  contract.global_lock();
  guest.Check(contract.global_try_lock(), "try-lock by the holder");
  contract.global_unlock();
  contract.global_unlock();
  contract.global_unlock();

  demo::Log(0, "demo: debug line");
  demo::Log(1, "{}");
  demo::Log(2, "demo: 100% {0} {:x}");
  // Exactly the given bytes are logged: what follows the bar never shows.
  constexpr std::string_view kErrorLevelLine = "demo: error-level test line (expected, not a failure)|never logged";
  demo::Log(7, kErrorLevelLine.substr(0, kErrorLevelLine.find('|')));
}

DEMO_SCENARIO(200, "first imports") {
  const uint32_t text = guest.scratch() + 0x400;
  guest.PutString(text, "demo: DbgPrint reached the kernel\n");
  guest.Call(zq6lists::kImp_DbgPrint, {text});
  guest.Call(zq6lists::kImp_KeQueryPerformanceFrequency, {});
  guest.Call(zq6lists::kImp_XamContentCreateEnumerator, {});

  const uint32_t record = guest.scratch();
  CreateContent(guest, record, kContentTypeListed, kPackageName);
  CreateContent(guest, record, kContentTypeListed, kPackageName);
  CreateContent(guest, record, kContentTypeOther, kOtherPackageName);
  CreateContent(guest, 0, 0, {});
}
