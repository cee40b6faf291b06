// The GPU glue: the game's three GPU set-up calls (VdInitializeRingBuffer, VdEnableRingBufferRPtrWriteBack,
// VdSetGraphicsInterruptCallback), the start of the native GPU from the first of them, the interrupts it
// raises into the game, the vertical blanks, the GPU report and the stop at shutdown.
//
// The native GPU is active when the GPU selection is "native" and the game's threads run natively; then
// the first of the three calls starts, once: the sink (renderer or null sink), the command processor over
// guest memory, the GPU register window, "zq6-gpu" (runs the processor), "zq6-vblank" (vertical blanks)
// and the report thread. Otherwise every call goes to the runtime's export of the same name.
//
// Interrupts run the game's callback on "zq6-gpu" (source 1) or "zq6-vblank" (source 0), on that thread's
// own guest context and always under the global guest lock.
//
// Lifetime: the process-wide glue is never freed. StopGpu stops the threads, waits (at most a second)
// until a start-up in progress has ended and "zq6-gpu" has left the processor, and only then tears the
// renderer down on the stopping thread. When the GPU thread does not leave in time (a present that does
// not return), the process cannot end in order: the Vulkan loader, LLVM and the X display would be torn
// down under that thread. StopGpu then ends the process at once, without library shutdown, with the
// exit status the orderly end would have had (zq6rt::EndProcessNow, rt/process_end.h), after the line
// "GPU stop: "zq6-gpu" is still inside the renderer after 1000 ms: ending the process now without
// library shutdown (exit status N)".
//
// Test aid: ZQ6_TEST_PRESENT_AT_STOP set (not empty) keeps "zq6-gpu" presenting without end once it has
// left the processor, as a present stuck at exit would.
#pragma once

#include <rex/ppc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gpu/command_processor.h"

namespace zq6rt::hooks::detail {

// Stops the native GPU (bounded, see above); safe when it never started, and a second call does nothing.
// Registered when the program loads as the stop the shutdown quiesce of the native threads runs first
// (SetGpuStop, kernel/hooks_threads.h).
void StopGpu();

}  // namespace zq6rt::hooks::detail

namespace zq6rt::gpu {

// The vertical-blank rate for ZQ6_VBLANK_HZ: unset (null) 60; otherwise the text read as a number and
// clamped to 20..480 (so "inf" and "1e999" give 480), where empty or unparsable text reads as 0 and so
// gives 20, as does "nan".
double VblankHz(const char* text);
// Precise vertical-blank timing unless ZQ6_VBLANK_PRECISE is exactly "0".
bool VblankPrecise(const char* text);

// One catch-up step of the vertical-blank schedule. `next` is when the last vertical blank was due; while
// a whole period has passed since then at `now` (and `keep_going` answers true), `dispatch` runs and
// `next` moves one period on; when `now` is still more than ten periods past `next`, the schedule
// restarts from `now` (missed vertical blanks are dropped, not replayed). Returns the dispatches made.
uint32_t VblankCatchUp(uint64_t now, uint64_t period, uint64_t& next, const std::function<bool()>& keep_going,
                       const std::function<void()>& dispatch);

// The counters of one GPU report.
struct ReportCounters {
  uint64_t ring_dwords = 0, packets_type0 = 0, packets_type3 = 0, draws = 0, swaps = 0, fences = 0,
           interrupts = 0, vblanks = 0, indirect_buffers = 0, shader_loads = 0, wait_reg_mem = 0,
           wait_reg_mem_blocked = 0, wait_reg_mem_ns = 0, busy_ns = 0, idle_waits = 0, bad_packets = 0,
           unknown_opcodes = 0, batches = 0, available_sum = 0, largest_batch = 0;
  uint64_t by_opcode[128] = {};
};
ReportCounters ReadCounters(const zq6gpu::CommandProcessor::Stats& stats, uint64_t vblanks);
// The report's three "GPU T+..." lines at `seconds` since the GPU started, each ending in a line feed.
std::string ReportLines(int seconds, const ReportCounters& c);
// The ZQ6_GPU_REPORT file's JSON text, ending in a line feed.
std::string ReportJson(int seconds, const ReportCounters& c);
// Replaces the ZQ6_GPU_REPORT file with a period's JSON as one step; a failure is told once per cause.
void WriteReport(const std::string& path, const std::string& json);

// What the glue uses of the host around it; tests replace any of it.
struct GpuServices {
  // Host address of guest physical address 0 (a view of 512 MiB).
  std::function<uint8_t*()> physical_view;
  std::function<std::unique_ptr<zq6gpu::Sink>(const zq6gpu::GuestMemory&)> create_sink;
  // Starts a guest thread on the creator's PCR that runs `body` with its own context.
  std::function<bool(uint8_t* base, uint32_t creator_pcr, uint32_t stack_size, const char* name,
                     std::function<void(PPCContext&, uint8_t*)> body)>
      start_thread;
  std::function<PPCFunc*(uint32_t address)> resolve;
  std::function<uint64_t()> tick_count;
  std::function<void(int64_t ns)> sleep_ns;  // sleeps the whole time
  std::function<void()> yield;
  std::function<void()> raise_priority;
  // Tears the process-wide renderer down (after "zq6-gpu" has left the processor).
  std::function<void()> release_renderer;
  // In place of release_renderer when "zq6-gpu" has not left within stop_wait; `reason` is the line's
  // start. The program's ends the process (EndProcessNow) and does not return.
  std::function<void(const char* reason)> gpu_thread_stuck;
  // Test aid: runs on "zq6-gpu" once it has left the processor, before it counts as gone. The program's
  // keeps presenting without end when ZQ6_TEST_PRESENT_AT_STOP is set; otherwise empty.
  std::function<void()> after_run;
  // The report's period; zero: no report thread.
  std::chrono::milliseconds report_period{10000};
  // Where a stop waits for "zq6-gpu" to leave the processor.
  std::chrono::milliseconds stop_wait{1000};

