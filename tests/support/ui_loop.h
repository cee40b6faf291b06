// Runs a UI context's message loop until something holds on the UI thread: a window test that needs the
// display to have done something (mapped a window, handed it the focus) waits for that, not for a fixed
// time, which a busy machine may not give it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <rex/ui/windowed_app_context.h>

#include "support/time_scale.h"

namespace zq6test {

// Runs context's loop until `done` (asked on the UI thread) holds or `limit` (Scaled) has passed, and
// gives the loop's result. One check at a time is queued on the UI thread, none after the one that ends
// the loop; should the loop end otherwise, a check still queued does nothing when it runs.
inline int RunLoopUntil(rex::ui::WindowedAppContext& context, std::function<bool()> done,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  struct State {
    std::atomic<bool> over{false};
    std::atomic<bool> idle{true};  // no check queued
    std::function<bool()> done;
  };
  const auto state = std::make_shared<State>();
  state->done = std::move(done);
  std::thread watcher([&context, state, limit] {
    const auto until = std::chrono::steady_clock::now() + Scaled(limit);
    while (!state->over) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!state->idle.exchange(false)) continue;
      const bool late = std::chrono::steady_clock::now() >= until;
      context.CallInUIThread([&context, state, late] {
        if (state->over) return;
        if (late || state->done()) {
          state->over = true;
          context.QuitFromUIThread();
          return;
        }
        state->idle = true;
      });
    }
  });
  const int result = context.RunMainMessageLoop();
  state->over = true;  // on the UI thread, as every check: one that runs later does nothing
  watcher.join();
  return result;
}

}  // namespace zq6test
