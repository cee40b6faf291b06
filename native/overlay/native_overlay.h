// The native renderer's overlay: the immediate drawer that takes ImGui's output, and the overlay ticks.
#pragma once

#include <cstdint>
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

// One overlay frame: the ImGui drawer draws its dialogs at width x height pixels into the overlay drawer,
// whose frame goes to the process-wide renderer. Nothing without an overlay drawer, without `drawer` or
// while the window has no size. UI thread.
void Zq6NativeOverlayTick(rex::ui::ImGuiDrawer* drawer, uint32_t width, uint32_t height);

// The window changed size: with the render resolution "auto", the render options are applied again a
// short while after the resizing stops.
void Zq6RenderOptionsWindowChanged();
