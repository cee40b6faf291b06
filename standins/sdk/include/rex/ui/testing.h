// Test aids of the stand-in frame: input and quit requests that travel through SDL's own event queue.
#pragma once

#include <cstdint>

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
// Replaces the millisecond clock that times the windows' cursor auto-hide; null restores SDL's. UI thread.
void SetCursorClock(uint64_t (*clock)());
// Whether SDL shows the mouse cursor.
bool IsCursorShown();

}  // namespace rex::ui::testing
