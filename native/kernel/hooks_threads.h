// Native guest threads: the kernel's thread exports answered on host threads, and their shutdown.
#pragma once

namespace zq6rt::hooks {

// The shutdown step: stops the GPU threads and makes every native guest thread park for good at its
// next gate, delay, wait or thread creation. A second call does nothing.
void QuiesceNativeThreads();

}  // namespace zq6rt::hooks
