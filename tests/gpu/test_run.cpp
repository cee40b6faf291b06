// The command processor's loop on its own thread: wake-ups, idle notices, read-pointer write-back, the
// ring's wrap and stopping from every kind of wait.
#include <mutex>
#include <thread>
#include <vector>

#include "support/cp_harness.h"

namespace zq6test {
namespace {

namespace reg = zq6gpu::reg;

constexpr uint32_t kRing = 0x00200000;
constexpr uint32_t kWriteBack = 0x00300000;
constexpr uint32_t kWritePointerAddress = pm4::kMmioBase + 4 * reg::kWritePointer;  // 0x7FC80714

class RunTest : public ProcessorTest {
 protected:
  // A ring of 1 << (log2 + 3) bytes at kRing, written from dword `from`.
  pm4::Writer Ring(uint32_t log2, uint32_t from) { return pm4::Writer(view_.at(kRing), size_t{8} << log2, from); }
  bool WaitRead(uint32_t dwords) {
    return WaitFor([&] { return processor_->read_pointer() == dwords; });
  }
};

TEST_F(RunTest, WritePointerStoreWakesRunAndIsExecuted) {
  EXPECT_EQ(kWritePointerAddress, 0x7FC80714u);
  RunThread run(*processor_);
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().idle_waits.load() >= 1; })) << "idle without a ring";
  processor_->InitializeRingBuffer(0xA0000000u | kRing, 9);  // 4 KiB
  processor_->EnableReadPointerWriteBack(kWriteBack, 6);
  pm4::Writer w = Ring(9, 0);
  w.SetRegister(0x2000, 42).DrawAuto(8, 3);
  ASSERT_TRUE(processor_->MmioWrite(kWritePointerAddress, w.write_pointer()));
  ASSERT_TRUE(WaitRead(w.write_pointer()));
  EXPECT_EQ(Reg(0x2000), 42u);
  EXPECT_EQ(view_.LoadBE(kWriteBack), w.write_pointer());
  EXPECT_EQ(sink_.Calls().size(), 1u);
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(processor_->stats().ring_dwords.load(), 4u);
  EXPECT_EQ(processor_->stats().batches.load(), 1u);
  EXPECT_EQ(processor_->stats().largest_batch.load(), 4u);
}

TEST_F(RunTest, OnIdleComesOncePerIdlePeriod) {
  processor_->InitializeRingBuffer(kRing, 9);
  RunThread run(*processor_);
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().idle_waits.load() >= 3; }));
  EXPECT_EQ(sink_.idles.load(), 1);
  pm4::Writer w = Ring(9, 0);
  w.SetRegister(0x2000, 1);
  processor_->MmioWrite(kWritePointerAddress, w.write_pointer());
  ASSERT_TRUE(WaitFor([&] { return sink_.idles.load() == 2; }));
  const uint64_t waits = processor_->stats().idle_waits.load();
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().idle_waits.load() >= waits + 2; }));
  EXPECT_EQ(sink_.idles.load(), 2);
  EXPECT_TRUE(run.Stop());
}

// Every 16 dwords during a batch, and at its end, the read pointer is written back big-endian.
TEST_F(RunTest, ReadPointerIsWrittenBackAtTheIntervalAndTheBatchEnd) {
  processor_->InitializeRingBuffer(kRing, 9);
  processor_->EnableReadPointerWriteBack(kWriteBack, 6);  // 64 bytes: 16 dwords
  std::vector<uint32_t> seen_at_draw;
  sink_.on_draw = [&] { seen_at_draw.push_back(view_.LoadBE(kWriteBack)); };
  pm4::Writer w = Ring(9, 0);
  for (int i = 0; i < 8; ++i) w.SetRegister(0x2000, i);  // 16 dwords
  w.DrawAuto(8, 3);                                       // at 16 .. 18: the copy says 16
  for (int i = 0; i < 7; ++i) w.SetRegister(0x2000, i);  // to 32
  w.DrawAuto(8, 3);                                       // at 32 .. 34: 32
  w.SetRegister(0x2000, 9);                               // ends at 36
  RunThread run(*processor_);
  processor_->MmioWrite(kWritePointerAddress, w.write_pointer());
  ASSERT_TRUE(WaitRead(36));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(seen_at_draw, (std::vector<uint32_t>{16, 32}));
  EXPECT_EQ(view_.LoadBE(kWriteBack), 36u);
}

