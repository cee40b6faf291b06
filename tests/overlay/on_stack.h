// Runs test code on a thread with a stack of a chosen size: for code that must hold on a thread's stack
// (the UI thread's) whatever the text it is given. A stack overflow ends the process, so callers run it in
// a child (support/in_child.h).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace zq6test {

// A thread's stack far smaller than the UI thread's (8 MiB), that still holds a parse of the deepest
// settings text accepted (sanitizers' frames are some times larger).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kSmallStack = 4 << 20;
#else
inline constexpr size_t kSmallStack = 1 << 20;
#endif

// The body's result, or -2 when no thread could be started.
inline int OnThreadWithStack(size_t stack_bytes, const std::function<int()>& body) {
  struct Call {
    const std::function<int()>* body;
    int result;
  } call{&body, -1};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* call = static_cast<Call*>(argument);
        call->result = (*call->body)();
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  if (started != 0) return -2;
  pthread_join(thread, nullptr);
  return call.result;
}

}  // namespace zq6test
