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
// The content enumeration exports (XamContentCreateEnumerator, XamEnumerate), over the current content
// manager; their handles are the runtime's own.
std::span<const ExportAnswer> ContentExportAnswers();
// Closes a content enumeration; false when the handle is not one.
bool CloseContentEnumerator(uint32_t handle);
// The video exports: display mode, guest timer frequency and the swap packet.
std::span<const ExportAnswer> VideoExportAnswers();

}  // namespace rex::kernel
