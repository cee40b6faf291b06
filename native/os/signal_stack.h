// A signal stack of a thread's own, for when its stack is what failed.
//
// A fault of a thread's own stack (a runaway recursion into the guard page, a stack pointer gone wild)
// leaves the kernel no room to run a handler there: without another stack it ends the process by SIGSEGV
// at once, and the fatal report (rt/fatal_end.h) and the write watch's handler never run. Their handlers
// are installed with SA_ONSTACK, so a thread that has an alternate signal stack runs them there. A new
// thread starts without one: every thread zq6 starts makes its own as it starts (zq6os::TryStartThread
// and the native guest threads' main routine hold a ThreadSignalStack for the thread's whole life).
#pragma once

#include <cstddef>

namespace zq6os {

// The usable size of each stack: room for the kernel's signal frame with the processor's whole register
// state and for the handlers that run there (the write watch's, chaining to the fatal report, which
// builds its line in a buffer of 1.5 KiB): 64 KiB, or four times the system's minimum where that is more.
size_t SignalStackBytes();

// Gives the calling thread an alternate signal stack for as long as the object lives, with a page below
// it that faults rather than letting a handler run on into other memory. Made and dropped on the thread
// that uses it. A thread that has one already (the sanitizers' runtimes give every thread theirs) keeps
// it and nothing is made; where none can be made (no address space left) the thread runs without it,
// as before: nothing is thrown or printed.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  // Takes the stack away from the thread (when it is still the thread's) and frees it.
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  // Whether this object made the thread's stack.
  bool made() const { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;  // the guard page, then the stack
  size_t mapping_bytes_ = 0;
};

}  // namespace zq6os
