// Installation of the diagnostic D3D shader observer chosen by the environment.
#pragma once

namespace zq6gfx::d3d {

// When ZQ6_D3D_OBSERVE names a shader-pack folder and no observer was installed by this function yet,
// makes the shader observer (reporting to ZQ6_D3D_REPORT when that is set and not empty) and installs it
// as the hooks' D3D observer; true when this call installed one. The observer lives until the process
// exits; its final report is written by an exit handler.
bool InstallObserverFromEnvironment();

}  // namespace zq6gfx::d3d
