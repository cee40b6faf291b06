// Start-up aids: intro and logo skip.
#pragma once

namespace rex {
class Runtime;
}

// Starts the detached logo-skip watcher when the runtime has an input system and the intro skip is
// off; otherwise does nothing. runtime may be null.
void Zq6StartLogoSkipWatcher(rex::Runtime* runtime);