  // The program's own: guest memory's physical view, the registered renderer's sink and teardown
  // (gpu/renderer_reach.h), StartGuestHostThread, the resolver, the guest tick count, zq6os timing and
  // priority.
  static GpuServices Host();
};

// The glue record: one per process (never freed) in the program, one per test in the tests.
class GpuGlue {
 public:
  static constexpr uint32_t kGuestStackSize = 0x40000;
  static constexpr uint64_t kDefaultTimerFrequency = 50000000;
  static constexpr uint32_t kCallbackLinkRegister = 0xBCBCBCBC;
  static constexpr uint32_t kCallbackFrame = 176;  // r1 is lowered by this for the callback
  static constexpr uint32_t kVblankCpu = 2;

  explicit GpuGlue(GpuServices services);
  // Stops the threads it started (a test's glue; the program's is never destroyed).
  ~GpuGlue();
  GpuGlue(const GpuGlue&) = delete;
  GpuGlue& operator=(const GpuGlue&) = delete;

  // The three calls on the native path: each starts the GPU first (once) from the caller's context.
  void InitializeRingBuffer(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t log2_size_8);
  void EnableReadPointerWriteBack(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t log2_block);
  void SetInterruptCallback(PPCContext& ctx, uint8_t* base, uint32_t callback, uint32_t user_data);

  // Runs the start-up once; later calls return at once (other callers wait for the first).
  void EnsureStarted(PPCContext& ctx, uint8_t* base);
  // Runs the game's interrupt callback on the calling GPU thread; nothing on any other thread, without
  // a callback or when the resolver does not know its address.
  void DispatchInterrupt(uint32_t source, uint32_t cpu);
  // Sets the stop byte, asks the processor to stop, ends the report thread and waits (bounded) for a
  // start-up in progress and for "zq6-gpu" to leave the processor; then releases the renderer, or, when
  // the wait ran out, hands over to gpu_thread_stuck. Only the first call acts.
  void Stop();

  zq6gpu::CommandProcessor* processor() const { return processor_.load(std::memory_order_acquire); }
  uint64_t vblanks() const { return vblanks_.load(std::memory_order_relaxed); }
  uint64_t timer_frequency() const { return timer_frequency_; }
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  // False once "zq6-gpu" has left the processor (or never started).
  bool gpu_thread_in_run() const { return gpu_in_run_.load(std::memory_order_acquire); }

  // Bodies of the two guest threads (public for the tests' own threads).
  void GpuThreadBody(PPCContext& ctx, uint8_t* base);
  void VblankThreadBody(PPCContext& ctx, uint8_t* base);

 private:
  void StartUp(PPCContext& ctx, uint8_t* base);
  void ReportLoop();

  GpuServices services_;
  std::unique_ptr<zq6gpu::Sink> sink_;
  std::unique_ptr<zq6gpu::CommandProcessor> processor_owner_;
  std::atomic<zq6gpu::CommandProcessor*> processor_{nullptr};  // published once the start-up made it
  // The game's interrupt callback (high word; 0: none) and its user data (low word), set together: a
  // dispatch reads both at once, so that a registration changed meanwhile never gives one callback the
  // other's data.
  std::atomic<uint64_t> interrupt_{0};
  std::atomic<bool> stop_{false};
  uint64_t timer_frequency_ = kDefaultTimerFrequency;
  std::once_flag once_;
  std::atomic<uint64_t> vblanks_{0};

  bool starting_ = false;  // guarded by mutex_: StartUp runs (a stop waits for it to end)
  std::atomic<bool> gpu_in_run_{false};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;  // guards starting_ and the two waits below
  std::condition_variable gpu_left_;
  std::condition_variable report_wake_;
  std::thread report_;  // guarded by mutex_
};

// The process-wide glue (made on first use, never freed).
GpuGlue& Glue();

}  // namespace zq6rt::gpu
