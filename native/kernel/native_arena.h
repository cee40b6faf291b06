// Selection and installation of the native guest address-space arena and heaps.
#pragma once

// True exactly when flag arena is "native".
bool Zq6NativeArenaSelected();
// Creates the process-wide arena once and hands it to the SDK runtime; with flag heaps "native" also
// installs the native heap authority and publishes zq6k::mem::GlobalMemory(). True when the arena exists.
bool Zq6InstallNativeArena();
