// The SDK's kernel exports, one per name of the kernel-import list. Each records its call for tests and
// answers with its own behaviour when it has one (kernel_exports.h), else with the least answer, r3 = 0
// (success for status-returning exports).
#include <rex/ppc.h>
#include <rex/testing/import_calls.h>

#include <array>
#include <atomic>
#include <mutex>

#include "file_exports.h"
#include "guest_threads.h"
#include "kernel_exports.h"
#include "zq6_lists.h"

namespace {

// Per-slot state shared by every export. last holds the latest call of each slot and is guarded by
// mutex; behaviour is read without the lock, through atomics.
struct Calls {
  std::mutex mutex;
  std::array<rex::testing::ImportCall, zq6lists::kImportCount> last;
  std::array<std::atomic<PPCFunc*>, zq6lists::kImportCount> behaviour{};
};

// Built once, on first use, from every answer list; slots that no list names stay null, and a slot
// named twice keeps the later list's answer. Callers pass a slot below kImportCount.
PPCFunc* OwnAnswer(uint32_t slot) {
  static const std::array<PPCFunc*, zq6lists::kImportCount> answers = [] {
    std::array<PPCFunc*, zq6lists::kImportCount> a{};
    for (const rex::kernel::ExportAnswer& e : rex::kernel::MemoryExportAnswers()) a[e.slot] = e.answer;
    for (const rex::kernel::ExportAnswer& e : rex::kernel::AudioExportAnswers()) a[e.slot] = e.answer;
    for (const rex::kernel::ExportAnswer& e : rex::kernel::InputExportAnswers()) a[e.slot] = e.answer;
    for (const rex::kernel::ExportAnswer& e : rex::kernel::ThreadExportAnswers()) a[e.slot] = e.answer;
    for (const rex::kernel::ExportAnswer& e : rex::kernel::SyncExportAnswers()) a[e.slot] = e.answer;
    for (const rex::kernel::ExportAnswer& e : rex::kernel::FileExportAnswers()) a[e.slot] = e.answer;
    for (const rex::kernel::ExportAnswer& e : rex::kernel::ObjectExportAnswers()) a[e.slot] = e.answer;
    for (const rex::kernel::ExportAnswer& e : rex::kernel::ContentExportAnswers()) a[e.slot] = e.answer;
    for (const rex::kernel::ExportAnswer& e : rex::kernel::VideoExportAnswers()) a[e.slot] = e.answer;
    return a;
  }();
  return answers[slot];
}

Calls& State() {
  static Calls* calls = new Calls;  // never destroyed: exports may run while the process exits
  return *calls;
}

// Records the call first, then answers: a test behaviour set by SetImportBehaviour wins, then the
// export's own answer, and otherwise r3 gets 0. The lock is released before either answer runs, so
// a behaviour may call ImportCalls without blocking on this mutex.
void Answer(uint32_t slot, PPCContext& ctx, uint8_t* base) {
  Calls& calls = State();
  {
    std::lock_guard lock(calls.mutex);
    rex::testing::ImportCall& call = calls.last[slot];
    ++call.count;
    call.ctx = &ctx;
    call.base = base;
    // The six argument registers as 32-bit words, taken before any answer overwrites r3.
    const PPCRegister* words[6] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
    for (int i = 0; i < 6; ++i) call.args[i] = words[i]->u32;
  }
  // Acquire pairs with the release store in SetImportBehaviour.
  if (PPCFunc* behaviour = calls.behaviour[slot].load(std::memory_order_acquire)) {
    behaviour(ctx, base);
    return;
  }
  if (PPCFunc* own = OwnAnswer(slot)) {
    own(ctx, base);
    return;
  }
  ctx.r3.u64 = 0;
}

}  // namespace

namespace rex::testing {

// A copy of the record; a slot out of range gives an empty one.
ImportCall ImportCalls(uint32_t slot) {
  Calls& calls = State();
  std::lock_guard lock(calls.mutex);
  return slot < calls.last.size() ? calls.last[slot] : ImportCall{};
}

// Clears the call records only; behaviours set by SetImportBehaviour stay.
void ResetImportCalls() {
  Calls& calls = State();
  std::lock_guard lock(calls.mutex);
  calls.last.fill(ImportCall{});
}

// Neither records the call nor consults the test behaviour, so a behaviour can hand on to the
// default answer. An out-of-range slot leaves ctx untouched.
void RunOwnAnswer(uint32_t slot, PPCContext& ctx, uint8_t* base) {
  if (slot >= zq6lists::kImportCount) return;
  if (PPCFunc* own = OwnAnswer(slot)) {
    own(ctx, base);
  } else {
    ctx.r3.u64 = 0;
  }
}

// A null behaviour brings back the default answer; an out-of-range slot is ignored.
void SetImportBehaviour(uint32_t slot, PPCFunc* behaviour) {
  if (slot < zq6lists::kImportCount) State().behaviour[slot].store(behaviour, std::memory_order_release);
}

}  // namespace rex::testing

// One extern "C" __imp__ function per list entry, each routed through Answer with its slot; kind
// is not used.
#define ZQ6_SDK_EXPORT(slot, name, kind) \
  extern "C" void __imp__##name(PPCContext& ctx, uint8_t* base) { Answer(slot, ctx, base); }
ZQ6_IMPORT_LIST(ZQ6_SDK_EXPORT)
