// The in-game options menu.
#pragma once

#include <filesystem>

namespace rex {
class Runtime;
namespace ui {
class ImGuiDrawer;
class Presenter;
class Window;
class WindowedAppContext;
}  // namespace ui
}  // namespace rex

// Sets up the options menu for the drawer: its key bind, flag change callbacks and the screenshot bind.
// runtime, presenter and window may be null.
void Zq6InstallGraphicsMenu(rex::Runtime* runtime, rex::ui::Presenter* presenter, rex::ui::Window* window,
                            rex::ui::WindowedAppContext& context, rex::ui::ImGuiDrawer* drawer,
                            const std::filesystem::path& config_path);
