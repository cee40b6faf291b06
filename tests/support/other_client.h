// What another X client can do to a program's window: destroy the window (XDestroyWindow), or end the
// program's connection to the server, as xkill does (XKillClient). Each program must take either as its
// window's close request.
#pragma once

#include <X11/Xlib.h>

#include <string>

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

}  // namespace zq6test
