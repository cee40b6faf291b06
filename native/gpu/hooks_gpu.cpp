#include "gpu/hooks_gpu.h"

namespace zq6rt::hooks::detail {

// No command processor or GPU thread runs in this build: there is nothing to stop.
void StopGpu() {}

}  // namespace zq6rt::hooks::detail
