// The native controller reader's selection and installation into the SDK input system.
#pragma once

#include <memory>
#include <string>

namespace rex {
struct RuntimeConfig;
namespace input {
class InputDriver;
}
}  // namespace rex

// True when flag input_reader is exactly "native".
bool Zq6NativeInputSelected();

// Makes the configuration's input-system factory use the native controller reader as its driver.
void Zq6InstallNativeInput(rex::RuntimeConfig& config);

// The driver the factory adds, for tests: idle until its OnWindowAvailable starts the input core.
std::unique_ptr<rex::input::InputDriver> Zq6CreateNativeInputDriver();

// Remembers the folder of the native input's configuration files (the guitar maps).
void Zq6NativeInputConfigDir(const std::string& folder);
// The folder remembered last; empty before.
std::string Zq6NativeInputConfigFolder();
