#include "os/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zq6os {
namespace {

size_t PageBytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? size_t(page) : 4096;
}

}  // namespace

size_t SignalStackBytes() {
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  const size_t bytes = std::max<size_t>(64 * 1024, minimum > 0 ? size_t(minimum) * 4 : 0);
  const size_t page = PageBytes();
  return (bytes + page - 1) / page * page;
}

ThreadSignalStack::ThreadSignalStack() {
  const int saved_errno = errno;
  stack_t current = {};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    errno = saved_errno;
    return;  // the thread has one already (or cannot be asked)
  }
  const size_t guard = PageBytes();
  const size_t usable = SignalStackBytes();
  void* mapping = mmap(nullptr, guard + usable, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    errno = saved_errno;
    return;
  }
  // A handler running past the stack's end faults on the guard instead of writing over a neighbour. Where
  // the page cannot be closed (no mapping left to split off), the stack still serves without it.
  (void)mprotect(mapping, guard, PROT_NONE);
  stack_t stack = {};
  stack.ss_sp = static_cast<char*>(mapping) + guard;
  stack.ss_size = usable;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, guard + usable);
    errno = saved_errno;
    return;
  }
  mapping_ = mapping;
  mapping_bytes_ = guard + usable;
  errno = saved_errno;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (!mapping_) return;
  const int saved_errno = errno;
  const void* ours = static_cast<char*>(mapping_) + PageBytes();
  stack_t current = {};
  bool in_use = true;
  if (sigaltstack(nullptr, &current) == 0) {
    if ((current.ss_flags & SS_DISABLE) != 0 || current.ss_sp != ours) {
      in_use = false;  // somebody else's took its place: ours is free to go
    } else {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      in_use = sigaltstack(&off, nullptr) != 0;  // refused while a handler runs on it
    }
  }
  // A stack the thread may still run on is left mapped rather than pulled from under it.
  if (!in_use) munmap(mapping_, mapping_bytes_);
  errno = saved_errno;
}

}  // namespace zq6os
