/*
 * Holds the one process-wide EntryRun record and the guest entry function that fills it in when
 * the image's entry runs.
 */
#include "game_fixture.h"

#include <rex/system/xthread.h>

namespace game_test {

EntryRun& LastEntryRun() {
  static EntryRun run;
  return run;
}

void TestEntry(PPCContext& ctx, uint8_t* base) {
  EntryRun& run = LastEntryRun();
  run.on_guest_thread = rex::system::XThread::GetCurrentThread() != nullptr;
  run.r1 = ctx.r1.u32;
  run.r13 = ctx.r13.u32;
  run.base = base;
  if (run.body) run.body();
  // ran is set last, after body, so a reader that sees it true finds every other field already
  // written.
  run.ran = true;
}

}  // namespace game_test
