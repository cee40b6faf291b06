// Kernel exports of the runtime that answer with behaviour of their own (the guest-memory and audio exports here;
// the thread and sync exports in guest_threads.h); every other export gives the least answer (r3 = 0).
#pragma once

#include <rex/ppc.h>

#include <cstdint>
#include <span>

namespace rex::kernel {

struct ExportAnswer {
  uint32_t slot;  // the export's slot in the kernel-import list
  PPCFunc* answer;
};

// The guest-memory exports: allocation, release, queries and protection of guest memory.
std::span<const ExportAnswer> MemoryExportAnswers();
// The render-driver client exports, over the running runtime's audio system.
std::span<const ExportAnswer> AudioExportAnswers();
// The pad exports: state and capabilities from the runtime's input system.
std::span<const ExportAnswer> InputExportAnswers();

}  // namespace rex::kernel
