// What every part of the demo program shares: the contract it was handed, a guest thread's view of
// guest memory and calls, and the registries of scenarios and of the game's own functions.
//
// The demo program is a list of scenarios, each in a file of its own, run in the order of their
// numbers on the game's main thread:
//
//   DEMO_SCENARIO(40, "events") {
//     const uint32_t status = guest.Call(zq6lists::kImp_KeSetEvent, {event, 0, 0});
//     guest.Check(status == 0, "event set");
//   }
//
// A scenario may give a replaced game function its own body (the game's version, reached through the
// host's trampoline) with DEMO_ORIGINAL(zq6lists::kOvr_sub_XXXXXXXX) { ... }; every original counts its
// calls either way.
#pragma once

#include <rex/ppc.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "rt/module_contract.h"
#include "zq6_lists.h"

namespace demo {

// The contract the host handed to zq6game_open (null before).
const ModuleContract* Contract();

// Logs one line through the host's log callback (levels as the contract's).
void Log(int32_t level, std::string_view text);

// Big-endian guest words.
void Store32(uint8_t* base, uint32_t address, uint32_t value);
uint32_t Load32(const uint8_t* base, uint32_t address);
void Store16(uint8_t* base, uint32_t address, uint16_t value);
uint16_t Load16(const uint8_t* base, uint32_t address);

// Calls of the game into the host's tables, as translated code makes them.
void CallImport(uint32_t slot, PPCContext& ctx, uint8_t* base);
void CallOverride(uint32_t slot, PPCContext& ctx, uint8_t* base);

// The image's function of an override slot: what the game's code reaches at that guest address.
PPCFunc* RouteOf(uint32_t slot);

// How often the game's own function of an override slot has run.
uint32_t OriginalCalls(uint32_t slot);

// While a scene runs a library of its own (the game's versions of functions it calls), its lookup by
// override slot comes before the bodies DEMO_ORIGINAL gave; null ends it. Not while game code runs.
using SceneOriginals = PPCFunc* (*)(uint32_t slot);
void SetSceneOriginals(SceneOriginals lookup);

// One guest thread running demo code: its context, guest memory and a scratch area of 4 KiB below
// its stack pointer. Check failures are counted and logged; the count is the program's exit code.
class Guest {
 public:
  Guest(PPCContext& ctx, uint8_t* base) : ctx_(ctx), base_(base), scratch_(ctx.r1.u32 - 0x1000) {}

  PPCContext& ctx() { return ctx_; }
  uint8_t* base() { return base_; }
  uint32_t scratch() const { return scratch_; }
  uint32_t failures() const { return failures_; }

  // Calls the import with the arguments in r3 upwards (at most eight); returns r3.
  uint32_t Call(uint32_t import_slot, std::initializer_list<uint32_t> args);
  // Calls the replaced game function through the host's table; returns r3.
  uint32_t CallGame(uint32_t override_slot, std::initializer_list<uint32_t> args);

  void Check(bool ok, std::string_view what);

  void Store32(uint32_t address, uint32_t value) { demo::Store32(base_, address, value); }
  uint32_t Load32(uint32_t address) const { return demo::Load32(base_, address); }
  // Writes the text and a NUL at the address.
  void PutString(uint32_t address, std::string_view text);

  // A block of `size` bytes, committed read-write by NtAllocateVirtualMemory (fresh, so zero); 0 when
  // refused. FreeBlock releases it and returns NtFreeVirtualMemory's status.
  uint32_t AllocateBlock(uint32_t size);
  uint32_t FreeBlock(uint32_t block);

 private:
  void SetArgs(std::initializer_list<uint32_t> args);

  PPCContext& ctx_;
  uint8_t* base_;
  uint32_t scratch_;
  uint32_t failures_ = 0;
};

using ScenarioFunc = void(Guest& guest);
struct ScenarioRegistrar {
  ScenarioRegistrar(int order, const char* name, ScenarioFunc* run);
};
struct OriginalRegistrar {
  OriginalRegistrar(uint32_t slot, PPCFunc* body);
};
struct FunctionRegistrar {
  FunctionRegistrar(uint32_t guest_address, PPCFunc* body);
};

// Runs every scenario in order on the calling guest thread; returns the number of failed checks.
uint32_t RunScenarios(PPCContext& ctx, uint8_t* base);
// The body a scenario gave the original of the slot, or null.
PPCFunc* OriginalBody(uint32_t slot);
// The game's own functions that only its code calls (by address, as callbacks): guest address and body.
struct GuestFunction {
  uint32_t address;
  PPCFunc* body;
};
const std::vector<GuestFunction>& GuestFunctions();

}  // namespace demo

#define DEMO_CAT2(a, b) a##b
#define DEMO_CAT(a, b) DEMO_CAT2(a, b)

// Defines scenario `name` (a string) run at place `order` (a unique number); its body sees `guest`.
#define DEMO_SCENARIO(order, name)                                                           \
  static void DEMO_CAT(demo_scenario_, order)(::demo::Guest & guest);                        \
  static const ::demo::ScenarioRegistrar DEMO_CAT(demo_scenario_registrar_, order)(          \
      order, name, &DEMO_CAT(demo_scenario_, order));                                        \
  static void DEMO_CAT(demo_scenario_, order)([[maybe_unused]] ::demo::Guest & guest)

// Defines a function of the game at a guest address that no override slot names (a callback the game
// hands the kernel); it is in the image's function table, so the runtime finds it by address.
#define DEMO_FUNCTION(address, name)                                                        \
  static void name(PPCContext& ctx, uint8_t* base);                                         \
  static const ::demo::FunctionRegistrar DEMO_CAT(demo_function_registrar_, __LINE__)(address, &name); \
  static void name([[maybe_unused]] PPCContext& ctx, [[maybe_unused]] uint8_t* base)

// Defines the body of the game's own function of an override slot; it sees `ctx` and `base`.
#define DEMO_ORIGINAL(slot)                                                                        \
  static void DEMO_CAT(demo_original_, __LINE__)(PPCContext & ctx, uint8_t * base);                \
  static const ::demo::OriginalRegistrar DEMO_CAT(demo_original_registrar_, __LINE__)(              \
      slot, &DEMO_CAT(demo_original_, __LINE__));                                                  \
  static void DEMO_CAT(demo_original_, __LINE__)([[maybe_unused]] PPCContext & ctx,                \
                                                 [[maybe_unused]] uint8_t * base)
