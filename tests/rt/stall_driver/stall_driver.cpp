// Drives the stall watchdog in a process of its own (its switches are read once per process). Every
// argument is one command, run in order on the main thread:
//   name:TEXT     names the main thread TEXT
//   thread:NAME   starts a thread named NAME that sleeps for ever
//   beat          one heartbeat
//   beats:MS:N    N heartbeats MS milliseconds apart; prints "MAXGAP <ms>", the longest gap between two
//                 (a loaded machine may oversleep)
//   hang:MS       no heartbeat for MS milliseconds (a sleep, resumed when a sample cuts it short)
//   quit          ends the process at once, without exit handlers
// A gap is measured from the end of one heartbeat to the start of the next. Core dumps are off, so a trap ends the process at once.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rt/stall_watchdog.h"

namespace {

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("name:", 0) == 0) {
      prctl(PR_SET_NAME, a.substr(5).c_str(), 0, 0, 0);
    } else if (a.rfind("thread:", 0) == 0) {
      std::thread([name = a.substr(7)] {
        prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
        for (;;) SleepMs(1000);
      }).detach();
    } else if (a == "beat") {
      zq6rt::hooks::detail::Heartbeat();
    } else if (a.rfind("beats:", 0) == 0) {
      const long ms = std::strtol(a.c_str() + 6, nullptr, 10);
      const long n = std::strtol(std::strchr(a.c_str() + 6, ':') + 1, nullptr, 10);
      double max_gap = 0;
      auto last = std::chrono::steady_clock::now();
      for (long k = 0; k < n; ++k) {
        const auto now = std::chrono::steady_clock::now();
        if (k) max_gap = std::max(max_gap, std::chrono::duration<double, std::milli>(now - last).count());
        zq6rt::hooks::detail::Heartbeat();
        last = std::chrono::steady_clock::now();  // the first heartbeat's start lines are no gap
        SleepMs(ms);
      }
      std::printf("MAXGAP %.3f\n", max_gap);
    } else if (a == "quit") {
      std::fflush(nullptr);
      std::_Exit(0);  // at once: a slow exit would be a stall of the heartbeat thread
    } else if (a.rfind("hang:", 0) == 0) {
      SleepMs(std::strtol(a.c_str() + 5, nullptr, 10));
    } else {
      return 2;
    }
  }
  return 0;
}
