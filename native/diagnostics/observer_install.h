// Installation of the diagnostic D3D shader observer chosen by the environment.
#pragma once

namespace zq6gfx::d3d {

// When ZQ6_D3D_OBSERVE is set and not empty and no observer was installed by it yet, creates the shader
// observer and installs it as the process's D3D observer; true when an observer is installed.
bool InstallObserverFromEnvironment();

}  // namespace zq6gfx::d3d
