// The native controller reader's selection and installation into the SDK input system.
#pragma once

#include <string>

namespace rex {
struct RuntimeConfig;
}

// True when flag input_reader is exactly "native".
bool Zq6NativeInputSelected();

// Makes the configuration's input-system factory use the native controller reader as its driver.
void Zq6InstallNativeInput(rex::RuntimeConfig& config);

// Remembers the folder of the native input's configuration files (the guitar maps).
void Zq6NativeInputConfigDir(const std::string& folder);
// The folder remembered last; empty before.
std::string Zq6NativeInputConfigFolder();
