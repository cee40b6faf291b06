#include "platform/controllers.h"

#include <atomic>

namespace {

std::atomic<rex::ui::ImGuiDrawer*> g_notice_drawer{nullptr};
std::atomic<rex::ui::WindowedAppContext*> g_notice_context{nullptr};

}  // namespace

void Zq6SetControllerNoticeTarget(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext* context) {
  g_notice_drawer.store(drawer, std::memory_order_release);
  g_notice_context.store(context, std::memory_order_release);
}

// Without the native controller reader there is no player assignment to install: the game's pad
// calls keep the SDK's answers.
void Zq6InstallControllerAssignment(rex::Runtime*) {}

bool Zq6UserIsGuitar(uint32_t) { return false; }

bool Zq6UserHasRealDevice(uint32_t) { return false; }

bool Zq6PadSourceAvailable() { return false; }

uint32_t Zq6PadGetState(uint32_t, zq6rt::PadState*) { return zq6rt::kPadNotConnected; }

uint32_t Zq6PadGetCapabilities(uint32_t, uint32_t, zq6rt::PadCaps*) { return zq6rt::kPadNotConnected; }
