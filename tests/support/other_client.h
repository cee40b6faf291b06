// What another X client can do to a program's window: destroy the window (XDestroyWindow), or end the
// program's connection to the server, as xkill does (XKillClient). Each program must take either as its
// window's close request.
#pragma once

#include <X11/Xlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/child_run.h"
#include "support/text_search.h"
#include "support/window_pixels.h"

namespace zq6test {

enum class TakenAway { kDestroyed, kKilled };

inline const char* Name(TakenAway how) { return how == TakenAway::kDestroyed ? "window destroyed" : "client killed"; }

// The line the program says when it notices.
inline std::string NoticeOf(TakenAway how) {
  return how == TakenAway::kDestroyed ? "WINDOW: the window was destroyed by another program: closing\n"
                                      : "WINDOW: the connection to the X server was lost: closing\n";
}

inline void TakeAway(Display* display, ::Window window, TakenAway how) {
  if (how == TakenAway::kDestroyed) {
    XDestroyWindow(display, window);
  } else {
    XKillClient(display, window);
  }
  XSync(display, False);
}

// A watch for RunChild: once the output holds `line`, `find` gives the window and its picture is `ready`
// (null: at once), takes the window away and sets `taken`.
inline std::function<bool(const std::string&)> TakeAwayWhen(Display* display, TakenAway how, std::string line,
                                                            std::function<::Window()> find,
                                                            std::function<bool(const Pixels&)> ready, bool* taken) {
  *taken = false;
  return [=](const std::string& output) {
    if (output.find(line) == std::string::npos) return false;
    const ::Window window = find();
    if (!window || (ready && !ready(WindowPixels(display, window)))) return false;
    TakeAway(display, window, how);
    *taken = true;
    return true;
  };
}

// The run ended as at its window's close request: status 0 and the one line saying why, never through
// Xlib's own handlers.
inline void ExpectEndedAsClosed(const ChildRun& run, TakenAway how, bool taken) {
  EXPECT_TRUE(taken) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Occurrences(run.output, NoticeOf(how)), 1u) << run.output;
  EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("X Error"))) << run.output;
}

}  // namespace zq6test
