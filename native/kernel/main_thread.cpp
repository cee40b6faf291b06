// The game's entry, xstart, run on a native guest thread "zq6-main" when the main-thread mode is
// selected (flag `main_thread`, replaced by a non-empty ZQ6_MAIN_THREAD; "native" needs the native
// threads). The runtime's own main thread waits inside xstart for the game's main function to end, then
// returns its result, so that the runtime sees an ordinary return of its entry.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/hooks_threads.h"
#include "os/switches.h"
#include "rt/backend_rex/backend_rex.h"
#include "rt/boundary.h"
#include "rt/host_services.h"

namespace {

constexpr uint32_t kEntryAddress = 0x823B51E0;

bool MainThreadSelected() {
  static const bool selected = [] {
    const char* env = zq6os::SwitchText("ZQ6_MAIN_THREAD");
    const std::string value = env && *env ? std::string(env) : zq6rt::Host().GetSettings().main_thread;
    return value == "native" && zq6rt::hooks::detail::NativeThreadsActive();
  }();
  return selected;
}

// Shared by the waiting runtime thread and "zq6-main".
struct MainResult {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  uint32_t result = 0;
};

}  // namespace

extern "C" void xstart(PPCContext& ctx, uint8_t* base) {
  if (!MainThreadSelected()) return __imp__xstart(ctx, base);
  zq6abi::NoteRuntimeThread();
  const uint32_t stack_size = zq6rt::hooks::detail::MainThreadStackSize(ctx, base);
  auto shared = std::make_shared<MainResult>();
  PPCRegister arguments[8];
  for (int i = 0; i < 8; ++i) arguments[i] = (&ctx.r3)[i];
  auto body = [shared, arguments](PPCContext& thread_ctx, uint8_t* thread_base) {
    for (int i = 0; i < 8; ++i) (&thread_ctx.r3)[i] = arguments[i];
    __imp__xstart(thread_ctx, thread_base);
    std::lock_guard lock(shared->mutex);
    shared->result = thread_ctx.r3.u32;
  };
  auto on_exit = [shared] {
    {
      std::lock_guard lock(shared->mutex);
      shared->done = true;
    }
    shared->cv.notify_all();
  };
  if (!zq6rt::hooks::detail::StartGuestHostThread(base, ctx.r13.u32, stack_size, "zq6-main", kEntryAddress,
                                                  std::move(body), std::move(on_exit))) {
    return __imp__xstart(ctx, base);
  }
  std::fputs("THREADS: the game's main thread (xstart) runs on a native thread; the runtime's main thread waits for it\n",
             stderr);
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->done; });
  ctx.r3.u64 = shared->result;
}
