// Starting host threads without an exception. std::thread throws std::system_error when the system
// refuses a thread (no address space left for its stack under a limit, the process's thread limit) and
// std::bad_alloc when its state cannot be allocated; thrown on a thread that does not catch it, either
// ends the process by a signal. These starts turn the refusal into a result the caller decides on.
//
// Every host thread of zq6 starts here, and each gets a signal stack of its own for its whole life
// (os/signal_stack.h), so that a crash of its own stack is still told.
#pragma once

#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "os/signal_stack.h"

namespace zq6os {

namespace detail {
// The text of a refusal: the system's text for its error number, "Cannot allocate memory" for a state
// that could not be allocated.
std::string ThreadRefusal(const std::exception& refusal);
// "<what> could not start (<reason>): going on without it", one line on standard error.
void TellThreadNotStarted(std::string_view what, const std::string& reason);
}  // namespace detail

// Starts a thread running f(args...), as std::thread's constructor does, on a signal stack of its own.
// Where the system refuses it, the result is a thread that is not joinable and `reason` (when given)
// receives the refusal's text; nothing is thrown and nothing is printed.
template <class F, class... Args>
std::thread TryStartThread(std::string* reason, F&& f, Args&&... args) {
  try {
    return std::thread(
        [](auto body, auto... arguments) {
          const ThreadSignalStack signal_stack;
          std::invoke(std::move(body), std::move(arguments)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& refusal) {
    if (reason) *reason = detail::ThreadRefusal(refusal);
  } catch (const std::bad_alloc& refusal) {
    if (reason) *reason = detail::ThreadRefusal(refusal);
  }
  return {};
}

// A thread the run can go without (a report, a flusher, a watchdog, a test aid): as TryStartThread, and a
// refusal is told in one line on standard error, "<what> could not start (<reason>): going on without it".
template <class F, class... Args>
std::thread StartOptionalThread(std::string_view what, F&& f, Args&&... args) {
  std::string reason;
  std::thread thread = TryStartThread(&reason, std::forward<F>(f), std::forward<Args>(args)...);
  if (!thread.joinable()) detail::TellThreadNotStarted(what, reason);
  return thread;
}

// The same for a thread nobody joins: it is detached at once. True when it runs.
template <class F, class... Args>
bool DetachOptionalThread(std::string_view what, F&& f, Args&&... args) {
  std::thread thread = StartOptionalThread(what, std::forward<F>(f), std::forward<Args>(args)...);
  if (!thread.joinable()) return false;
  thread.detach();
  return true;
}

}  // namespace zq6os
