// How many mappings the process has now (the lines of /proc/self/maps), for tests that something made
// and ended many times leaves none behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>

namespace zq6test {

inline size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  return size_t(std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace zq6test