TEST_F(RunTest, WithoutWriteBackAddressGuestMemoryIsUntouched) {
  view_.StoreBE(0, 0xFFFFFFFF);
  view_.StoreBE(kWriteBack, 0xFFFFFFFF);
  processor_->InitializeRingBuffer(kRing, 9);
  pm4::Writer w = Ring(9, 0);
  for (int i = 0; i < 20; ++i) w.SetRegister(0x2000, i);
  RunThread run(*processor_);
  processor_->UpdateWritePointer(w.write_pointer());
  ASSERT_TRUE(WaitRead(w.write_pointer()));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(view_.LoadBE(0), 0xFFFFFFFFu);
  EXPECT_EQ(view_.LoadBE(kWriteBack), 0xFFFFFFFFu);
}

TEST_F(RunTest, PacketWrappingTheRingEndIsReadSeamlessly) {
  processor_->InitializeRingBuffer(kRing, 3);  // 64 bytes: 16 dwords
  RunThread run(*processor_);
  pm4::Writer w = Ring(3, 0);
  for (int i = 0; i < 6; ++i) w.SetRegister(0x2100, i);  // 12 dwords
  processor_->UpdateWritePointer(w.write_pointer());
  ASSERT_TRUE(WaitRead(12));
  w.Registers(0x2000, {1, 2, 3, 4, 5, 6});  // dwords 12 .. 15, then 0 .. 2
  ASSERT_EQ(w.write_pointer(), 3u);
  processor_->UpdateWritePointer(w.write_pointer());
  ASSERT_TRUE(WaitRead(3));
  EXPECT_TRUE(run.Stop());
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Reg(0x2000 + i), i + 1);
  EXPECT_EQ(processor_->stats().bad_packets.load(), 0u);
}

TEST_F(RunTest, BadPacketEndsTheBatchAndTheNextStartsBehindIt) {
  processor_->InitializeRingBuffer(kRing, 9);
  processor_->EnableReadPointerWriteBack(kWriteBack, 6);
  pm4::Writer w = Ring(9, 0);
  w.SetRegister(0x2000, 1);
  w.Packet3(pm4::op::kXeSwap, {0, 0, 0, 0});  // no magic: fails, dwords 2 .. 6
  w.SetRegister(0x2001, 1);                   // not reached by the first batch
  RunThread run(*processor_);
  processor_->UpdateWritePointer(w.write_pointer());
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().bad_packets.load() == 1; }));
  // The next batch starts behind the failed packet and runs the rest.
  ASSERT_TRUE(WaitRead(w.write_pointer()));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(Reg(0x2001), 1u);
  EXPECT_EQ(processor_->stats().batches.load(), 2u);
  EXPECT_EQ(view_.LoadBE(kWriteBack), w.write_pointer());
}

TEST_F(RunTest, StopEndsAnIdleWaitPromptly) {
  RunThread run(*processor_);
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().idle_waits.load() >= 1; }));
  EXPECT_TRUE(run.Stop(std::chrono::seconds(2)));
  EXPECT_FALSE(processor_->running());
}

TEST_F(RunTest, StopEndsABlockedWaitRegMemWithFailure) {
  processor_->InitializeRingBuffer(kRing, 9);
  pm4::Writer w = Ring(9, 0);
  w.WaitRegMem(0, 0x2000, 0, 0, 1000);  // function 0: never
  w.SetRegister(0x2001, 1);
  RunThread run(*processor_);
  processor_->UpdateWritePointer(w.write_pointer());
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().wait_reg_mem_blocked.load() == 1; }));
  EXPECT_TRUE(run.Stop(std::chrono::seconds(2)));
  EXPECT_EQ(processor_->stats().bad_packets.load(), 1u);
  EXPECT_EQ(Reg(0x2001), 0u);
  EXPECT_EQ(processor_->read_pointer(), 6u) << "published behind the failed packet";
}

TEST_F(RunTest, WaitRegMemEndsWhenAnotherThreadWritesMemory) {
  processor_->InitializeRingBuffer(kRing, 9);
  pm4::Writer w = Ring(9, 0);
  w.WaitRegMem(0x13, kDataAddress | 2, 7, 0xFF, 300);  // memory, equal, 8-in-32
  w.SetRegister(0x2001, 1);
  RunThread run(*processor_);
  processor_->UpdateWritePointer(w.write_pointer());
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().wait_reg_mem_blocked.load() == 1; }));
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view_.at(kDataAddress)))
      .store(__builtin_bswap32(0x107), std::memory_order_release);
  ASSERT_TRUE(WaitRead(w.write_pointer()));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(Reg(0x2001), 1u);
  EXPECT_GT(processor_->stats().wait_reg_mem_ns.load(), 0u);
}

