// The process clock: seconds since the program was loaded, on the monotonic clock. The "T+" prefixes of
// the start-up timeline and of the diagnostic lines of every floor are read from it.
#pragma once

namespace zq6rt::hooks {
// Seconds since process start, from a start time taken by this module's static initialiser at load time.
double SinceStart();
}  // namespace zq6rt::hooks
