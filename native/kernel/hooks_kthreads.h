// The native-thread self-test, an opt-in diagnostic (ZQ6_NATIVE_THREADS=<n>, 1 to 16 workers): on the
// 120th presented frame it builds a thread block from the presenting thread's own KTHREAD fields and
// compares PCR and KTHREAD word by word with the live ones, then starts n host threads with guest blocks
// of their own that call the game's memory copy and use the native critical sections, TLS slots, IRQL
// and spin locks on one shared guest page. A report thread prints
//   NTHREADS T+<s>s iterations ..., guest memcpy ... (... MB, errors ...), critical sections ...,
//   tls errors ..., irql errors ..., spin sections ...
// every 10 s and rewrites the JSON file ZQ6_THREADS_REPORT names (with the comparison document).
//
// The workers and the report thread run until the process ends; at exit they stop touching guest
// memory before the address space goes away.
#pragma once

#include <cstdint>
#include <string>

namespace zq6rt::hooks::detail {

// Called by the frame-swap hook once per presented frame with the presenting thread's PCR (its r13);
// does its work once, on the 120th frame.
void NativeThreadsOnFrame(uint32_t pcr, uint8_t* base);

// Replaces the JSON file at path with a period's line as one step; a failure is told once per cause.
void WriteThreadsReport(const std::string& path, const std::string& json);

}  // namespace zq6rt::hooks::detail

namespace zq6k::selftest {

// ZQ6_NATIVE_THREADS as a worker count: at most 16, 0 for unset or not a positive decimal number.
uint32_t WorkerCount(const char* text);

// Byte k of worker i's copy source in iteration n.
inline uint8_t SourceByte(uint32_t worker, uint32_t iteration, uint32_t k) {
  return static_cast<uint8_t>(worker + iteration + 31 * k);
}

// The comparison document of the live thread whose PCR is given: a probe block built from its KTHREAD
// fields, compared word by word; {"error": "..."} when no probe block can be built. Needs the native
// heaps.
std::string CompareLiveThread(uint8_t* base, uint32_t pcr);

}  // namespace zq6k::selftest
