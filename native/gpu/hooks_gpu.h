// The GPU glue: start-up of the native GPU from the game's ring-buffer calls, and its stop.
#pragma once

namespace zq6rt::hooks::detail {

// Sets the GPU glue's stop flag and asks the command processor to stop when it exists; safe when the
// native GPU never started.
void StopGpu();

}  // namespace zq6rt::hooks::detail
