// What the player is told when the process ends by an error nobody handled.
//
// Without this, an exception nobody catches ends the process with the C++ library's own words
// ("terminate called after throwing an instance of 'std::bad_alloc'"), and a crash (a library that
// touched memory it does not have, under a tight limit) ends it by a signal with nothing said at all.
// InstallFatalReports, first thing in `main`, makes each of those ends print one line on standard error
// that begins "FATAL: ":
// - an exception nobody caught, on any thread (std::terminate):
//     "FATAL: out of memory (std::bad_alloc)" for std::bad_alloc and the kinds derived from it,
//     "FATAL: uncaught exception: <what()>" for any other std::exception,
//     "FATAL: uncaught exception of an unknown kind" for anything else thrown, and
//     "FATAL: std::terminate called without an exception" when nothing was thrown;
//   the process then ends by SIGABRT, as the library's own end would (a non-zero exit status), without
//   the signal's line below;
// - a fatal signal, SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT:
//     "FATAL: signal SIGSEGV (invalid memory access) in /usr/lib/x86_64-linux-gnu/libc.so.6 at +0x1a2b3c,
//      address 0x10"
//   naming the signal, the file mapped where the faulting instruction lies (a library, the executable;
//   "at 0x..." alone when no file holds it) with the instruction's offset in that file, and for SIGSEGV
//   and SIGBUS the address touched; a signal sent rather than raised by an instruction (abort, kill)
//   names no place, and one sent by another process names that process ("sent by process 1234").
//   The process then ends by that same signal (its exit status and core dump are the signal's).
//
// The signal line is made with async-signal-safe steps only (the place is looked up by reading
// /proc/self/maps with raw system calls into a fixed buffer), so that a crash inside malloc or under an
// exhausted address space still prints it. The handler runs on the thread's alternate signal stack
// (os/signal_stack.h), so that a thread's stack overflowing, failing to grow under the address-space
// limit or set to memory that is not there still prints: the main thread's is made here and kept for
// the life of the process, every thread zq6 starts (zq6os::TryStartThread, the native guest threads)
// makes its own. A thread a library starts for itself has none, and a fault of its stack ends the
// process by SIGSEGV without the line; nor does a line come for SIGILL, SIGFPE or SIGBUS raised on a
// thread that blocks them (the software Vulkan driver's threads do): the kernel then ends the process
// without running any handler.
//
// The write watch over guest pages installs its own SIGSEGV handler later and hands every fault that is
// not its own to the one installed before it, which is this one. A signal that already has a handler when
// this runs keeps it, and the sanitized builds (AddressSanitizer, ThreadSanitizer) keep their own
// reports of every signal: there only the std::terminate line is added.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq6rt {

// Installs the reports above, once per process (later calls do nothing). Call it on the main thread,
// before anything else of the program runs.
void InstallFatalReports();

namespace detail {

// One line of /proc/self/maps ("start-end perms offset dev inode   path") holding `address`: the
// mapping's start, its offset in the file and the path (empty for an anonymous mapping, "[stack]" and
// the like for the kernel's own names), pointing into `line`. False when the line does not parse or does
// not hold the address. No allocation: the signal handler uses it.
struct MappingAt {
  uint64_t start = 0;
  uint64_t file_offset = 0;
  std::string_view path;
};
bool MappingOfLine(std::string_view line, uint64_t address, MappingAt* mapping);

}  // namespace detail
}  // namespace zq6rt
