// The quick end of the process, for when a thread of ours cannot be stopped in time.
//
// The orderly end runs the static destructors and the libraries' own shutdown (the Vulkan loader, LLVM,
// SDL closing the X display). A thread still inside one of those libraries (the GPU thread stuck in a
// present) would then run on torn-down state and crash the process at its very end. EndProcessNow ends
// the process instead without any of that, but first writes out what must not be lost:
//   1. the line "<reason>: ending the process now without library shutdown (exit status N)" on stderr;
//   2. the SDK's log (rex::FlushLogging);
//   3. every stdio stream (standard output and every file still open through stdio);
//   4. the final writes registered with std::at_quick_exit (the boundary tracer's last batch and
//      counters, the shader observer's report), in the reverse order of their registration;
// and ends with the exit status the orderly end would have returned (SetExitStatus; 0 when never set).
#pragma once

namespace zq6rt {

// The status the orderly end returns; `main` records it before its teardown starts. Any thread.
void SetExitStatus(int status);
int ExitStatus();

// Ends the process at once as described above; never returns. Any thread.
[[noreturn]] void EndProcessNow(const char* reason);

}  // namespace zq6rt
