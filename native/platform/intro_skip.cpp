#include "platform/intro_skip.h"

#include <chrono>

namespace {
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();
}

double zq6rt::hooks::SinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_process_start).count();
}

// The logo skip presses buttons through the native controller reader, which this build does not have.
void Zq6StartLogoSkipWatcher(rex::Runtime*) {}
