// The program's own read, pread, pread64, mprotect and fread. The executable exports exactly these five
// names (write_watch_exports.list), so the dynamic linker binds every call of them in the process here:
// the program's own code, the SDK runtime and every other library. Each releases the watched pages of
// its buffer, then does the real work; while the write watch is off that is all they do. The reads keep
// their buffer's pages from being armed again until the system call has returned.
//
// These definitions replace the C library's by name: its headers must neither rename pread to pread64
// (large-file offsets) nor turn read and fread into fortified inline wrappers.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "render/write_watch.h"

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
  const zq6render::SystemWrite in_flight(buffer, count);
  return syscall(SYS_read, fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  const zq6render::SystemWrite in_flight(buffer, count);
  return syscall(SYS_pread64, fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  const zq6render::SystemWrite in_flight(buffer, count);
  return syscall(SYS_pread64, fd, buffer, count, offset);
}

int mprotect(void* address, size_t length, int protection) noexcept {
  // A protection change would silently drop the watch of the pages it covers.
  zq6render::Touch(address, length);
  return static_cast<int>(syscall(SYS_mprotect, address, length, protection));
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  // The C library reads large requests straight into the caller's buffer with its internal read, which
  // no interposer sees: release the whole destination first.
  using Fread = size_t (*)(void*, size_t, size_t, FILE*);
  static const Fread next = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
  if (!next) {
    errno = ENOSYS;
    return 0;
  }
  size_t bytes = 0;
  if (__builtin_mul_overflow(size, count, &bytes)) bytes = SIZE_MAX;
  const zq6render::SystemWrite in_flight(buffer, bytes);
  return next(buffer, size, count, stream);
}

}  // extern "C"
