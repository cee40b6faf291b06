// The native renderer's overlay: the immediate drawer that turns each ImGui frame into one overlay frame
// for the renderer, and the overlay loop that draws one ImGui frame after every presented one.
//
// Threads: the drawer, its ticks and Start/Stop belong to the UI thread; the after-present callback runs
// on the renderer's thread and only posts a tick (at most one queued at a time).
#pragma once

#include <cstdint>
#include <memory>

namespace rex::ui {
class ImGuiDrawer;
class ImmediateDrawer;
class WindowedAppContext;
}  // namespace rex::ui

// Installs the renderer's after-present callback, which posts one overlay tick to `context`'s UI thread
// per presented frame (none while one is still queued), drawing `drawer`'s dialogs.
void Zq6NativeOverlayStart(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext& context);
// Removes that callback and forgets drawer and context: no tick is posted afterwards.
void Zq6NativeOverlayStop();
// What the after-present callback runs (the renderer's thread): posts a tick of width x height unless one
// is queued, or the overlay is not started.
void Zq6NativeOverlayPresented(uint32_t width, uint32_t height);

// A new immediate drawer that hands ImGui's output to the active renderer's overlay; the overlay drawer
// of the ticks from then on.
std::unique_ptr<rex::ui::ImmediateDrawer> Zq6CreateNativeOverlayDrawer();

// One overlay tick: the first applies the render options (and so does a passed resize due time); then the
// ImGui drawer draws its dialogs at width x height pixels into the overlay drawer, whose frame goes to the
// active renderer; a tick that draws nothing after one that did clears the renderer's overlay once.
// Nothing without an overlay drawer or `drawer`; no frame while the window has no size. UI thread.
void Zq6NativeOverlayTick(rex::ui::ImGuiDrawer* drawer, uint32_t width, uint32_t height);
