// The optional traces around the memory hooks: the memory trace file (ZQ6_MEM_TRACE), the timing of
// physical allocations (ZQ6_ALLOC_TRACE) and of guest copies (ZQ6_COPY_TRACE). Each switch is read once
// per process; with its variable unset a trace costs one test of a static.
#pragma once

#include <rex/ppc.h>

#include <cstdint>

namespace zq6k::memtrace {

// True when the memory trace file of ZQ6_MEM_TRACE is open (opened on the first call, closed only by a
// write that failed, which is told once: "ZQ6_MEM_TRACE: cannot write <path>: <reason>").
bool FileOpen();
// One line into the memory trace file; lines from several threads never mix.
__attribute__((format(printf, 1, 2))) void Line(const char* format, ...);
// The big-endian word at a guest pointer argument; a pointer of 0 reads as 0.
uint32_t GuestWord(const uint8_t* base, uint32_t address);

// True when ZQ6_ALLOC_TRACE is set.
bool AllocTimingOn();
// Calls the physical allocation export and adds it to the allocation timing, printing an "ALLOC" line
// for a slow call and for every 500th.
void TimedPhysicalAlloc(PPCFunc* allocate, PPCContext& ctx, uint8_t* base);

struct CopySettings {
  bool fast;   // the host copy; off when ZQ6_FAST_MEMCPY starts with "0"
  bool trace;  // ZQ6_COPY_TRACE is set
};
const CopySettings& Copy();
// Runs `copy` and adds it to the copy timing, printing a "COPY" line for a copy slower than 2 ms and a
// "COPYSTAT" line every 2000th call; `fast` names the copy "host" or "guest loop".
void TimedCopy(PPCFunc* copy, PPCContext& ctx, uint8_t* base, bool fast);

}  // namespace zq6k::memtrace
