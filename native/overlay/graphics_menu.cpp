#include "overlay/graphics_menu.h"

// The options menu is not part of this build; the SDK's settings overlay (F4) edits the flags meanwhile.
void Zq6InstallGraphicsMenu(rex::Runtime*, rex::ui::Presenter*, rex::ui::Window*, rex::ui::WindowedAppContext&,
                            rex::ui::ImGuiDrawer*, const std::filesystem::path&) {}
