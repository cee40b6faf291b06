#include "os/thread_start.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zq6os::detail {

std::string ThreadRefusal(const std::exception& refusal) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&refusal)) return system->code().message();
  return std::strerror(ENOMEM);
}

void TellThreadNotStarted(std::string_view what, const std::string& reason) {
  // One write, so that lines of other threads do not cut into it.
  std::string line(what);
  line += " could not start (" + reason + "): going on without it\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace zq6os::detail
