/*
 * Routes the game's three GPU set-up imports either to the runtime's own exports or to a native
 * command processor, which the first call starts once. Start-up builds the sink and processor over
 * guest physical memory, publishes the processor and the register window, reads the display size
 * and timer frequency through the game's own imports, then starts "zq6-gpu", "zq6-vblank" and,
 * when a period is set, a report thread. Interrupts come back through DispatchInterrupt and run
 * only on those two threads, using the thread-local context each body sets. Stop and StartUp share
 * one mutex and the flags starting_ and gpu_in_run_, so a stop either prevents the threads or
 * waits for them.
 */
#include "gpu/hooks_gpu.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rt/backend_rex/backend_rex.h"
#include "gpu/renderer_reach.h"
#include "kernel/hooks_threads.h"
#include "kernel/mem/memory.h"
#include "kernel/thread/thread_records.h"
#include "os/guest_bytes.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/written_file.h"
#include "os/zq6os.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"
#include "rt/host_services.h"
#include "rt/process_end.h"

namespace zq6rt::gpu {

namespace {

using zq6k::thread::KThread;
using zq6k::thread::Pcr;

// The GPU thread's guest context and guest memory base, set by the bodies of "zq6-gpu" and "zq6-vblank";
// null on every other thread, where no interrupt is ever run.
thread_local PPCContext* tl_ctx = nullptr;
thread_local uint8_t* tl_base = nullptr;

// The host address of guest physical address 0 is the memory base plus this 4 GiB offset.
constexpr uint64_t kPhysicalViewOffset = 0x100000000ull;
constexpr uint32_t kDisplayScratch = 256;  // below the caller's guest stack, for VdQueryVideoMode
// Precise timing: with at most 0.7 ms left the thread yields; otherwise it sleeps 0.5 ms short of
// the deadline, capped at 2 ms, and loops. With 1.5 ms left it sleeps 1 ms; with 5 ms left it
// sleeps 2 ms and checks again.
constexpr uint64_t kYieldBelowNs = 700000;
constexpr uint64_t kSleepMarginNs = 500000;
constexpr uint64_t kLongestSleepNs = 2000000;
// Imprecise timing sleeps a flat 1 ms per loop and lets VblankCatchUp dispatch whatever fell due.
constexpr int64_t kImpreciseSleepNs = 1000000;
constexpr uint64_t kResyncPeriods = 10;

// A whole nanosleep, resumed after signals.
void SleepWhole(int64_t ns) {
  if (ns <= 0) return;
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // nanosleep writes the unslept rest into `left`, so a signal resumes with only the remainder;
  // any error other than EINTR ends the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Decided once: the GPU selection says "native" and the game's threads run natively.
bool Active() {
  // A function-local static is initialised once, so the settings are read and the message printed
  // once per process.
  static const bool on = [] {
    if (Host().GetSettings().gpu != "native") return false;
    if (!hooks::detail::NativeThreadsActive()) {
      std::fputs("GPU native needs --threads=native: staying with the runtime's\n", stderr);
      return false;
    }
    std::fputs("GPU native: zq6gpu executes the command stream (no graphics system in the runtime)\n", stderr);
    return true;
  }();
  return on;
}

// Test aid: "zq6-gpu" stays inside the renderer after the stop, presenting without end (a present that
// never returns at exit).
[[noreturn]] void KeepPresenting() {
  std::fputs("GPU test: \"zq6-gpu\" keeps presenting after the stop\n", stderr);
  for (;;) {
    // When a present reports false, sleeping 10 ms keeps the loop from spinning.
    if (!RegisteredRenderer().present_overlay()) SleepWhole(10000000);
  }
}

bool MmioLoad(void* context, uint32_t address, uint32_t* value) {
  // `context` is the glue registered with the window in StartUp; before the processor is published
  // both accessors answer false.
  zq6gpu::CommandProcessor* processor = static_cast<GpuGlue*>(context)->processor();
  return processor && processor->MmioRead(address, value);
}

bool MmioStore(void* context, uint32_t address, uint32_t value) {
  zq6gpu::CommandProcessor* processor = static_cast<GpuGlue*>(context)->processor();
  return processor && processor->MmioWrite(address, value);
}

}  // namespace

double VblankHz(const char* text) {
  // Unset gives the default 60 Hz.
  if (!text) return 60.0;
  const double hz = zq6os::LeadingDecimal(text);
  // "nan" is no rate (it would pass the clamp and make the period 0); "inf" and "1e999" are clamped as
  // any other number.
  return std::isnan(hz) ? 20.0 : std::clamp(hz, 20.0, 480.0);
}

// Null means precise; only the exact text "0" turns precise timing off, so "00" or "false" keep it
// on.
bool VblankPrecise(const char* text) { return !(text && std::strcmp(text, "0") == 0); }

uint32_t VblankCatchUp(uint64_t now, uint64_t period, uint64_t& next, const std::function<bool()>& keep_going,
                       const std::function<void()>& dispatch) {
  uint32_t dispatched = 0;
  // `next` never passes `now`: it only advances after a whole period has elapsed, or is reset to
  // `now`. With period 10, next 0 and now 35 there are three dispatches and next ends at 30. With
  // now 200, one dispatch moves next to 10, leaving 190 > 100 behind, so next jumps to 200.
  while (period > 0 && now - next >= period && keep_going()) {
    dispatch();
    ++dispatched;
    next += period;
    if (now - next > kResyncPeriods * period) next = now;
  }
  return dispatched;
}

ReportCounters ReadCounters(const zq6gpu::CommandProcessor::Stats& s, uint64_t vblanks) {
  // Relaxed loads read each counter on its own, so one report is not a snapshot taken at a single
  // instant.
  const auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  ReportCounters c;
  c.ring_dwords = get(s.ring_dwords);
  c.packets_type0 = get(s.packets_type0);
  c.packets_type3 = get(s.packets_type3);
  c.draws = get(s.draws);
  c.swaps = get(s.swaps);
  c.fences = get(s.fences);
  c.interrupts = get(s.interrupts);
  c.vblanks = vblanks;
  c.indirect_buffers = get(s.indirect_buffers);
  c.shader_loads = get(s.shader_loads);
  c.wait_reg_mem = get(s.wait_reg_mem);
  c.wait_reg_mem_blocked = get(s.wait_reg_mem_blocked);
  c.wait_reg_mem_ns = get(s.wait_reg_mem_ns);
  c.busy_ns = get(s.busy_ns);
  c.idle_waits = get(s.idle_waits);
  c.bad_packets = get(s.bad_packets);
  c.unknown_opcodes = get(s.unknown_opcodes);
  c.batches = get(s.batches);
  c.available_sum = get(s.available_sum);
  c.largest_batch = get(s.largest_batch);
  for (size_t i = 0; i < 128; ++i) c.by_opcode[i] = get(s.by_opcode[i]);
  return c;
}

namespace {

using ull = unsigned long long;

double BusyPercent(int seconds, const ReportCounters& c) {
  // Busy time over elapsed time: 2.5e9 ns busy at 10 s gives 25%; zero seconds gives 0.
  return seconds > 0 ? double(c.busy_ns) * 100.0 / (double(seconds) * 1e9) : 0.0;
}

template <typename... Args>
void Append(std::string& out, const char* format, Args... args) {
  // A null buffer only measures the text; n <= 0 (empty text or an encoding error) appends
  // nothing.
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return;
  const size_t at = out.size();
  // One extra byte for the terminator the second snprintf writes, then trimmed so the string holds
  // only text.
  out.resize(at + size_t(n) + 1);
  std::snprintf(out.data() + at, size_t(n) + 1, format, args...);
  out.resize(at + size_t(n));
}

}  // namespace

std::string ReportLines(int seconds, const ReportCounters& c) {
  std::string out;
  Append(out,
         "GPU T+%ds ring %llu dwords | packets t0 %llu t3 %llu | draws %llu swaps %llu fences %llu interrupts %llu "
         "vblanks %llu | indirect %llu shader loads %llu | wait_reg_mem %llu (blocked %llu, %.1f ms) | busy %.1f%% "
         "idle waits %llu | bad %llu unknown %llu\n",
         seconds, ull(c.ring_dwords), ull(c.packets_type0), ull(c.packets_type3), ull(c.draws), ull(c.swaps),
         ull(c.fences), ull(c.interrupts), ull(c.vblanks), ull(c.indirect_buffers), ull(c.shader_loads),
         ull(c.wait_reg_mem), ull(c.wait_reg_mem_blocked), double(c.wait_reg_mem_ns) / 1e6, BusyPercent(seconds, c),
         ull(c.idle_waits), ull(c.bad_packets), ull(c.unknown_opcodes));
  // With no wakes yet the average is 0 instead of a division by zero.
  const double average = c.batches ? double(c.available_sum) / double(c.batches) : 0.0;
  Append(out, "GPU T+%ds command processor wakes: %llu, ring dwords ready per wake avg %.0f max %llu\n", seconds,
         ull(c.batches), average, ull(c.largest_batch));
  namespace op = zq6gpu::pm4::op;
  Append(out,
         "GPU T+%ds packets by opcode: IM_LOAD %llu, IM_LOAD_IMMEDIATE %llu, LOAD_ALU_CONSTANT %llu, SET_CONSTANT "
         "%llu, DRAW_INDX %llu, DRAW_INDX_2 %llu, INDIRECT_BUFFER %llu\n",
         seconds, ull(c.by_opcode[op::kImLoad]), ull(c.by_opcode[op::kImLoadImmediate]),
         ull(c.by_opcode[op::kLoadAluConstant]), ull(c.by_opcode[op::kSetConstant]), ull(c.by_opcode[op::kDrawIndx]),
         ull(c.by_opcode[op::kDrawIndx2]), ull(c.by_opcode[op::kIndirectBuffer]));
  return out;
}

void WriteReport(const std::string& path, const std::string& json) {
  static zq6os::FileWriter writer("GPU report");
  writer.Replace(path, json);
}

std::string ReportJson(int seconds, const ReportCounters& c) {
  std::string out;
  Append(out,
         "{\"seconds\": %d, \"ring_dwords\": %llu, \"draws\": %llu, \"swaps\": %llu, \"fences\": %llu, "
         "\"interrupts\": %llu, \"vblanks\": %llu, \"indirect_buffers\": %llu, \"shader_loads\": %llu, "
         "\"wait_reg_mem\": %llu, \"wait_reg_mem_blocked\": %llu, \"wait_reg_mem_ms\": %.1f, \"busy_percent\": %.2f, "
         "\"bad_packets\": %llu, \"unknown_opcodes\": %llu, \"type3_by_opcode\": {",
         seconds, ull(c.ring_dwords), ull(c.draws), ull(c.swaps), ull(c.fences), ull(c.interrupts), ull(c.vblanks),
         ull(c.indirect_buffers), ull(c.shader_loads), ull(c.wait_reg_mem), ull(c.wait_reg_mem_blocked),
         double(c.wait_reg_mem_ns) / 1e6, BusyPercent(seconds, c), ull(c.bad_packets), ull(c.unknown_opcodes));
  // The separator is empty before the first entry. Only non-zero opcodes are listed, keyed as two
  // hex digits, so opcode 5 reads "0x05".
  const char* prefix = "";
  for (uint32_t opcode = 0; opcode < 128; ++opcode) {
    if (c.by_opcode[opcode] == 0) continue;
    Append(out, "%s\"0x%02X\": %llu", prefix, opcode, ull(c.by_opcode[opcode]));
    prefix = ", ";
  }
  // Closes the by-opcode object and then the outer object.
  out += "}}\n";
  return out;
}

GpuServices GpuServices::Host() {
  GpuServices s;
  s.physical_view = [] {
    zq6k::mem::Memory* memory = zq6k::mem::GlobalMemory();
    // A null view makes StartUp leave the GPU off.
    return memory ? memory->base() + kPhysicalViewOffset : nullptr;
  };
  s.create_sink = [](const zq6gpu::GuestMemory& memory) { return RegisteredRenderer().create_sink(memory); };
  s.start_thread = [](uint8_t* base, uint32_t pcr, uint32_t stack, const char* name,
                      std::function<void(PPCContext&, uint8_t*)> body) {
    return hooks::detail::StartGuestHostThread(base, pcr, stack, name, 0, std::move(body), {});
  };
  s.resolve = [](uint32_t address) { return zq6_resolve_indirect(address); };
  s.tick_count = [] { return zq6_guest_tick_count(); };
  s.sleep_ns = SleepWhole;
  s.yield = [] { zq6os::YieldThread(); };
  s.raise_priority = [] { (void)zq6os::RaiseCurrentThreadForAudio(); };
  s.release_renderer = [] { RegisteredRenderer().release(); };
  s.gpu_thread_stuck = [](const char* reason) { EndProcessNow(reason); };
  // after_run stays empty unless the switch is set and non-empty.
  if (zq6os::SwitchNonEmpty("ZQ6_TEST_PRESENT_AT_STOP")) s.after_run = KeepPresenting;
  return s;
}

GpuGlue::GpuGlue(GpuServices services) : services_(std::move(services)) {}

GpuGlue::~GpuGlue() {
  // Stop acts once, so a glue already stopped goes straight on to clearing the window.
  Stop();
  // Only a test's glue goes away: the register window must not lead to it any more.
  if (processor()) zq6abi::SetNativeMmio(zq6abi::NativeMmio{nullptr, nullptr, nullptr});
}

void GpuGlue::InitializeRingBuffer(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t log2_size_8) {
  EnsureStarted(ctx, base);
  // The processor is null when start-up found no physical memory or a stop came first; the call
  // then does nothing.
  if (zq6gpu::CommandProcessor* p = processor()) p->InitializeRingBuffer(address, log2_size_8);
}

void GpuGlue::EnableReadPointerWriteBack(PPCContext& ctx, uint8_t* base, uint32_t address, uint32_t log2_block) {
  EnsureStarted(ctx, base);
  if (zq6gpu::CommandProcessor* p = processor()) p->EnableReadPointerWriteBack(address, log2_block);
}

void GpuGlue::SetInterruptCallback(PPCContext& ctx, uint8_t* base, uint32_t callback, uint32_t user_data) {
  EnsureStarted(ctx, base);
  // Callback and user data go into one 64-bit word in a single exchange; DispatchInterrupt takes
  // both apart from one load.
  interrupt_.exchange(uint64_t{callback} << 32 | user_data, std::memory_order_acq_rel);
}

void GpuGlue::EnsureStarted(PPCContext& ctx, uint8_t* base) {
  // Concurrent first callers block in call_once until the first StartUp returns.
  std::call_once(once_, [&] { StartUp(ctx, base); });
}

void GpuGlue::StartUp(PPCContext& ctx, uint8_t* base) {
  {
    std::lock_guard lock(mutex_);
    if (stopping()) return;  // stopped before the game's first GPU call: nothing starts any more
    starting_ = true;
  }
  // The destructor runs on every return below, so Stop's wait always learns when start-up has
  // ended.
  struct EndOfStartUp {
    GpuGlue* glue;
    ~EndOfStartUp() {
      std::lock_guard lock(glue->mutex_);
      glue->starting_ = false;
      glue->gpu_left_.notify_all();
    }
  } end_of_start_up{this};
  // An empty physical_view service also leaves the GPU off.
  const zq6gpu::GuestMemory memory{base, services_.physical_view ? services_.physical_view() : nullptr};
  if (!memory.physical) return;  // no guest physical memory: the GPU stays off
  sink_ = services_.create_sink(memory);
  zq6gpu::Callbacks callbacks;
  callbacks.interrupt = [this](uint32_t source, uint32_t cpu) { DispatchInterrupt(source, cpu); };
  // The processor keeps a raw pointer to the sink; sink_ is declared before processor_owner_, so
  // the processor is destroyed first.
  processor_owner_ = std::make_unique<zq6gpu::CommandProcessor>(memory, sink_.get(), std::move(callbacks));
  // The release store pairs with the acquire in processor(), so MMIO handlers and Stop see a fully
  // built processor.
  processor_.store(processor_owner_.get(), std::memory_order_release);
  zq6abi::SetNativeMmio(zq6abi::NativeMmio{MmioLoad, MmioStore, this});

  // The display size, from a scratch area below the caller's guest stack.
  PPCContext query = ctx;
  // r1 aligned down to 16 and then 256 bytes lower: with r1 0x7000_0008 the scratch is
  // 0x6FFF_FF00. Width and height come back as big-endian words at scratch and scratch + 4.
  const uint32_t scratch = (ctx.r1.u32 & ~15u) - kDisplayScratch;
  query.r3.u64 = scratch;
  __imp__VdQueryVideoMode(query, base);
  const uint32_t width = zq6k::mem::LoadBE<uint32_t>(base + scratch);
  const uint32_t height = zq6k::mem::LoadBE<uint32_t>(base + scratch + 4);
  // A zero in either keeps the processor's own display size.
  if (width && height) processor_owner_->SetDisplaySize(width, height);

  PPCContext frequency = ctx;
  __imp__KeQueryPerformanceFrequency(frequency, base);
  // Only the low word of r3 is taken; zero keeps kDefaultTimerFrequency (50 MHz).
  if (frequency.r3.u32) timer_frequency_ = frequency.r3.u32;

  // Both threads are created on the caller's PCR (r13).
  const uint32_t pcr = ctx.r13.u32;
  {
    // A stop that came during the start-up found no processor to stop: no thread starts any more.
    std::lock_guard lock(mutex_);
    if (stopping()) return;
    // Set before the thread exists, so a Stop arriving meanwhile waits for it; cleared again if
    // the thread fails to start.
    gpu_in_run_.store(true, std::memory_order_release);
  }
  if (!services_.start_thread(base, pcr, kGuestStackSize, "zq6-gpu",
                              [this](PPCContext& c, uint8_t* b) { GpuThreadBody(c, b); })) {
    std::lock_guard lock(mutex_);
    gpu_in_run_.store(false, std::memory_order_release);
  }
  services_.start_thread(base, pcr, kGuestStackSize, "zq6-vblank",
                         [this](PPCContext& c, uint8_t* b) { VblankThreadBody(c, b); });
  if (services_.report_period.count() > 0) {
    std::lock_guard lock(mutex_);
    // Checked and stored under the mutex that Stop holds when it takes report_, so either Stop
    // joins this thread or it never starts.
    if (!stopping()) report_ = zq6os::StartOptionalThread("GPU report thread", [this] { ReportLoop(); });
  }
}

void GpuGlue::GpuThreadBody(PPCContext& ctx, uint8_t* base) {
  // While these are set, DispatchInterrupt called from inside Run finds this thread's context.
  tl_ctx = &ctx;
  tl_base = base;
  processor_owner_->Run();
  if (services_.after_run) services_.after_run();
  tl_ctx = nullptr;
  tl_base = nullptr;
  // Cleared and notified under the mutex, so Stop's predicate cannot miss the change between its
  // check and its wait.
  std::lock_guard lock(mutex_);
  gpu_in_run_.store(false, std::memory_order_release);
  gpu_left_.notify_all();
}

void GpuGlue::DispatchInterrupt(uint32_t source, uint32_t cpu) {
  const uint64_t interrupt = interrupt_.load(std::memory_order_acquire);
  const uint32_t callback = uint32_t(interrupt >> 32);
  PPCContext* ctx = tl_ctx;
  // Other threads have a null tl_ctx; no callback registered means no dispatch.
  if (callback == 0 || ctx == nullptr) return;
  PPCFunc* function = services_.resolve(callback);
  if (!function) return;
  uint8_t* base = tl_base;

  // The whole callback runs under the global guest lock.
  std::lock_guard lock(zq6abi::global_critical_region::mutex());
  uint8_t* pcr = base + ctx->r13.u32;
  const uint32_t kthread = Pcr::CurrentThread::Load(pcr);
  // The interrupt's cpu is written into both the current thread record and the PCR for the
  // callback to see.
  KThread::Processor::Store(base + kthread, uint8_t(cpu));
  Pcr::Processor::Store(pcr, uint8_t(cpu));
  const uint32_t tls = Pcr::TlsBlock::Load(pcr);
  // The TLS block pointer is zeroed for the callback and restored after it.
  Pcr::TlsBlock::Store(pcr, 0);
  const uint64_t r1 = ctx->r1.u64;
  const uint64_t lr = ctx->lr;
  // Source in r3 and data in r4 as arguments; r1 drops by a callback frame and lr holds a
  // sentinel, both restored after the call.
  ctx->r3.u64 = source;
  ctx->r4.u64 = uint32_t(interrupt);  // the data registered with this callback, however late the lock came
  ctx->r1.u64 = r1 - kCallbackFrame;
  ctx->lr = kCallbackLinkRegister;
  function(*ctx, base);
  ctx->lr = lr;
  ctx->r1.u64 = r1;
  Pcr::TlsBlock::Store(pcr, tls);
}

void GpuGlue::VblankThreadBody(PPCContext& ctx, uint8_t* base) {
  tl_ctx = &ctx;
  tl_base = base;
  const double hz = VblankHz(zq6os::SwitchText("ZQ6_VBLANK_HZ"));
  const bool precise = VblankPrecise(zq6os::SwitchText("ZQ6_VBLANK_PRECISE"));
  const double frequency = double(timer_frequency_);
  // Ticks per vertical blank: 50 MHz at 60 Hz gives 833333; at least 1, so VblankCatchUp never
  // sees a zero period.
  const uint64_t period = std::max<uint64_t>(1, uint64_t(frequency / hz));
  uint64_t next = services_.tick_count();
  if (precise) services_.raise_priority();

  const auto keep_going = [this] { return !stopping(); };
  const auto dispatch = [this] {
    vblanks_.fetch_add(1, std::memory_order_relaxed);
    DispatchInterrupt(0, kVblankCpu);
  };
  while (!stopping()) {
    hooks::detail::ParkIfQuiescing();
    VblankCatchUp(services_.tick_count(), period, next, keep_going, dispatch);
    if (!precise) {
      services_.sleep_ns(kImpreciseSleepNs);
      continue;
    }
    const uint64_t now = services_.tick_count();
    // Another period already fell due during the catch-up: loop again without waiting.
    if (now - next >= period) continue;
    // Ticks to the next due time in nanoseconds: at 50 MHz, 25000 ticks is 0.5 ms (yield) and
    // 100000 ticks is 2 ms (sleep 1.5 ms). Past the yield threshold the value exceeds the margin,
    // so the subtraction cannot wrap.
    const uint64_t left_ns = uint64_t(double(next + period - now) * 1e9 / frequency);
    if (left_ns <= kYieldBelowNs) {
      services_.yield();
    } else {
      services_.sleep_ns(int64_t(std::min(left_ns - kSleepMarginNs, kLongestSleepNs)));
    }
  }
  tl_ctx = nullptr;
  tl_base = nullptr;
}

void GpuGlue::ReportLoop() {
  // A name of its own, not the first Vd caller's ("zq6-main"), so that sampling a thread by its name finds
  // that one only; not "zq6-gpu…" either, which would sample with the command processor.
  zq6os::SetCurrentThreadName("zq6-gfx-report");
  // Deadlines are start plus k periods, so late wakes do not accumulate drift.
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 1;; ++k) {
    {
      std::unique_lock lock(mutex_);
      // wait_until returns the predicate's value: true means stopping; a plain timeout produces
      // the report.
      if (report_wake_.wait_until(lock, start + services_.report_period * k, [this] { return stopping(); })) return;
    }
    // Elapsed seconds at the k-th report: a 10000 ms period gives 30 at k = 3.
    const int seconds = int(std::chrono::duration_cast<std::chrono::seconds>(services_.report_period * k).count());
    // The processor exists here, because the report thread starts only after StartUp has made it.
    const ReportCounters c = ReadCounters(processor_owner_->stats(), vblanks());
    std::string text = ReportLines(seconds, c);
    zq6os::ProcessStats process;
    if (zq6os::QueryProcessStats(&process)) {
      char line[160];
      std::snprintf(line, sizeof line, "PROC T+%ds resident %.0f MB, virtual %.0f MB, %d threads, %d open files\n",
                    seconds, process.resident_mib, process.virtual_mib, process.threads, process.open_fds);
      text += line;
    }
    if (const std::string stats = RegisteredRenderer().stats_line(); !stats.empty()) {
      text += "GPU T+" + std::to_string(seconds) + "s " + stats + "\n";
    }
    std::fputs(text.c_str(), stderr);
    // The switch is read every period, so the file path can appear or change during a run.
    if (const char* path = zq6os::SwitchNonEmpty("ZQ6_GPU_REPORT")) {
      WriteReport(path, ReportJson(seconds, c));
    }
  }
}

void GpuGlue::Stop() {
  // The exchange lets only the first caller through; later calls return at once, even while the
  // first is still waiting.
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(mutex_);
    // Stored under the mutex, so ReportLoop and StartUp never check the flag and then miss it.
    stop_.store(true, std::memory_order_release);
    report_wake_.notify_all();
  }
  if (zq6gpu::CommandProcessor* p = processor()) p->RequestStop();
  // The report thread reads the renderer's statistics: it is gone before the renderer goes.
  std::thread report;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the mutex, so StartUp cannot store a new thread after this point: it sees
    // stopping() first.
    report = std::move(report_);
  }
  if (report.joinable()) report.join();
  bool left = false, starting = false;
  {
    std::unique_lock lock(mutex_);
    // Waits at most stop_wait for start-up to end and "zq6-gpu" to leave Run; `left` is false on
    // timeout.
    left = gpu_left_.wait_for(lock, services_.stop_wait, [this] { return !starting_ && !gpu_in_run_.load(); });
    starting = starting_;
  }
  if (left) {
    // Released only when a processor was made, that is, when a renderer sink may exist.
    if (processor() && services_.release_renderer) services_.release_renderer();
    return;
  }
  // A GPU thread still inside the renderer (a present, a fence wait) or a start-up still making it keeps
  // the renderer: destroying it under the thread would be worse than leaving it, and so would the
  // libraries' own shutdown at the process end.
  char reason[160];
  std::snprintf(reason, sizeof reason, "GPU stop: %s after %lld ms",
                starting ? "the GPU start-up is still running" : "\"zq6-gpu\" is still inside the renderer",
                static_cast<long long>(services_.stop_wait.count()));
  // With no gpu_thread_stuck service, Stop simply returns and the renderer stays.
  if (services_.gpu_thread_stuck) services_.gpu_thread_stuck(reason);
}