// A ring set up again by another thread while a batch runs starts at 0: the batch publishes nothing
// more, neither at its write-back interval nor at its end, even when the new ring lies where the old did.
TEST_F(RunTest, RingSetUpAgainDuringABatchKeepsItsReadPointerAtZero) {
  processor_->InitializeRingBuffer(kRing, 9);
  processor_->EnableReadPointerWriteBack(kWriteBack, 6);  // every 16 dwords
  pm4::Writer w = Ring(9, 0);
  w.WaitRegMem(0x13, kDataAddress | 2, 7, 0xFF, 300);      // 6 dwords: memory, equal, 8-in-32
  for (int i = 0; i < 10; ++i) w.SetRegister(0x2000, i);  // 20 more: a write-back due at 16
  processor_->UpdateWritePointer(w.write_pointer());
  std::thread batch([&] { processor_->ExecuteBatch(); });
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().wait_reg_mem_blocked.load() == 1; }));
  processor_->InitializeRingBuffer(kRing, 9);
  view_.StoreBE(kWriteBack, 0);  // the game's copy, as it starts the new ring
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view_.at(kDataAddress)))
      .store(__builtin_bswap32(0x107), std::memory_order_release);
  batch.join();
  EXPECT_EQ(Reg(0x2000), 9u) << "the batch ran to its end";
  EXPECT_EQ(processor_->read_pointer(), 0u);
  EXPECT_EQ(view_.LoadBE(kWriteBack), 0u);
}

TEST_F(RunTest, StopEndsALongIndirectChainPromptly) {
  // Buffer B: 1 Mi filler dwords. Buffer A: 4096 calls of B. The ring calls A: 4 Gi dwords in all.
  constexpr uint32_t kA = 0x01000000, kB = 0x02000000, kBDwords = 0xFFFFF;
  pm4::Writer b(view_.at(kB), size_t{kBDwords} * 4);
  for (uint32_t i = 0; i < kBDwords; ++i) b.Filler();
  pm4::Writer a(view_.at(kA), 4096 * 12);
  for (int i = 0; i < 4096; ++i) a.IndirectBuffer(kB, kBDwords);
  processor_->InitializeRingBuffer(kRing, 9);
  pm4::Writer w = Ring(9, 0);
  w.IndirectBuffer(kA, 4096 * 3);
  RunThread run(*processor_);
  processor_->UpdateWritePointer(w.write_pointer());
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().indirect_buffers.load() >= 3; }));
  EXPECT_TRUE(run.Stop(std::chrono::seconds(2)));
  EXPECT_LT(processor_->stats().indirect_buffers.load(), 4097u);
}

TEST_F(RunTest, WritePointerBeyondTheRingCountsModuloItsSize) {
  processor_->InitializeRingBuffer(kRing, 3);  // 16 dwords
  pm4::Writer w = Ring(3, 0);
  w.SetRegister(0x2000, 5);
  RunThread run(*processor_);
  processor_->UpdateWritePointer(16 * 1000 + 2);
  ASSERT_TRUE(WaitRead(2));
  EXPECT_EQ(Reg(0x2000), 5u);
  // Equal to the read pointer modulo the ring: idle, not a spinning empty batch.
  processor_->UpdateWritePointer(16 + 2);
  const uint64_t waits = processor_->stats().idle_waits.load();
  ASSERT_TRUE(WaitFor([&] { return processor_->stats().idle_waits.load() > waits; }));
  EXPECT_EQ(processor_->stats().batches.load(), 1u);
  EXPECT_TRUE(run.Stop());
}

// Several guest threads append packets and publish under their own lock while Run executes; every
// publication is executed, and each thread waits for the processor to catch up, as a game waits for ring
// space, so the processor goes idle and wakes many times. No assumption on the number of cores.
TEST_F(RunTest, MmioStoresFromSeveralThreadsLoseNoWakeUp) {
  constexpr int kThreads = 4, kRounds = 300;
  processor_->InitializeRingBuffer(kRing, 13);  // 64 KiB: no wrap for 4 x 300 x 2 dwords
  RunThread run(*processor_);
  std::mutex ring_lock;
  pm4::Writer w = Ring(13, 0);
  std::vector<std::thread> threads;
  std::atomic<int> late{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kRounds; ++i) {
        uint32_t published;
        {
          std::lock_guard lock(ring_lock);
          w.SetRegister(0x2000 + t, i);
          published = w.write_pointer();
          processor_->MmioWrite(kWritePointerAddress, published);
        }
        if (!WaitFor([&] { return processor_->read_pointer() >= published; })) late.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(late.load(), 0);
  ASSERT_TRUE(WaitRead(kThreads * kRounds * 2));
  EXPECT_TRUE(run.Stop());
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(Reg(0x2000 + t), static_cast<uint32_t>(kRounds)) << t;
  EXPECT_EQ(processor_->stats().packets_type0.load(), uint64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace zq6test
