// Runs a child program to its end for a test, gathering everything it writes to standard output and
// standard error.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "os/process.h"

namespace zq6test {

struct ChildRun {
  int status = -1;  // the exit code, or minus the signal that ended the child
  std::string output;
  double seconds = 0;  // from the start until the child was collected
};

// Reads the child's output until every writer has closed the pipe; `watch`, when given, sees the output
// so far after each read until it returns true. A child still writing at the deadline is terminated and
// the test fails.
inline ChildRun RunChild(const zq6os::SpawnOptions& options, std::chrono::seconds deadline,
                         std::function<bool(const std::string&)> watch = nullptr) {
  ChildRun run;
  zq6os::Process process;
  std::string error;
  if (!process.Start(options, &error)) {
    ADD_FAILURE() << "cannot start " << options.argv.front() << ": " << error;
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  char buffer[4096];
  for (int32_t n; (n = process.ReadOutput(buffer, sizeof buffer, 100)) >= 0;) {
    run.output.append(buffer, size_t(n));
    if (watch && watch(run.output)) watch = nullptr;
    if (std::chrono::steady_clock::now() > start + deadline) {
      process.Terminate();
      ADD_FAILURE() << options.argv.front() << " did not end:\n" << run.output;
      break;
    }
  }
  while (!process.Poll(&run.status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

}  // namespace zq6test
