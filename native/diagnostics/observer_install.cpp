#include "diagnostics/observer_install.h"

namespace zq6gfx::d3d {

// The shader observer is not part of this build: none is ever installed.
bool InstallObserverFromEnvironment() { return false; }

}  // namespace zq6gfx::d3d
