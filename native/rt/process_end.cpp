#include "rt/process_end.h"

#include <rex/logging.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zq6rt {
namespace {

std::atomic<int> g_exit_status{0};

}  // namespace

void SetExitStatus(int status) { g_exit_status.store(status, std::memory_order_relaxed); }

int ExitStatus() { return g_exit_status.load(std::memory_order_relaxed); }

void EndProcessNow(const char* reason) {
  const int status = ExitStatus();
  std::fprintf(stderr, "%s: ending the process now without library shutdown (exit status %d)\n", reason, status);
  rex::FlushLogging();
  std::fflush(nullptr);
  // Runs the at_quick_exit handlers, then _Exit: no atexit handler, static destructor or library
  // destructor runs.
  std::quick_exit(status);
}

}  // namespace zq6rt
