#include "platform/native_input.h"

#include <mutex>

#include <rex/runtime_config.h>

#include "rt/flags.h"

namespace {

std::mutex g_config_mutex;
std::string g_config_folder;

}  // namespace

bool Zq6NativeInputSelected() { return FLAGS_input_reader_storage_().get() == "native"; }

// The native controller reader is not part of this build: the SDK's input system keeps its own driver.
void Zq6InstallNativeInput(rex::RuntimeConfig&) {}

void Zq6NativeInputConfigDir(const std::string& folder) {
  std::lock_guard lock(g_config_mutex);
  g_config_folder = folder;
}

std::string Zq6NativeInputConfigFolder() {
  std::lock_guard lock(g_config_mutex);
  return g_config_folder;
}
