// Test aids of the stand-in frame: input and quit requests that travel through SDL's own event queue.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <rex/ui/ui_event.h>

namespace rex::ui {
class Window;
}

namespace rex::ui::testing {

// Pushes SDL's quit request (what closing the last window or a desktop logout sends). Any thread.
void PushQuitEvent();
// Pushes a key press and its release for the window. Any thread.
void PushKeyPress(const Window& window, VirtualKey key);
// Pushes a window-close request from the window manager. Any thread.
void PushWindowCloseEvent(const Window& window);
// Pushes a mouse motion to (x, y) in window coordinates. Any thread.
void PushMouseMove(const Window& window, int32_t x, int32_t y);
// Pushes a left-button press (down) or release at (x, y). Any thread.
void PushMouseButton(const Window& window, int32_t x, int32_t y, bool down);
// Pushes a file dropped on the window; the path's bytes are passed as they are. Any thread.
void PushFileDrop(const Window& window, const std::string& path);
// Pushes the window's gain (true) or loss of keyboard focus. Any thread.
void PushFocusChange(const Window& window, bool focused);
// The choosers' answers (SDL_ShowOpenFileDialog, SDL_ShowOpenFolderDialog), oldest first: each request
// takes the next one and gets it on a thread of its own after the call returned; with none queued the
// request fails (a null list, SDL's error text set, one log line). In a zq6 process the file that
// REX_TEST_FILE_DIALOG names feeds the same queue, read at the first request: one line per answer, the
// paths separated by tabs, "cancel" for an empty list or "fail" for a null one.
enum class DialogAnswer { kPath, kCancel, kFailure };
void QueueDialogAnswer(DialogAnswer answer, const std::string& path = {});
// One answer of several paths (an empty list reads as a cancel).
void QueueDialogPaths(const std::vector<std::string>& paths);
// What the latest chooser request asked for.
struct DialogRequest {
  bool folder = false;
  std::string default_location;  // "" for none
  std::vector<std::pair<std::string, std::string>> filters;  // name and pattern
  bool allow_many = false;
  bool has_window = false;
};
DialogRequest LastDialogRequest();
// Requests made so far.
int DialogRequestCount();
// Replaces the millisecond clock that times the windows' cursor auto-hide; null restores SDL's. UI thread.
void SetCursorClock(uint64_t (*clock)());
// Whether SDL shows the mouse cursor.
bool IsCursorShown();

}  // namespace rex::ui::testing
