// Test aid: makes large reservations fail while small allocations keep working.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

// Limits the address space to what the process uses now plus 1 GiB, so a 4.5 GiB reservation cannot
// be made (also under the sanitizers, whose own reservations are already counted).
inline void LimitAddressSpaceToCurrentPlus1G() {
  std::ifstream status("/proc/self/status");
  std::string line;
  uint64_t vm_kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
  }
  const rlim_t limit = vm_kib * 1024 + (uint64_t{1} << 30);
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}
