// The runtime's own host threads: a thread the system refuses (no address space left for its stack, the
// thread limit) is told in one line and left out, instead of an exception that would end the process.
#pragma once

#include <cstdio>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace rex::detail {

// Starts `body`; on a refusal prints "rex: <what> could not start (<reason>)" and returns a thread that
// is not joinable.
template <class F>
std::thread StartHostThread(const char* what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& refusal) {
    std::fprintf(stderr, "rex: %s could not start (%s)\n", what, refusal.code().message().c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "rex: %s could not start (Cannot allocate memory)\n", what);
  }
  return {};
}

}  // namespace rex::detail
