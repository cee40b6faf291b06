#include "diagnostics/observer_install.h"

#include <cstdlib>

#include "diagnostics/d3d_hooks.h"
#include "diagnostics/observer.h"
#include "os/switches.h"

namespace zq6gfx::d3d {
namespace {

// The installed shader observer, for the whole process. Its destructor is registered with the exit
// handlers when this file's statics are made, at load time; at exit it ends the observer (the final
// report) but never frees it: a game thread may still be inside a hook that read the slot. A quick end
// (a GPU thread that would not stop) runs no destructor: the report is registered there on its own.
struct ObserverHolder {
  ShaderObserver* observer = nullptr;
  ~ObserverHolder() { End(); }
  void End() {
    if (observer) observer->End();
  }
};
ObserverHolder g_observer;

}  // namespace

bool InstallObserverFromEnvironment() {
  const char* pack = zq6os::SwitchText("ZQ6_D3D_OBSERVE");
  if (!pack || !*pack || g_observer.observer) return false;
  const char* report = zq6os::SwitchText("ZQ6_D3D_REPORT");
  g_observer.observer = MakeShaderObserver(pack, report ? report : "").release();
  if (!g_observer.observer) return false;
  SetObserver(g_observer.observer);
  std::at_quick_exit([] { g_observer.End(); });
  return true;
}

}  // namespace zq6gfx::d3d
