// The shader pack's currency check and the first-start build of shaders.pak.
#pragma once

#include <cstdint>
#include <string>

namespace rex::ui {
class ImGuiDrawer;
}

// True when folder/shaders.pak begins with "ZQ6SHDR1" and the little-endian version 2; false for an
// empty folder and for a missing or short file. Prints nothing.
bool Zq6ShaderCacheCurrent(const std::string& folder);

// Plans the first-start build of shaders.pak into folder; true when a build was planned.
bool Zq6ShaderBuildBegin(const std::string& folder);

// Starts the planned build over the guest memory at guest_base (may be null); returns at once.
void Zq6ShaderBuildStart(uint8_t* guest_base);

// Adds the build's progress dialog to the drawer while a build is planned, running or failed.
void Zq6ShaderBuildShowDialog(rex::ui::ImGuiDrawer* drawer);
