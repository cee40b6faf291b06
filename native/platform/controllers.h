// Player assignment of the controllers and the pad services the game's pad calls are answered from.
#pragma once

#include <cstdint>

#include "rt/host_services.h"

namespace rex {
class Runtime;
namespace ui {
class ImGuiDrawer;
class WindowedAppContext;
}  // namespace ui
}  // namespace rex

// Remembers where the controller connect and disconnect notices are shown.
void Zq6SetControllerNoticeTarget(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext* context);

// Installs the program's player assignment into the runtime's input system (runtime may be null) and
// keeps that input system as the pad source.
void Zq6InstallControllerAssignment(rex::Runtime* runtime);

// Slots 0 to 3; false above.
bool Zq6UserIsGuitar(uint32_t user);
bool Zq6UserHasRealDevice(uint32_t user);

// True once the controller assignment holds the SDK input system.
bool Zq6PadSourceAvailable();
// zq6rt::kPadNotConnected without a pad source, else the input system's status; out may be null.
uint32_t Zq6PadGetState(uint32_t user, zq6rt::PadState* out);
uint32_t Zq6PadGetCapabilities(uint32_t user, uint32_t flags, zq6rt::PadCaps* out);
