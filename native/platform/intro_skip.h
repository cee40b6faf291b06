// Start-up aids: intro and logo skip.
#pragma once

namespace rex {
class Runtime;
}

namespace zq6rt::hooks {
// Seconds since process start on the monotonic clock, from a start time taken by this module's static
// initialiser at load time; the "T+" prefixes of the start-up timeline are read from it.
double SinceStart();
}  // namespace zq6rt::hooks

// Starts the detached logo-skip watcher when the runtime has an input system and the intro skip is
// off; otherwise does nothing. runtime may be null.
void Zq6StartLogoSkipWatcher(rex::Runtime* runtime);
