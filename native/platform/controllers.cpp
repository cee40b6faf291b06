#include "platform/controllers.h"

// Without the native controller reader there are no controller notices and no player assignment to
// install: the game's pad calls keep the SDK's answers.
void Zq6SetControllerNoticeTarget(rex::ui::ImGuiDrawer*, rex::ui::WindowedAppContext*) {}

void Zq6InstallControllerAssignment(rex::Runtime*) {}

bool Zq6UserIsGuitar(uint32_t) { return false; }

bool Zq6UserHasRealDevice(uint32_t) { return false; }

bool Zq6PadSourceAvailable() { return false; }

uint32_t Zq6PadGetState(uint32_t, zq6rt::PadState*) { return zq6rt::kPadNotConnected; }

uint32_t Zq6PadGetCapabilities(uint32_t, uint32_t, zq6rt::PadCaps*) { return zq6rt::kPadNotConnected; }
