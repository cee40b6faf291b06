// The module loader without the window: opens the game module the environment names and, with "run",
// runs its entry function on a guest thread of the SDK, then prints what the tests check on standard
// output (standard error is the loader's).
//
//   module_probe open   open the module from two threads at once, then again; print SAME, OPENS
//   module_probe run    open it, run the entry; print RESULT, LOG, IMPORT, ADOPT lines
// Both print ORIGINALS <slots set> <first empty slot or -1> when the process exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <rex/logging.h>
#include <rex/memory.h>
#include <rex/runtime/function_table.h>
#include <rex/runtime/mmio_handler.h>
#include <rex/runtime/thread_state.h>
#include <rex/system/kernel_state.h>
#include <rex/system/xthread.h>
#include <rex/testing/import_calls.h>
#include <rex/testing/runtime.h>
#include "cpu_log_sink.h"
#include "rt/backend_rex/backend_rex.h"
#include "rt/boundary.h"
#include "rt/host_side.h"

namespace {

// The "cpu" records the game module logs are kept for printing at the end.
std::shared_ptr<CpuLogSink> StartLogCapture() {
  rex::LogConfig config;
  config.log_to_stderr = false;  // standard error carries only the loader's lines
  config.level = "info";
  rex::InitLogging(config);
  auto sink = std::make_shared<CpuLogSink>();
  rex::AddSink(sink);
  return sink;
}

void PrintOriginals() {
  int set = 0, first_empty = -1;
  for (uint32_t k = 0; k < zq6lists::kOverrideCount; ++k) {
    if (zq6h_originals[k]) {
      ++set;
    } else if (first_empty < 0) {
      first_empty = int(k);
    }
  }
  std::printf("ORIGINALS %d %d\n", set, first_empty);
  std::fflush(stdout);
}

// Two concurrent first calls, then a later one: all answer the same image, and the module is opened
// once (zq6game_open logs once per call).
int Open(const CpuLogSink& log) {
  const rex::PPCImageInfo* first[2] = {};
  std::thread racer([&] { first[1] = zq6module::OpenGameModule(); });
  first[0] = zq6module::OpenGameModule();
  racer.join();
  const rex::PPCImageInfo* later = zq6module::OpenGameModule();
  int opens = 0;
  for (const auto& [level, text] : log.records) opens += text == "demo: zq6game_open";
  std::printf("SAME %d\nOPENS %d\n", first[0] == first[1] && first[0] == later && later, opens);
  return 0;
}

// The device registers the demo program expects answered: a small register file.
constexpr uint32_t kRegisterWindow = 0x7FC80000;
constexpr uint32_t kRegisterWindowSize = 0x1000;
constexpr uint32_t kStackTop = 0x70010000;
constexpr uint32_t kPcr = 0x7FFF0000;

int Run(const CpuLogSink& log) {
  const rex::PPCImageInfo* image = zq6module::OpenGameModule();
  // Kept to the end of the process: the demo leaves guest threads behind that still touch guest memory.
  rex::memory::Memory& memory = *new rex::memory::Memory;
  rex::system::KernelState& kernel = *new rex::system::KernelState(&memory);
  std::unique_ptr<rex::runtime::MMIOHandler> mmio = rex::runtime::MMIOHandler::Install();
  std::vector<uint32_t> registers(kRegisterWindowSize / 4);
  mmio->RegisterRange(
      kRegisterWindow, kRegisterWindowSize,
      [&](uint32_t a) { return registers[(a - kRegisterWindow) / 4]; },
      [&](uint32_t a, uint32_t v) { registers[(a - kRegisterWindow) / 4] = v; });
  rex::runtime::SetFunctionTable(image);

  uint32_t result = 0xFFFFFFFF;
  // The image the demo's file describes: a 256 KiB stack and 64 TLS slots.
  rex::testing::SetGuestThreadDefaults(0x40000, 64, 0);
  auto* main_thread = new rex::system::XThread(&kernel, [&] {
    zq6abi::NoteRuntimeThread();
    rex::testing::RunAsGuestThread(memory, image->entry_point, [&](PPCContext& ctx, uint8_t* base) {
      if (PPCFunc* entry = rex::runtime::ResolveIndirectFunction(image->entry_point)) {
        entry(ctx, base);
        result = ctx.r3.u32;
      }
    });
  });
  main_thread->Resume();
  main_thread->Wait(0, 0, 0, nullptr);

  // A host-made thread adopted afterwards runs with the borrowed guest thread as its current one.
  bool adopted = false;
  std::thread([&] {
    PPCContext* ctx = zq6abi::AdoptCurrentHostThread(2, kStackTop - 0x10000, kPcr - 0x1000);
    adopted = ctx && rex::system::XThread::GetCurrentThread() == main_thread &&
              rex::runtime::ThreadState::Get()->context() == ctx;
    zq6abi::ReleaseCurrentHostThread();
  }).join();
  main_thread->Release();

  std::printf("RESULT %u\nADOPT %d\n", result, adopted);
  for (const auto& [level, text] : log.records) {
    std::printf("LOG %s %s\n", spdlog::level::to_string_view(level).data(), text.c_str());
  }
  for (uint32_t slot : {zq6lists::kImp_DbgPrint, zq6lists::kImp_KeQueryPerformanceFrequency,
                        zq6lists::kImp_XamContentCreateEnumerator, zq6lists::kImp_XamContentCreateEx,
                        zq6lists::kImp_VdSwap, zq6lists::kImp_XamInputGetCapabilities,
                        zq6lists::kImp_XamEnumerate}) {
    std::printf("IMPORT %u %llu\n", slot, (unsigned long long)rex::testing::ImportCalls(slot).count);
  }
  rex::runtime::SetFunctionTable(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "open" && mode != "run") {
    std::fprintf(stderr, "usage: module_probe open|run\n");
    return 2;
  }
  std::atexit(PrintOriginals);
  std::shared_ptr<CpuLogSink> log = StartLogCapture();
  return mode == "open" ? Open(*log) : Run(*log);
}
