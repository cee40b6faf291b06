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
// Hides the auto-hidden cursor of every open window whose delay has passed without mouse motion.
void UpdateCursors();

}  // namespace rex::ui::detail
