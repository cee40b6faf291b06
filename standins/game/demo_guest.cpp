#include "demo_guest.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace demo {
namespace {

struct Scenario {
  int order;
  const char* name;
  ScenarioFunc* run;
};

// Made on first use: registrars in other files may run before this file's static initialisers.
std::vector<Scenario>& Scenarios() {
  static std::vector<Scenario>* const scenarios = new std::vector<Scenario>;
  return *scenarios;
}

std::array<PPCFunc*, zq6lists::kOverrideCount>& OriginalBodies() {
  static auto* const bodies = new std::array<PPCFunc*, zq6lists::kOverrideCount>{};
  return *bodies;
}

std::vector<GuestFunction>& Functions() {
  static auto* const functions = new std::vector<GuestFunction>;
  return *functions;
}

}  // namespace

void Log(int32_t level, std::string_view text) { Contract()->log(level, text.data(), text.size()); }

// Aligned words are stored with release and loaded with acquire order (plain moves on x86, as the
// translated code's): the demo's threads hand words to each other the way the game's do, and the
// thread sanitizer must see those hand-overs as ordered.
void Store32(uint8_t* base, uint32_t address, uint32_t value) {
  value = __builtin_bswap32(value);
  if (reinterpret_cast<uintptr_t>(base + address) % 4 == 0) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(base + address), value, __ATOMIC_RELEASE);
  } else {
    std::memcpy(base + address, &value, sizeof value);
  }
}

uint32_t Load32(const uint8_t* base, uint32_t address) {
  uint32_t value;
  if (reinterpret_cast<uintptr_t>(base + address) % 4 == 0) {
    value = __atomic_load_n(reinterpret_cast<const uint32_t*>(base + address), __ATOMIC_ACQUIRE);
  } else {
    std::memcpy(&value, base + address, sizeof value);
  }
  return __builtin_bswap32(value);
}

void Store16(uint8_t* base, uint32_t address, uint16_t value) {
  value = __builtin_bswap16(value);
  std::memcpy(base + address, &value, sizeof value);
}

uint16_t Load16(const uint8_t* base, uint32_t address) {
  uint16_t value;
  std::memcpy(&value, base + address, sizeof value);
  return __builtin_bswap16(value);
}

void CallImport(uint32_t slot, PPCContext& ctx, uint8_t* base) { Contract()->imports[slot](ctx, base); }

void CallOverride(uint32_t slot, PPCContext& ctx, uint8_t* base) { Contract()->overrides[slot](ctx, base); }

void Guest::SetArgs(std::initializer_list<uint32_t> args) {
  PPCRegister* registers[] = {&ctx_.r3, &ctx_.r4, &ctx_.r5, &ctx_.r6, &ctx_.r7, &ctx_.r8, &ctx_.r9, &ctx_.r10};
  size_t i = 0;
  for (uint32_t arg : args) {
    if (i == std::size(registers)) break;
    registers[i++]->u64 = arg;
  }
}

uint32_t Guest::Call(uint32_t import_slot, std::initializer_list<uint32_t> args) {
  SetArgs(args);
  CallImport(import_slot, ctx_, base_);
  return ctx_.r3.u32;
}

uint32_t Guest::CallGame(uint32_t override_slot, std::initializer_list<uint32_t> args) {
  SetArgs(args);
  CallOverride(override_slot, ctx_, base_);
  return ctx_.r3.u32;
}

void Guest::Check(bool ok, std::string_view what) {
  if (ok) return;
  ++failures_;
  char line[128];
  const int n = std::snprintf(line, sizeof line, "demo check failed: %.*s", int(what.size()), what.data());
  // snprintf counts what did not fit too; a long check name is cut, never read past the buffer.
  Log(7, std::string_view(line, std::min<size_t>(n, sizeof line - 1)));
}

void Guest::PutString(uint32_t address, std::string_view text) {
  std::memcpy(base_ + address, text.data(), text.size());
  base_[address + text.size()] = 0;
}

uint32_t Guest::AllocateBlock(uint32_t size) {
  // The two in-out words of the call live in the scratch area only for its duration.
  const uint32_t base_word = scratch_ + 0x700, size_word = base_word + 4;
  Store32(base_word, 0);
  Store32(size_word, size);
  if (Call(zq6lists::kImp_NtAllocateVirtualMemory, {base_word, size_word, 0x3000, 0x04}) != 0) return 0;
  return Load32(base_word);
}

uint32_t Guest::FreeBlock(uint32_t block) {
  const uint32_t base_word = scratch_ + 0x700, size_word = base_word + 4;
  Store32(base_word, block);
  Store32(size_word, 0);
  return Call(zq6lists::kImp_NtFreeVirtualMemory, {base_word, size_word, 0x8000});
}

ScenarioRegistrar::ScenarioRegistrar(int order, const char* name, ScenarioFunc* run) {
  Scenarios().push_back({order, name, run});
}

OriginalRegistrar::OriginalRegistrar(uint32_t slot, PPCFunc* body) {
  if (slot < zq6lists::kOverrideCount) OriginalBodies()[slot] = body;
}

FunctionRegistrar::FunctionRegistrar(uint32_t guest_address, PPCFunc* body) {
  Functions().push_back({guest_address, body});
}

const std::vector<GuestFunction>& GuestFunctions() { return Functions(); }

PPCFunc* OriginalBody(uint32_t slot) { return slot < zq6lists::kOverrideCount ? OriginalBodies()[slot] : nullptr; }

uint32_t RunScenarios(PPCContext& ctx, uint8_t* base) {
  std::vector<Scenario> scenarios = Scenarios();
  std::stable_sort(scenarios.begin(), scenarios.end(),
                   [](const Scenario& a, const Scenario& b) { return a.order < b.order; });
  Guest guest(ctx, base);
  for (size_t i = 0; i < scenarios.size(); ++i) {
    // Two scenarios with one number would run in an order nobody chose.
    guest.Check(i == 0 || scenarios[i - 1].order != scenarios[i].order, "scenario numbers are unique");
    scenarios[i].run(guest);
  }
  return guest.failures();
}

}  // namespace demo