GpuGlue& Glue() {
  // Allocated and never deleted, so no destructor runs at process exit while threads may still use
  // it.
  static GpuGlue* glue = new GpuGlue(GpuServices::Host());
  return *glue;
}

}  // namespace zq6rt::gpu

namespace zq6rt::hooks::detail {

void StopGpu() { gpu::Glue().Stop(); }

namespace {
// The shutdown quiesce of the native threads stops the GPU first.
[[maybe_unused]] const bool g_stop_registered = (SetGpuStop(&StopGpu), true);
}  // namespace

}  // namespace zq6rt::hooks::detail

extern "C" void __wrap___imp__VdInitializeRingBuffer(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "VdInitializeRingBuffer");
  // When inactive, the call goes unchanged to the runtime's export; the native path never touches
  // it.
  if (!zq6rt::gpu::Active()) return __imp__VdInitializeRingBuffer(ctx, base);
  auto [address, log2_size] = zq6rt::HookArgs<zq6rt::GuestAddr, uint32_t>(ctx);
  zq6rt::gpu::Glue().InitializeRingBuffer(ctx, base, address, log2_size);
}

extern "C" void __wrap___imp__VdEnableRingBufferRPtrWriteBack(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "VdEnableRingBufferRPtrWriteBack");
  if (!zq6rt::gpu::Active()) return __imp__VdEnableRingBufferRPtrWriteBack(ctx, base);
  auto [address, log2_block] = zq6rt::HookArgs<zq6rt::GuestAddr, uint32_t>(ctx);
  zq6rt::gpu::Glue().EnableReadPointerWriteBack(ctx, base, address, log2_block);
}

extern "C" void __wrap___imp__VdSetGraphicsInterruptCallback(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "VdSetGraphicsInterruptCallback");
  if (!zq6rt::gpu::Active()) return __imp__VdSetGraphicsInterruptCallback(ctx, base);
  auto [callback, user_data] = zq6rt::HookArgs<zq6rt::GuestAddr, uint32_t>(ctx);
  zq6rt::gpu::Glue().SetInterruptCallback(ctx, base, callback, user_data);
}
