// The process-wide slot of the host services and the inert services answered while it is empty.
#include "rt/host_services.h"

namespace zq6rt {
namespace {

// Constant-initialised and never destroyed: hooks may ask for the services before any static
// initialiser has run and from threads that still run while the process exits.
union ImmortalInert {
  InertServices services;
  constexpr ImmortalInert() : services() {}
  ~ImmortalInert() {}
};
constinit ImmortalInert g_inert;

// Written once before main while the process is single-threaded; atomic so that a later change (in
// tests) is no data race with readers.
constinit std::atomic<HostServices*> g_installed{nullptr};

}  // namespace

void SetHostServices(HostServices* services) { g_installed.store(services, std::memory_order_release); }

HostServices& Host() {
  HostServices* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : g_inert.services;
}

}  // namespace zq6rt
