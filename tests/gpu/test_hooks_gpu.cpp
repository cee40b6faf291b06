// The GPU glue over fakes of its neighbours: guest threads on plain threads over a test guest buffer
// (each with its PCR and KTHREAD), an injectable guest tick count and sleeps, a resolver over a table,
// a recording sink. The runtime's own exports (display mode, timer frequency) are the stand-in's.
#include <gtest/gtest.h>

#include <rex/testing/import_calls.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/cp_harness.h"
#include "gpu/hooks_gpu.h"
#include "kernel/thread/thread_records.h"
#include "os/zq6os.h"
#include "rt/backend_rex/backend_rex.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "zq6_lists.h"

namespace {

using zq6k::thread::KThread;
using zq6k::thread::Pcr;
using zq6rt::gpu::GpuGlue;
using zq6rt::gpu::GpuServices;
using zq6test::PhysicalView;
using zq6test::RecordingSink;
using zq6test::WaitFor;

// The guest layout of the tests: the game thread's PCR, KTHREAD and stack, then one block per GPU thread.
constexpr uint32_t kGamePcr = 0x00010000;
// The guest layout of the game thread: its KTHREAD, which the PCR at kGamePcr names as the current
// thread in SetUp, and its stack top at kGameStackTop.
constexpr uint32_t kGameKThread = 0x00011000;
constexpr uint32_t kGameStackTop = 0x00030000;
constexpr uint32_t kThreadBlocks = 0x00040000;  // + 0x40000 per thread: PCR, KTHREAD at +0x1000, stack top
constexpr uint32_t kRing = 0x00200000;
constexpr uint32_t kWriteBack = 0x00300000;
// The only address the fake resolver maps to GuestCallback; kUnknownCallback and 0 resolve to
// nullptr.
constexpr uint32_t kCallback = 0x82001000;
constexpr uint32_t kUnknownCallback = 0x82002000;
// Stored in each fake thread's PCR TLS slot (plus the thread's index). A callback that records 0
// shows the glue cleared the slot for the dispatch, and a later reload shows it was put back.
constexpr uint32_t kTlsMarker = 0x7E570000;

// What the guest callback saw, per call.
struct CallbackSeen {
  // r3 and r4 as the callback received them, the PCR's TLS slot, the link register, and the CPU
  // numbers held in the PCR and in the KTHREAD it names.
  uint32_t source, user_data, tls, lr, pcr_cpu, kthread_cpu;
  uint64_t r1;
  bool lock_free_elsewhere;  // another thread could take the global lock during the call
};

// The callback is a plain PPCFunc and cannot capture, so what it sees is kept in globals. The
// mutex guards g_seen because GPU and vertical-blank threads both append to it.
std::mutex g_seen_mutex;
std::vector<CallbackSeen> g_seen;
uint8_t* g_callback_base = nullptr;

// Plays the game's interrupt handler: it finds the PCR through r13, probes the global lock,
// records what it saw, then overwrites r3 and lr so tests can tell which registers the glue
// restores.
void GuestCallback(PPCContext& ctx, uint8_t* base) {
  const uint8_t* pcr = base + ctx.r13.u32;
  const uint32_t kthread = Pcr::CurrentThread::Load(pcr);
  bool taken = false;
  // The probe runs on a separate thread so it fails exactly when some thread holds the lock. If it
  // takes the lock, it releases it at once so the dispatch is not disturbed.
  std::thread([&] {
    taken = zq6_global_try_lock();
    if (taken) zq6_global_unlock();
  }).join();
  std::lock_guard lock(g_seen_mutex);
  g_seen.push_back({ctx.r3.u32, ctx.r4.u32, Pcr::TlsBlock::Load(pcr), uint32_t(ctx.lr), Pcr::Processor::Load(pcr),
                    KThread::Processor::Load(base + kthread), ctx.r1.u64, taken});
  // The callback may leave r3 and r4 as it likes.
  ctx.r3.u64 = 0xDEAD;
  // The tests later expect lr back at the thread's own value but r3 left as 0xDEAD.
  ctx.lr = 0x1234;
}

// Returns a copy, so callers can inspect it while callbacks keep appending under the mutex.
std::vector<CallbackSeen> Seen() {
  std::lock_guard lock(g_seen_mutex);
  return g_seen;
}

// Runs the glue over fakes: guest threads become std::threads with their own PCR blocks in the
// view, guest time comes from ticks_, and sleeps, yields, priority raises, renderer releases and
// stuck reports are recorded for the tests to check.
class GpuGlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guest view may fail to map on some hosts; the test is then skipped, not failed.
    if (!view_.data()) GTEST_SKIP() << "cannot map the guest view";
    {
      std::lock_guard lock(g_seen_mutex);
      // g_seen is shared across tests, so it is emptied before each one.
      g_seen.clear();
    }
    base_ = view_.data();
    g_callback_base = base_;
    // The game's context: stack pointer 256 bytes below its stack top, and r13 on its PCR, whose
    // current-thread field names the game KTHREAD.
    game_.r1.u64 = kGameStackTop - 256;
    game_.r13.u64 = kGamePcr;
    game_.lr = 0x82000010;
    Pcr::CurrentThread::Store(base_ + kGamePcr, kGameKThread);
  }
  void TearDown() override {
    // Stop first so the glue's loops end, then join the fake threads that run them, and only then
    // destroy the glue. Threads still running could otherwise use a destroyed glue.
    if (glue_) glue_->Stop();
    JoinThreads();
    glue_.reset();
    // Import behaviours a test installed are cleared so they do not carry into the next test.
    rex::testing::SetImportBehaviour(zq6lists::kImp_VdQueryVideoMode, nullptr);
    rex::testing::SetImportBehaviour(zq6lists::kImp_KeQueryPerformanceFrequency, nullptr);
  }

  // The glue over the fakes; `tune` changes services before it is made.
  GpuGlue& MakeGlue(const std::function<void(GpuServices&)>& tune = {}) {
    GpuServices s;
    // Both views are the same mapping; StartUpRunsOnceWithTheCallersContext checks that the sink's
    // GuestMemory has both set to base_.
    s.physical_view = [this] { return base_; };
    // The glue owns the sink through the returned unique_ptr; sink_ keeps a raw pointer so tests
    // can read its calls and set on_draw.
    s.create_sink = [this](const zq6gpu::GuestMemory& memory) {
      memory_seen_ = memory;
      auto sink = std::make_unique<RecordingSink>();
      sink_ = sink.get();
      return sink;
    };
    s.start_thread = [this](uint8_t* base, uint32_t creator_pcr, uint32_t stack, const char* name,
                            std::function<void(PPCContext&, uint8_t*)> body) {
      return StartThread(base, creator_pcr, stack, name, std::move(body));
    };
    s.resolve = [](uint32_t address) -> PPCFunc* { return address == kCallback ? &GuestCallback : nullptr; };
    // Guest time only moves when a test changes ticks_, so vertical blanks become due exactly when
    // a test adds a period.
    s.tick_count = [this] { return ticks_.load(); };
    // The requested length is recorded, capped at 1000 entries because the loop sleeps repeatedly.
    // The real sleep is always 50 us, so the loop reacts quickly to a changed ticks_.
    s.sleep_ns = [this](int64_t ns) {
      {
        std::lock_guard lock(sleeps_mutex_);
        if (sleeps_.size() < 1000) sleeps_.push_back(ns);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    s.yield = [this] {
      yields_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    s.raise_priority = [this] { raised_.fetch_add(1); };
    s.release_renderer = [this] { released_.fetch_add(1); };
    s.gpu_thread_stuck = [this](const char* reason) {
      std::lock_guard lock(stuck_mutex_);
      stuck_.push_back(reason);
    };
    s.report_period = std::chrono::milliseconds(0);
    // Ordinary tests allow the stop two seconds; tests of a stuck thread shorten this through
    // tune.
    s.stop_wait = std::chrono::milliseconds(2000);
    // tune runs last, so it can replace any service set above.
    if (tune) tune(s);
    glue_ = std::make_unique<GpuGlue>(std::move(s));
    return *glue_;
  }

  bool StartThread(uint8_t* base, uint32_t creator_pcr, uint32_t stack, const char* name,
                   std::function<void(PPCContext&, uint8_t*)> body) {
    std::lock_guard lock(threads_mutex_);
    // Thread n gets the block at 0x40000 + n * 0x40000 (0x40000, then 0x80000). Its PCR is at the
    // block start, its KTHREAD 0x1000 above, and its stack top at the next block.
    const uint32_t block = kThreadBlocks + 0x40000 * uint32_t(threads_.size());
    Pcr::CurrentThread::Store(base + block, block + 0x1000);
    Pcr::TlsBlock::Store(base + block, kTlsMarker + uint32_t(threads_.size()));
    auto& t = threads_.emplace_back();
    t.name = name;
    t.creator_pcr = creator_pcr;
    t.stack = stack;
    t.pcr = block;
    t.ctx = std::make_unique<PPCContext>();
    // The stack pointer starts 256 bytes below the block's end, mirroring the game thread.
    t.ctx->r1.u64 = block + 0x40000 - 256;
    t.ctx->r13.u64 = block;
    // A known return address, later checked to show the glue restored lr after dispatching.
    t.ctx->lr = 0x82000020;
    // ctx is owned by a unique_ptr, so this pointer stays valid when threads_ grows and moves its
    // elements.
    PPCContext* ctx = t.ctx.get();
    // Named as the guest-thread service names the threads it starts.
    t.thread = std::thread([ctx, base, name = std::string(name), body = std::move(body)] {
      zq6os::SetCurrentThreadName(name);
      body(*ctx, base);
    });
    return true;
  }

  // Entries stay in threads_ after joining; tests that make a second glue clear the vector
  // themselves.
  void JoinThreads() {
    std::lock_guard lock(threads_mutex_);
    for (auto& t : threads_) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

  struct FakeThread {
    std::string name;
    uint32_t creator_pcr = 0, stack = 0, pcr = 0;
    std::unique_ptr<PPCContext> ctx;
    std::thread thread;
  };
  // The vertical-blank loop has read its start and waits (it slept or yielded once since `sleeps_before`).
  bool WaitLoopWaiting() {
    const auto waits = [this] {
      std::lock_guard lock(sleeps_mutex_);
      return sleeps_.size() + size_t(yields_.load());
    };
    const size_t before = waits();
    return WaitFor([&] { return waits() > before; });
  }
  // Returns the first thread with that name, or nullptr if none has started.
  const FakeThread* Thread(const std::string& name) {
    std::lock_guard lock(threads_mutex_);
    for (auto& t : threads_) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }

  // The game's ring: the packets the builder writes from the start of the ring, then the write pointer
  // published through the GPU register window.
  void Submit(const std::function<void(zq6gpu::pm4::Writer&)>& build) {
    // Each Submit continues from the previous write pointer, so packets are appended to the ring
    // rather than overwriting earlier ones.
    zq6gpu::pm4::Writer w(base_ + kRing, 0x8000, write_pointer_);
    build(w);
    write_pointer_ = w.write_pointer();
    // Publishes the new write pointer through the GPU register window; the ASSERT ends only
    // Submit, not the calling test.
    ASSERT_TRUE(zq6_mmio_store(0x7FC80714, write_pointer_));
  }

  PhysicalView view_;
  uint8_t* base_ = nullptr;
  PPCContext game_{};
  std::unique_ptr<GpuGlue> glue_;
  RecordingSink* sink_ = nullptr;
  zq6gpu::GuestMemory memory_seen_;
  // Guest time starts at a nonzero tick count, so schedules computed from it do not start at 0.
  std::atomic<uint64_t> ticks_{1000000};
  std::mutex sleeps_mutex_;
  std::vector<int64_t> sleeps_;
  std::atomic<int> yields_{0}, raised_{0}, released_{0};
  std::mutex stuck_mutex_;
  std::vector<std::string> stuck_;  // the reasons gpu_thread_stuck was given
  std::mutex threads_mutex_;
  std::vector<FakeThread> threads_;
  uint32_t write_pointer_ = 0;
};

// Unset gives 60 Hz. Parsed values are clamped to 20..480: 1000 gives 480 and 5 gives 20. Empty,
// unparsable, negative and NaN text give 20; infinities and overflows give 480 when positive and
// 20 when negative; an underflow to 0 gives 20.
TEST(GpuVblank, RateTable) {
  struct Row {
    const char* text;
    double hz;
  };
  const Row rows[] = {{nullptr, 60.0}, {"1000", 480.0}, {"5", 20.0}, {"", 20.0}, {"abc", 20.0},
                      {"120", 120.0}, {"59.94", 59.94}, {"480", 480.0}, {"-7", 20.0},
                      {"nan", 20.0}, {"NAN", 20.0}, {"-nan", 20.0}, {"inf", 480.0}, {"INFINITY", 480.0},
                      {"1e999", 480.0}, {"-inf", 20.0}, {"-1e999", 20.0}, {"1e-999", 20.0}};
  for (const Row& row : rows) EXPECT_DOUBLE_EQ(zq6rt::gpu::VblankHz(row.text), row.hz) << (row.text ? row.text : "unset");
}

// Only the exact text "0" turns precision off; "00", "false", "0 " and the empty string all keep
// it on.
TEST(GpuVblank, PreciseUnlessExactlyZero) {
  EXPECT_TRUE(zq6rt::gpu::VblankPrecise(nullptr));
  EXPECT_FALSE(zq6rt::gpu::VblankPrecise("0"));
  for (const char* text : {"00", "false", "", "1", "0 "}) EXPECT_TRUE(zq6rt::gpu::VblankPrecise(text)) << text;
}

TEST(GpuVblank, CatchUpDispatchesLateBlanksAndResynchronisesFarBehind) {
  const uint64_t period = 833333;
  struct Row {
    uint64_t late;  // periods since the last due vertical blank
    uint32_t dispatches;
    uint64_t next_after;  // in periods from the start
  };
  // Up to 11 periods late, one blank is dispatched per period and next advances by that many. From
  // 12 on, one blank is dispatched and next is set to now. For example, 50 periods late gives one
  // dispatch and next = 5000 + 50 * period.
  const Row rows[] = {{0, 0, 0}, {1, 1, 1}, {5, 5, 5}, {10, 10, 10}, {11, 11, 11}, {12, 1, 12}, {50, 1, 50}};
  for (const Row& row : rows) {
    uint64_t next = 5000;
    uint32_t calls = 0;
    const uint32_t n = zq6rt::gpu::VblankCatchUp(5000 + row.late * period, period, next, [] { return true; },
                                                 [&] { ++calls; });
    EXPECT_EQ(n, row.dispatches) << row.late;
    EXPECT_EQ(calls, row.dispatches) << row.late;
    EXPECT_EQ(next, 5000 + row.next_after * period) << row.late;
  }
  // A stop in the middle of a catch-up ends it.
  uint64_t next = 0;
  int calls = 0;
  // The stop check runs before each dispatch: calls < 2 lets two through out of five due, and the
  // count returned is 2.
  EXPECT_EQ(zq6rt::gpu::VblankCatchUp(5 * period, period, next, [&] { return calls < 2; }, [&] { ++calls; }), 2u);
}

// Worked numbers: busy 250000000 ns over 10 s is 2.5%; 2350000 ns of waiting prints as 2.4 ms; 10
// ready dwords over 4 wakes averages 2 in integer division. Opcode 0x05 appears only in the JSON,
// whose keys come in ascending hex order.
TEST(GpuReport, LinesAndJsonFromFixedCounters) {
  zq6rt::gpu::ReportCounters c;
  c.ring_dwords = 123456;
  c.packets_type0 = 700;
  c.packets_type3 = 900;
  c.draws = 300;
  c.swaps = 100;
  c.fences = 100;
  c.interrupts = 100;
  c.vblanks = 601;
  c.indirect_buffers = 100;
  c.shader_loads = 400;
  c.wait_reg_mem = 100;
  c.wait_reg_mem_blocked = 3;
  c.wait_reg_mem_ns = 2350000;
  c.busy_ns = 250000000;
  c.idle_waits = 42;
  c.bad_packets = 0;
  c.unknown_opcodes = 0;
  c.batches = 4;
  c.available_sum = 10;
  c.largest_batch = 7;
  c.by_opcode[0x27] = 200;
  c.by_opcode[0x2B] = 200;
  c.by_opcode[0x2F] = 100;
  c.by_opcode[0x2D] = 200;
  c.by_opcode[0x22] = 100;
  c.by_opcode[0x36] = 200;
  c.by_opcode[0x3F] = 100;
  c.by_opcode[0x05] = 1;
  EXPECT_EQ(zq6rt::gpu::ReportLines(10, c),
            "GPU T+10s ring 123456 dwords | packets t0 700 t3 900 | draws 300 swaps 100 fences 100 interrupts 100 "
            "vblanks 601 | indirect 100 shader loads 400 | wait_reg_mem 100 (blocked 3, 2.4 ms) | busy 2.5% idle "
            "waits 42 | bad 0 unknown 0\n"
            "GPU T+10s command processor wakes: 4, ring dwords ready per wake avg 2 max 7\n"
            "GPU T+10s packets by opcode: IM_LOAD 200, IM_LOAD_IMMEDIATE 200, LOAD_ALU_CONSTANT 100, SET_CONSTANT "
            "200, DRAW_INDX 100, DRAW_INDX_2 200, INDIRECT_BUFFER 100\n");
  EXPECT_EQ(zq6rt::gpu::ReportJson(10, c),
            "{\"seconds\": 10, \"ring_dwords\": 123456, \"draws\": 300, \"swaps\": 100, \"fences\": 100, "
            "\"interrupts\": 100, \"vblanks\": 601, \"indirect_buffers\": 100, \"shader_loads\": 400, "
            "\"wait_reg_mem\": 100, \"wait_reg_mem_blocked\": 3, \"wait_reg_mem_ms\": 2.4, \"busy_percent\": 2.50, "
            "\"bad_packets\": 0, \"unknown_opcodes\": 0, \"type3_by_opcode\": {\"0x05\": 1, \"0x22\": 100, "
            "\"0x27\": 200, \"0x2B\": 200, \"0x2D\": 200, \"0x2F\": 100, \"0x36\": 200, \"0x3F\": 100}}\n");
  // No batch yet: the average is 0, and no opcode gives an empty object.
  zq6rt::gpu::ReportCounters empty;
  // With no batches the average must be 0, not a division by zero.
  EXPECT_NE(zq6rt::gpu::ReportLines(20, empty).find("wakes: 0, ring dwords ready per wake avg 0 max 0\n"),
            std::string::npos);
  EXPECT_NE(zq6rt::gpu::ReportJson(20, empty).find("\"type3_by_opcode\": {}}\n"), std::string::npos);
}

// The first call does the whole start-up, and the later calls reuse it. The timer frequency is 50
// MHz here.
TEST_F(GpuGlueTest, StartUpRunsOnceWithTheCallersContext) {
  GpuGlue& glue = MakeGlue();
  glue.SetInterruptCallback(game_, base_, kCallback, 0x55);
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  glue.EnableReadPointerWriteBack(game_, base_, kWriteBack, 6);
  ASSERT_NE(glue.processor(), nullptr);
  EXPECT_EQ(memory_seen_.virtual_base, base_);
  EXPECT_EQ(memory_seen_.physical, base_);
  EXPECT_EQ(glue.timer_frequency(), 50000000u);
  // Two guest threads on the caller's PCR with 256 KiB stacks, each started once.
  for (const char* name : {"zq6-gpu", "zq6-vblank"}) {
    const FakeThread* t = Thread(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->creator_pcr, kGamePcr);
    EXPECT_EQ(t->stack, 0x40000u);
  }
  EXPECT_EQ(threads_.size(), 2u);
  // The display mode was asked for in a scratch area below the caller's stack; the caller's context
  // is unchanged.
  const rex::testing::ImportCall mode = rex::testing::ImportCalls(zq6lists::kImp_VdQueryVideoMode);
  // The video-mode buffer is placed 256 bytes below the game's stack pointer rounded down to 16:
  // (0x30000 - 256) & ~15 = 0x2FF00, minus 256 gives 0x2FE00.
  EXPECT_EQ(mode.args[0], ((kGameStackTop - 256) & ~15u) - 256);
  EXPECT_EQ(game_.r1.u64, kGameStackTop - 256);
  EXPECT_EQ(game_.r13.u64, kGamePcr);
}

// The processor is created by the first call, here SetInterruptCallback, and the ring calls keep
// it. The interrupt after the draw reaches the callback with source 1 and CPU 3, on the GPU
// thread's stack 176 bytes below its own pointer, while the global lock is held.
TEST_F(GpuGlueTest, CallbackSetFirstThenTheRingReachTheSameProcessorAndInterruptsRunOnTheGpuThread) {
  GpuGlue& glue = MakeGlue();
  glue.SetInterruptCallback(game_, base_, kCallback, 0xC0FFEE);
  zq6gpu::CommandProcessor* processor = glue.processor();
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  glue.EnableReadPointerWriteBack(game_, base_, kWriteBack, 6);
  EXPECT_EQ(glue.processor(), processor);
  Submit([](zq6gpu::pm4::Writer& w) {
    w.DrawAuto(4, 3);
    w.Interrupt(1 << 3);
  });
  ASSERT_TRUE(WaitFor([&] { return processor->read_pointer() == write_pointer_; }));
  ASSERT_TRUE(WaitFor([&] { return !Seen().empty(); }));
  const CallbackSeen seen = Seen().front();
  const FakeThread* gpu = Thread("zq6-gpu");
  EXPECT_EQ(seen.source, 1u);
  EXPECT_EQ(seen.user_data, 0xC0FFEEu);
  EXPECT_EQ(seen.tls, 0u);
  EXPECT_EQ(seen.lr, GpuGlue::kCallbackLinkRegister);
  EXPECT_EQ(seen.r1, gpu->ctx->r1.u64 - 176);
  EXPECT_EQ(seen.pcr_cpu, 3u);
  EXPECT_EQ(seen.kthread_cpu, 3u);
  EXPECT_FALSE(seen.lock_free_elsewhere);
  ASSERT_TRUE(sink_);
  EXPECT_GE(sink_->Calls().size(), 1u);
  EXPECT_EQ(sink_->Calls().front().what, "draw");
  // The read pointer was written back big-endian.
  EXPECT_EQ(view_.LoadBE(kWriteBack), write_pointer_);
}

// The vertical blank calls back with source 0 and CPU 2. After the stop, the thread's r1, lr and
// TLS slot are back as before, r3 keeps what the callback left, and the global lock is free.
TEST_F(GpuGlueTest, VerticalBlanksDispatchWithTheContextRestoredAfterwards) {
  GpuGlue& glue = MakeGlue();
  glue.SetInterruptCallback(game_, base_, kCallback, 7);
  ASSERT_TRUE(WaitFor([&] { return Thread("zq6-vblank") != nullptr; }));
  const FakeThread* vblank = Thread("zq6-vblank");
  const uint64_t r1 = vblank->ctx->r1.u64;
  const uint32_t tls = Pcr::TlsBlock::Load(base_ + vblank->pcr);
  const uint64_t period = 50000000 / 60;
  ASSERT_TRUE(WaitLoopWaiting());
  // One period of 50 MHz / 60 (833333 ticks) makes exactly one blank due.
  ticks_ += period;
  ASSERT_TRUE(WaitFor([&] { return glue.vblanks() == 1 && Seen().size() == 1; }));
  const CallbackSeen seen = Seen().front();
  EXPECT_EQ(seen.source, 0u);
  EXPECT_EQ(seen.user_data, 7u);
  EXPECT_EQ(seen.tls, 0u);
  EXPECT_EQ(seen.lr, 0xBCBCBCBCu);
  EXPECT_EQ(seen.r1, r1 - 176);
  EXPECT_EQ(seen.pcr_cpu, 2u);
  EXPECT_EQ(seen.kthread_cpu, 2u);
  EXPECT_FALSE(seen.lock_free_elsewhere);
  glue.Stop();
  JoinThreads();
  EXPECT_EQ(vblank->ctx->r1.u64, r1);
  EXPECT_EQ(vblank->ctx->lr, 0x82000020u);
  EXPECT_EQ(Pcr::TlsBlock::Load(base_ + vblank->pcr), tls);
  EXPECT_EQ(vblank->ctx->r3.u32, 0xDEADu);  // what the callback left
  EXPECT_TRUE(zq6_global_try_lock());
  zq6_global_unlock();
}

// The game changes its registration while a vertical blank's dispatch is under way (held in the resolver
// after it took the callback, as a loaded machine may hold it): the callback still runs with the data
// it was registered with, never with the new registration's.
TEST_F(GpuGlueTest, ARegistrationChangedDuringADispatchGivesTheCallbackItsOwnData) {
  // The registration is either cleared to 0 or switched to an address the resolver does not know.
  // Either way, the held dispatch must still call kCallback with user data 7.
  const struct {
    const char* what;
    uint32_t callback, user_data;
  } cases[] = {{"taken away", 0, 0}, {"replaced", kUnknownCallback, 9}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(g_seen_mutex);
      g_seen.clear();
    }
    // The first resolve waits (bounded) until the registration changed.
    struct Gate {
      std::mutex mutex;
      std::condition_variable cv;
      bool resolving = false, changed = false;
    };
    // Shared so that the resolver copy inside the glue and the test both keep the gate alive.
    auto gate = std::make_shared<Gate>();
    GpuGlue& glue = MakeGlue([gate](GpuServices& s) {
      s.resolve = [gate](uint32_t address) -> PPCFunc* {
        std::unique_lock lock(gate->mutex);
        gate->resolving = true;
        gate->cv.notify_all();
        // The wait is bounded at 60 seconds, so a glue that never changes the registration ends
        // the test instead of hanging it.
        gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->changed; });
        return address == kCallback ? &GuestCallback : nullptr;
      };
    });
    glue.SetInterruptCallback(game_, base_, kCallback, 7);
    ASSERT_TRUE(WaitLoopWaiting()) << c.what;
    ticks_ += 50000000 / 60;
    {
      std::unique_lock lock(gate->mutex);
      ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->resolving; })) << c.what;
    }
    // Made while the dispatch is held inside the resolver, after the glue already took the old
    // address and data.
    glue.SetInterruptCallback(game_, base_, c.callback, c.user_data);
    {
      std::lock_guard lock(gate->mutex);
      gate->changed = true;
      gate->cv.notify_all();
    }
    ASSERT_TRUE(WaitFor([&] { return Seen().size() == 1; })) << c.what;
    EXPECT_EQ(Seen().front().user_data, 7u) << c.what;
    glue.Stop();
    JoinThreads();
    // The glue is destroyed and threads_ emptied, so the next case's threads again start at the
    // first block.
    glue_.reset();
    std::lock_guard lock(threads_mutex_);
    threads_.clear();
  }
}

