// The SDL side of the windows, shared by the context's message loop and the windows.
#pragma once

#include <SDL2/SDL.h>

#include <vector>

namespace rex::ui {
class Window;
}

namespace rex::ui::detail {

// Every window registers itself while it exists; UI thread only.
void RegisterWindow(Window* window);
void UnregisterWindow(Window* window);

// The SDL windows of the windows that exist, oldest first (SDL3's window list); UI thread only.
std::vector<SDL_Window*> SdlWindows();

// Hands one SDL event to the window it concerns (SDL's quit request: to every open window).
void DispatchSdlEvent(const SDL_Event& event);
// Asks the presenter of every open window to paint one frame.
void PaintWindows();
// Lets the process outlive the loss of the window's X connection (another client's XKillClient, the
// server's end): the message loop then closes every window along the orderly path. At once after the
// window is made, before anything can lose the connection.
void KeepRunningIfTheConnectionOfIsLost(SDL_Window* window);
// True once an X connection of ours was lost: SDL must then neither hide nor destroy a window, nor end its
// video, since each of these waits for the server's answer on that connection, which never comes.
bool XConnectionLost();
// Hides the auto-hidden cursor of every open window whose delay has passed without mouse motion.
void UpdateCursors();

}  // namespace rex::ui::detail
