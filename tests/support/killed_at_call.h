// Runs test code in a child process that is killed as it enters its n-th system call (ptrace stops it at
// each one): for what a kill, a crash or a power cut at any step of an operation leaves behind.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace zq6test {

enum class CallEnding {
  kKilled,     // killed on entering the call: the calls before it were made, it and the rest were not
  kEnded,      // the body returned before making that many calls; its result is in `code`
  kUntraceable,  // the system lets no process trace its child here (or the child could not start)
};

// Forks a child that runs `prepare` (untraced: dropping privileges, say; 0 to go on), then stops itself
// and runs `body` (returning its exit code) under the parent's eye; the child is killed when it enters
// its system call number `call` (from 1) of the body. `code` gets the body's result when it ended.
inline CallEnding RunKilledAtCall(int call, const std::function<int()>& prepare, const std::function<int()>& body,
                                  int* code) {
  const pid_t child = fork();
  if (child < 0) return CallEnding::kUntraceable;
  if (child == 0) {
    if (prepare() != 0) _exit(120);
    prctl(PR_SET_DUMPABLE, 1);  // a child that changed its user stays open to its parent's eye
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(121);
    raise(SIGSTOP);
    _exit(body());
  }
  int status = 0;
  const auto wait_child = [&] { return waitpid(child, &status, 0) == child; };
  if (!wait_child() || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return CallEnding::kUntraceable;
  }
  int entered = 0;
  bool inside = false;  // system call stops alternate: entering, then leaving
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(intptr_t(deliver))) != 0 || !wait_child()) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return CallEnding::kUntraceable;
    }
    deliver = 0;
    if (WIFEXITED(status)) {
      *code = WEXITSTATUS(status);
      return *code == 120 || *code == 121 ? CallEnding::kUntraceable : CallEnding::kEnded;
    }
    if (WIFSIGNALED(status)) {
      *code = 128 + WTERMSIG(status);
      return CallEnding::kEnded;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // the child's own signal goes on to it
      continue;
    }
    inside = !inside;
    if (inside && ++entered == call) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return CallEnding::kKilled;
    }
  }
}

}  // namespace zq6test
