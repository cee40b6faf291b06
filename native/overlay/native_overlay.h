// The native renderer's overlay: the immediate drawer that takes ImGui's output, and the overlay ticks.
#pragma once

#include <memory>

namespace rex::ui {
class ImGuiDrawer;
class ImmediateDrawer;
class WindowedAppContext;
}  // namespace rex::ui

// Registers the renderer's after-present callback, which posts one overlay tick per presented frame.
void Zq6NativeOverlayStart(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext& context);
// Clears that callback and forgets drawer and context: no tick is posted afterwards.
void Zq6NativeOverlayStop();

// A new immediate drawer that hands ImGui's output to the native renderer's overlay.
std::unique_ptr<rex::ui::ImmediateDrawer> Zq6CreateNativeOverlayDrawer();

// The window changed size: with the render resolution "auto", the render options are applied again a
// short while after the resizing stops.
void Zq6RenderOptionsWindowChanged();