// Five periods late gives five blanks and no more. A jump to 55 periods plus 17 ticks is 50
// periods behind, so it gives one blank and restarts the schedule from that tick. The next blank
// is then due at 56 periods plus 17: one tick short dispatches nothing, and the exact tick
// dispatches the seventh.
TEST_F(GpuGlueTest, LateVerticalBlanksCatchUpAndFarBehindRestartsTheSchedule) {
  GpuGlue& glue = MakeGlue();
  glue.SetInterruptCallback(game_, base_, kCallback, 0);
  ASSERT_TRUE(WaitFor([&] { return Thread("zq6-vblank") != nullptr; }));
  const uint64_t period = 50000000 / 60;
  const uint64_t start = ticks_.load();
  ASSERT_TRUE(WaitLoopWaiting());
  ticks_ = start + 5 * period;
  ASSERT_TRUE(WaitFor([&] { return glue.vblanks() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(glue.vblanks(), 5u);
  ticks_ = start + 55 * period + 17;
  ASSERT_TRUE(WaitFor([&] { return glue.vblanks() == 6; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(glue.vblanks(), 6u);
  // The schedule restarted from that tick count: the next blank is due one period after it.
  ticks_ = start + 56 * period + 16;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(glue.vblanks(), 6u);
  ticks_ = start + 56 * period + 17;
  ASSERT_TRUE(WaitFor([&] { return glue.vblanks() == 7 && Seen().size() == 7; }));
}

// Blanks are counted whether or not a callback resolves, but only the period registered with
// kCallback reaches GuestCallback, so g_seen holds one call.
TEST_F(GpuGlueTest, WithoutACallbackOrWithAnUnknownOneVerticalBlanksOnlyCount) {
  GpuGlue& glue = MakeGlue();
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  const uint64_t period = 50000000 / 60;
  ASSERT_TRUE(WaitLoopWaiting());
  ticks_ += period;
  ASSERT_TRUE(WaitFor([&] { return glue.vblanks() == 1; }));
  glue.SetInterruptCallback(game_, base_, kUnknownCallback, 0);
  ticks_ += period;
  ASSERT_TRUE(WaitFor([&] { return glue.vblanks() == 2; }));
  glue.SetInterruptCallback(game_, base_, kCallback, 0);
  ticks_ += period;
  ASSERT_TRUE(WaitFor([&] { return glue.vblanks() == 3; }));
  glue.SetInterruptCallback(game_, base_, 0, 0);  // set to 0 later: the dispatches stop
  ticks_ += period;
  ASSERT_TRUE(WaitFor([&] { return glue.vblanks() == 4; }));
  EXPECT_EQ(Seen().size(), 1u);
}

// Worked row: at 480 Hz a period is 50000000 / 480 = 104166 ticks, about 2083320 ns. Sleeping all
// but half a millisecond gives 1583320. A far-off blank is capped at a 2 ms sleep, under 0.7 ms
// left the loop yields, and imprecise mode sleeps in 1 ms steps without raising its priority.
TEST_F(GpuGlueTest, TimingOfTheVerticalBlankLoop) {
  struct Row {
    const char* precise;
    const char* hz;
    int64_t ticks_left;  // before the next blank is due
    int64_t expect_sleep;  // 0: it yields
    int raised;
  };
  const Row rows[] = {
      {nullptr, nullptr, 50000000 / 60, 2000000, 1},      // far off: the longest sleep
      {"00", nullptr, 50000 /* 1 ms */, 500000, 1},       // 1 ms left: sleeps all but half a millisecond
      {"false", nullptr, 30000 /* 0.6 ms */, 0, 1},       // yields in the last 0.7 ms
      {"0", nullptr, 50000000 / 60, 1000000, 0},          // imprecise: 1 ms steps
      {nullptr, "1000", 50000000 / 480, 1583320, 1},      // 480 Hz: 2.08 ms left
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.precise ? row.precise : "unset") + " / " + (row.hz ? row.hz : "unset"));
    zq6test::ScopedEnv env;
    env.Set("ZQ6_VBLANK_PRECISE", row.precise ? std::optional<std::string>(row.precise) : std::nullopt);
    env.Set("ZQ6_VBLANK_HZ", row.hz ? std::optional<std::string>(row.hz) : std::nullopt);
    const double hz = zq6rt::gpu::VblankHz(row.hz);
    const uint64_t period = uint64_t(50000000 / hz);
    ticks_ = 1000000;
    {
      std::lock_guard lock(sleeps_mutex_);
      sleeps_.clear();
    }
    yields_ = 0;
    raised_ = 0;
    GpuGlue& glue = MakeGlue();
    glue.InitializeRingBuffer(game_, base_, kRing, 12);
    ASSERT_TRUE(WaitLoopWaiting());
    // Moves the clock to ticks_left before the blank due one period after the starting tick count.
    ticks_ = 1000000 + period - row.ticks_left;
    // A wait the loop chose before the clock moved may still be recorded after it: two waits later, the
    // next one is chosen from the new time.
    ASSERT_TRUE(WaitLoopWaiting());
    ASSERT_TRUE(WaitLoopWaiting());
    {
      std::lock_guard lock(sleeps_mutex_);
      sleeps_.clear();
    }
    yields_ = 0;
    ASSERT_TRUE(WaitLoopWaiting());
    std::vector<int64_t> sleeps;
    {
      std::lock_guard lock(sleeps_mutex_);
      sleeps = sleeps_;
    }
    if (row.expect_sleep == 0) {
      EXPECT_GT(yields_.load(), 0);
      EXPECT_TRUE(sleeps.empty());
    } else {
      ASSERT_FALSE(sleeps.empty());
      // Round to 1 us: the left time comes from floating point.
      EXPECT_NEAR(double(sleeps.back()), double(row.expect_sleep), 1000.0);
    }
    EXPECT_EQ(raised_.load(), row.raised);
    // The clock stays short of the due blank, so none may have been dispatched.
    EXPECT_EQ(glue.vblanks(), 0u);
    glue.Stop();
    JoinThreads();
    glue_.reset();
    std::lock_guard lock(threads_mutex_);
    threads_.clear();
  }
}

// Import behaviours: zeros written into the 8-byte mode buffer whose address is in r3, a frequency
// of 0, or a frequency of 25 MHz.
void AnswerZeros(PPCContext& ctx, uint8_t* base) { std::memset(base + ctx.r3.u32, 0, 8); }
void AnswerFrequency(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 25000000; }
void AnswerNothing(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0; }

// A zero video mode and a zero frequency keep the 50 MHz default; a nonzero frequency from the
// import replaces it.
TEST_F(GpuGlueTest, ZeroAnswersKeepTheDefaultsAndTheConsolesFrequencyIsUsed) {
  rex::testing::SetImportBehaviour(zq6lists::kImp_VdQueryVideoMode, &AnswerZeros);
  rex::testing::SetImportBehaviour(zq6lists::kImp_KeQueryPerformanceFrequency, &AnswerNothing);
  GpuGlue& glue = MakeGlue();
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  EXPECT_EQ(glue.timer_frequency(), 50000000u);
  glue.Stop();
  JoinThreads();
  glue_.reset();
  threads_.clear();

  rex::testing::SetImportBehaviour(zq6lists::kImp_KeQueryPerformanceFrequency, &AnswerFrequency);
  GpuGlue& other = MakeGlue();
  other.InitializeRingBuffer(game_, base_, kRing, 12);
  EXPECT_EQ(other.timer_frequency(), 25000000u);
}

// 0x1FFFF000 plus 8 << 12 bytes ends at 0x20007000, past the top; log2 40 exceeds 32 bits; and a
// word at 0x1FFFFFFE would leave the view. With every one refused, a published write pointer of 16
// makes the processor read nothing.
TEST_F(GpuGlueTest, RefusedRingsLeaveTheGpuIdle) {
  GpuGlue& glue = MakeGlue();
  glue.InitializeRingBuffer(game_, base_, 0x1FFFF000, 12);  // runs past the top of physical memory
  glue.InitializeRingBuffer(game_, base_, kRing, 40);       // a size beyond 32 bits
  glue.EnableReadPointerWriteBack(game_, base_, 0x1FFFFFFE, 6);
  ASSERT_TRUE(zq6_mmio_store(0x7FC80714, 16));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(glue.processor()->stats().ring_dwords.load(), 0u);
  EXPECT_EQ(glue.processor()->stats().bad_packets.load(), 0u);
}

// Stop waits for the GPU thread to leave its run and then releases the renderer exactly once; a
// second Stop and later calls change nothing.
TEST_F(GpuGlueTest, StopWaitsForTheGpuThreadThenReleasesTheRenderer) {
  GpuGlue& glue = MakeGlue();
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  ASSERT_TRUE(WaitFor([&] { return glue.processor()->running(); }));
  glue.Stop();
  EXPECT_FALSE(glue.gpu_thread_in_run());
  EXPECT_EQ(released_.load(), 1);
  glue.Stop();  // a second stop does nothing
  EXPECT_EQ(released_.load(), 1);
  // Calls after the stop reach the stopped processor and start nothing.
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  EXPECT_EQ(threads_.size(), 2u);
}

// The draw hook blocks the GPU thread inside the renderer. Stop gives up after its 100 ms wait (90
// ms allows timer slack), reports the stuck thread, and does not release the renderer.
TEST_F(GpuGlueTest, AGpuThreadThatDoesNotLeaveInTimeKeepsTheRenderer) {
  // Shared with the GPU thread, which may still look at them after the test's body has ended.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto inside = std::make_shared<std::atomic<bool>>(false);
  // Its destructor frees the blocked GPU thread even when an assertion leaves the test early.
  struct Releaser {
    std::shared_ptr<std::atomic<bool>> release;
    ~Releaser() { *release = true; }
  } releaser{release};  // also when an assertion ends the test early
  GpuGlue& glue = MakeGlue([](GpuServices& s) { s.stop_wait = std::chrono::milliseconds(100); });
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  ASSERT_TRUE(sink_);
  sink_->on_draw = [release, inside] {
    *inside = true;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Submit([](zq6gpu::pm4::Writer& w) { w.DrawAuto(4, 3); });
  ASSERT_TRUE(WaitFor([&] { return inside->load(); }));
  const auto before = std::chrono::steady_clock::now();
  glue.Stop();
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(glue.gpu_thread_in_run());
  EXPECT_EQ(released_.load(), 0);
  std::lock_guard lock(stuck_mutex_);
  EXPECT_EQ(stuck_, std::vector<std::string>{"GPU stop: \"zq6-gpu\" is still inside the renderer after 100 ms"});
}

// create_sink blocks the start-up on the game's thread while another thread stops the glue. With a
// 5 s wait, the stop must still be pending after 200 ms and release the renderer once the start-up
// ends. With 100 ms, it returns, reports the start-up as stuck and releases nothing. In both cases
// no guest thread starts.
TEST_F(GpuGlueTest, AStopDuringTheStartUpWaitsForItAndNoThreadStarts) {
  struct Case {
    std::chrono::milliseconds stop_wait;
    bool stuck;  // the start-up outlasts the wait
  };
  for (const Case c : {Case{std::chrono::milliseconds(5000), false}, Case{std::chrono::milliseconds(100), true}}) {
    SCOPED_TRACE(c.stuck ? "outlasts the wait" : "ends within the wait");
    auto inside = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    GpuGlue& glue = MakeGlue([&](GpuServices& s) {
      s.stop_wait = c.stop_wait;
      s.create_sink = [inside, release](const zq6gpu::GuestMemory&) {
        *inside = true;
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::make_unique<RecordingSink>();
      };
    });
    std::thread game([&] { glue.InitializeRingBuffer(game_, base_, kRing, 12); });
    ASSERT_TRUE(WaitFor([&] { return inside->load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      glue.Stop();
      stopped = true;
    });
    if (c.stuck) {
      EXPECT_TRUE(WaitFor([&] { return stopped.load(); }));
      *release = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(stopped.load()) << "the stop did not wait for the start-up";
      *release = true;
    }
    stopper.join();
    game.join();
    EXPECT_TRUE(threads_.empty()) << "a thread started after the stop";
    EXPECT_FALSE(glue.gpu_thread_in_run());
    std::lock_guard lock(stuck_mutex_);
    if (c.stuck) {
      EXPECT_EQ(stuck_, std::vector<std::string>{"GPU stop: the GPU start-up is still running after 100 ms"});
      EXPECT_EQ(released_.load(), 0);
    } else {
      EXPECT_TRUE(stuck_.empty());
      EXPECT_EQ(released_.load(), 1);
    }
    stuck_.clear();
    released_ = 0;
    glue_.reset();
  }
}

// A stop before the first Vd call means no processor is ever created and no thread is started.
TEST_F(GpuGlueTest, StopBeforeTheFirstCallStartsNothing) {
  GpuGlue& glue = MakeGlue();
  glue.Stop();
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  EXPECT_EQ(glue.processor(), nullptr);
  EXPECT_TRUE(threads_.empty());
}

// A one-hour report period: Stop must wake the report thread instead of waiting out the period.
TEST_F(GpuGlueTest, TheReportThreadEndsWithTheStop) {
  GpuGlue& glue = MakeGlue([](GpuServices& s) { s.report_period = std::chrono::milliseconds(3600000); });
  glue.InitializeRingBuffer(game_, base_, kRing, 12);
  const auto before = std::chrono::steady_clock::now();
  glue.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// The names of this process's threads, one per thread.
std::vector<std::string> ThreadNamesOfThisProcess() {
  std::vector<std::string> names;
  // The error_code overload gives an empty list, not an exception, where /proc/self/task cannot be
  // read.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name = zq6test::ReadWhole(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// The first Vd call comes from the game's main thread: of the threads the start-up makes, none keeps its
// name, so sampling "zq6-main" by name samples the game's main thread alone.
TEST_F(GpuGlueTest, TheReportThreadHasANameOfItsOwn) {
  GpuGlue& glue = MakeGlue([](GpuServices& s) { s.report_period = std::chrono::milliseconds(3600000); });
  std::atomic<bool> started{false}, checked{false};
  std::thread main_thread([&] {
    zq6os::SetCurrentThreadName("zq6-main");
    glue.InitializeRingBuffer(game_, base_, kRing, 12);
    started = true;
    while (!checked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Each thread names itself once it runs, so the names are read until all three have theirs.
  std::vector<std::string> names;
  const auto count = [&](const char* name) { return std::count(names.begin(), names.end(), name); };
  // Polled because each thread sets its name only once it runs.
  EXPECT_TRUE(WaitFor([&] {
    names = ThreadNamesOfThisProcess();
    return started && count("zq6-gfx-report") == 1 && count("zq6-gpu") == 1 && count("zq6-vblank") == 1;
  })) << "the report thread names itself";
  // The main thread is held alive until the names are read, so its own name is still in the list.
  checked = true;
  main_thread.join();
  EXPECT_EQ(count("zq6-gfx-report"), 1);
  EXPECT_EQ(count("zq6-main"), 1);
  EXPECT_EQ(count("zq6-gpu"), 1);
  EXPECT_EQ(count("zq6-vblank"), 1);
}

}  // namespace
