// Streams a broken or hostile game could write. Each must end as designed (skipped, counted as unknown,
// or a failed packet counted as bad) and never touch memory outside the 512 MiB physical view: the view
// is followed by an inaccessible page, and these tests also run under the sanitizers.
#include <string>
#include <vector>

#include "support/cp_harness.h"

namespace zq6test {
namespace {

namespace op = pm4::op;
namespace reg = zq6gpu::reg;

// First address past the 512 MiB view. A range whose last byte is kTop - 1 is in bounds and one
// that reaches kTop is not. For example, 8 dwords from kTop - 16 end at kTop + 16 and fail, while
// 2 words from kTop - 8 end exactly at kTop and pass.
constexpr uint32_t kTop = 0x20000000;

// One parameterised case: the stream the builder writes into the ring, whether Execute must report
// success, and the two counters expected afterwards. The optional setup runs first and places
// extra words in the view, such as the body of an indirect buffer.
struct BadCase {
  std::string name;
  std::function<void(pm4::Writer&)> stream;
  bool ok;                // the stream runs through without a failed packet
  uint64_t bad = 0;       // bad packets counted (inside indirect buffers)
  uint64_t unknown = 0;   // unknown opcodes counted
  // Left null by most cases; the test calls it only when it is set.
  std::function<void(ProcessorFixture&)> setup = nullptr;
};

// Lets gtest print a failing parameter by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }

std::vector<BadCase> Cases() {
  // With ok false, Execute reports a failed packet in the ring itself, and that packet is not
  // added to bad. A failed packet inside an indirect buffer adds one to bad while the outer stream
  // still ends ok, as the three nesting cases expect. The sample record fails at kTop - 16 and
  // passes at kTop - 32, so it is longer than 16 bytes and at most 32.
  return {
      // Ranges at the top of physical memory.
      {"indirect_buffer_past_the_top", [](auto& w) { w.IndirectBuffer(kTop - 16, 8); }, false},
      {"indirect_buffer_ending_at_the_top", [](auto& w) { w.IndirectBuffer(0xFFFFFFF0, 4); }, true},
      {"indirect_buffer_of_size_0", [](auto& w) { w.IndirectBuffer(kDataAddress, 0).SetRegister(0x2000, 1); }, true},
      {"indirect_buffer_of_the_largest_size_past_the_top", [](auto& w) { w.IndirectBuffer(kTop - 0x1000, 0xFFFFF); },
       false},
      {"load_alu_constant_past_the_top", [](auto& w) { w.LoadAluConstant(kTop - 8, 0, 0, 3); }, false},
      {"load_alu_constant_of_4095_words_past_the_top", [](auto& w) { w.LoadAluConstant(kTop - 0x3000, 4, 0, 0xFFF); },
       false},
      {"load_alu_constant_ending_at_the_top", [](auto& w) { w.LoadAluConstant(kTop - 8, 0, 0, 2); }, true},
      {"sample_record_past_the_top",
       [](auto& w) { w.SetRegister(reg::kSampleCountAddress, kTop - 16).EventWriteZpd(0); }, false},
      {"sample_record_ending_at_the_top",
       [](auto& w) { w.SetRegister(reg::kSampleCountAddress, kTop - 32).EventWriteZpd(0); }, true},
      {"screen_extents_past_the_top", [](auto& w) { w.EventWriteExt(0, kTop - 8); }, false},
      {"screen_extents_ending_at_the_top", [](auto& w) { w.EventWriteExt(0, 0xFFFFFFF4); }, true},
      {"scratch_write_back_past_the_top",
       [](auto& w) {
         // Mask 1 enables the write-back for scratch register 0. The written word starts 3 bytes
         // below the 32-bit top and runs over it, so the packet must fail rather than store.
         w.SetRegister(reg::kScratchMask, 1).SetRegister(reg::kScratchAddress, 0xFFFFFFFD);
         w.SetRegister(reg::kScratch0, 1);
       },
       false},
      {"scratch_write_back_wrapped_by_the_mask",
       [](auto& w) {
         w.SetRegister(reg::kScratchMask, 2).SetRegister(reg::kScratchAddress, 0x3FFFFFFC);  // + 4 -> 0x40000000
         // Register 1 is the one mask value 2 selects, so this write triggers the write-back at
         // the address plus 4. The case expects the packet to succeed, which means that address is
         // brought into the view and not refused.
         w.SetRegister(reg::kScratch0 + 1, 1);
       },
       true},
      {"mem_write_running_over_the_top_wraps_to_0",
       [](auto& w) { w.MemWrite(0xFFFFFFFC, {1, 2, 3}); }, true},
      {"reg_to_mem_at_the_top", [](auto& w) { w.RegToMem(0x2000, 0xFFFFFFFF); }, true},
      {"wait_reg_mem_at_the_top", [](auto& w) { w.WaitRegMem(0x17, 0xFFFFFFFF, 0, 0, 0); }, true},
      {"cond_write_at_the_top", [](auto& w) { w.CondWrite(0x117, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 1); }, true},
      {"event_write_shd_at_the_top", [](auto& w) { w.EventWriteShd(0, 0xFFFFFFFF, 1); }, true},
      {"draw_with_a_hostile_index_buffer",
       [](auto& w) { w.Packet3(op::kDrawIndx, {0, 0x00000004 | (0xFFFFu << 16), 0xFFFFFFFF, 0xFFFFFFFF}); }, true},
      // Truncated and oversized packets.
      {"type0_count_beyond_the_stream", [](auto& w) { w.Word(pm4::Type0(0x2000, 0x4000)).Word(1).Word(2); }, false},
      {"type3_count_beyond_the_stream", [](auto& w) { w.Word(pm4::Type3(op::kNop, 0x4000)).Word(1); }, false},
      {"type1_without_values", [](auto& w) { w.Word(pm4::Type1(0x100, 0x101)).Word(1); }, false},
      {"unknown_opcode_with_a_long_payload", [](auto& w) { w.Packet3(0x7E, std::vector<uint32_t>(500, 0xC0003600).data(), 500); },
       true, 0, 1},
      {"reg_rmw_short", [](auto& w) { w.Packet3(op::kRegRmw, {0x2000, 0}); }, false},
      {"wait_reg_mem_short", [](auto& w) { w.Packet3(op::kWaitRegMem, {0, 0x2000, 0}); }, false},
      {"cond_write_short", [](auto& w) { w.Packet3(op::kCondWrite, {3, 0x2000, 0, 0, 0x2001}); }, false},
      {"event_write_shd_short", [](auto& w) { w.Packet3(op::kEventWriteShd, {0, kDataAddress}); }, false},
      {"event_write_ext_short", [](auto& w) { w.Packet3(op::kEventWriteExt, {0}); }, false},
      {"im_load_short", [](auto& w) { w.Packet3(op::kImLoad, {0x1000}); }, false},
      {"load_alu_constant_short", [](auto& w) { w.Packet3(op::kLoadAluConstant, {kDataAddress, 0}); }, false},
      {"indirect_buffer_short", [](auto& w) { w.Packet3(op::kIndirectBuffer, {kDataAddress}); }, false},
      {"set_bin_mask_short", [](auto& w) { w.Packet3(op::kSetBinMask, {1}); }, false},
      {"reg_to_mem_short", [](auto& w) { w.Packet3(op::kRegToMem, {0x2000}); }, false},
      {"im_load_immediate_of_65535_words_in_a_short_payload",
       [](auto& w) { w.Packet3(op::kImLoadImmediate, {0, 0xFFFF, 1}); }, true},
      // Register indices beyond the file.
      {"shader_constants_past_the_file_are_dropped",
       [](auto& w) { w.Packet3(op::kSetShaderConstants, {0xFFFF, 1, 2, 3}); }, true},
      {"cond_write_to_a_register_past_the_file", [](auto& w) { w.CondWrite(7, 0, 0, 0, 0xFFFFFFFF, 1); }, true},
      {"wait_reg_mem_on_a_register_past_the_file", [](auto& w) { w.WaitRegMem(3, 0xFFFFFFFF, 0, ~0u, 0); }, true},
      {"reg_rmw_with_masks_from_registers_past_the_file",
       [](auto& w) { w.RegRmw(0xC0001FFF, 0xFFFFFFFF, 0xFFFFFFFF); }, true},
      // Nesting.
      {"indirect_buffer_calling_itself_stops_at_depth_8", [](auto& w) { w.IndirectBuffer(kDataAddress, 3); }, true, 1, 0,
       [](ProcessorFixture& f) { pm4::Writer(f.view_.at(kDataAddress), 12).IndirectBuffer(kDataAddress, 3); }},
      {"indirect_buffer_with_a_truncated_packet",
       [](auto& w) { w.IndirectBuffer(kDataAddress, 2).SetRegister(0x2000, 1); }, true, 1, 0,
       [](ProcessorFixture& f) { pm4::Writer(f.view_.at(kDataAddress), 8).Word(pm4::Type0(0x2001, 4)).Word(1); }},
      {"indirect_buffer_over_the_stream_at_the_top",
       [](auto& w) { w.IndirectBuffer(kTop - 12, 3); }, true, 1, 0,
       [](ProcessorFixture& f) { pm4::Writer(f.view_.at(kTop - 12), 12).Word(pm4::Type3(op::kNop, 8)).Word(0).Word(0); }},
  };
}

// The processor fixture driven by gtest parameters: each BadCase from Cases() becomes one instance
// of EndAsDesigned.
class BadStreams : public ProcessorTestOf<::testing::TestWithParam<BadCase>> {};

TEST_P(BadStreams, EndAsDesigned) {
  const BadCase& c = GetParam();
  // Setup must run before Execute so that any indirect-buffer body is already in memory when the
  // ring reaches it.
  if (c.setup) c.setup(*this);
  const Result r = Execute(c.stream);
  EXPECT_EQ(r.ok, c.ok);
  // Both counters are atomics read after Execute returns, so they hold the totals for the whole
  // stream.
  EXPECT_EQ(processor_->stats().bad_packets.load(), c.bad);
  EXPECT_EQ(processor_->stats().unknown_opcodes.load(), c.unknown);
}

// Each case's name becomes the test's name, so names must be unique and usable as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Pm4, BadStreams, ::testing::ValuesIn(Cases()), [](const auto& info) { return info.param.name; });

// The stream itself at the very top of physical memory: the last packet ends at the last byte.
TEST_F(ProcessorTest, StreamEndingAtTheTopOfPhysicalMemory) {
  // The SetRegister packet is two words (8 bytes), so starting at kTop - 8 puts its last byte on
  // the last byte of the view.
  const uint32_t at = kTop - 8;
  const Result r = ExecuteAt(at, [](auto& w) { w.SetRegister(0x2000, 1); });
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Reg(0x2000), 1u);
}

// Ring and write-back set-up from the game's calls.
TEST_F(ProcessorTest, RingsOutsidePhysicalMemoryAreRefused) {
  constexpr uint32_t kRing = 0x00200000;
  // The ring size in bytes is 8 << log2: 3 gives 64, 26 gives 512 MiB and 29 gives 4 GiB.
  processor_->InitializeRingBuffer(kRing, 3);  // 64 bytes: adopted
  // The packet goes into the first ring before the refused calls, so if any later call replaced
  // the ring, register 0x2000 would not read 7.
  pm4::Writer(view_.at(kRing), 64).SetRegister(0x2000, 7);
  // From kTop - 0x1000, 26 already runs 512 MiB past the top; 29 and larger reach or exceed 4 GiB.
  // All must be refused.
  for (uint32_t log2 : {26u, 29u, 30u, 0xFFFFFFFFu}) processor_->InitializeRingBuffer(kTop - 0x1000, log2);
  processor_->InitializeRingBuffer(0, 29);  // 4 GiB: an undefined shift in 32 bits
  processor_->InitializeRingBuffer(0x1000, 26);  // 512 MiB from 4 KiB: past the top
  processor_->EnableReadPointerWriteBack(0xFFFFFFFE, 6);  // its word would leave the view: refused
  processor_->EnableReadPointerWriteBack(0x00300000, 40);  // exponent beyond 31: interval 16
  // RunThread processes the ring on another thread until Stop, which reports whether it ended as
  // expected.
  RunThread run(*processor_);
  // Two dwords is the single SetRegister packet, so a read pointer of 2 shows it was consumed.
  processor_->UpdateWritePointer(2);
  ASSERT_TRUE(WaitFor([&] { return processor_->read_pointer() == 2; }));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(Reg(0x2000), 7u) << "the first ring stayed";
  // The read pointer is written back big-endian. Reading 2 here shows the write-back set with
  // exponent 40 was adopted even though the earlier one was refused.
  EXPECT_EQ(view_.LoadBE(0x00300000), 2u);
}

TEST_F(ProcessorTest, WholePhysicalMemoryIsAValidRing) {
  // 0 plus 512 MiB ends exactly at kTop, the largest ring that fits, and it must be accepted.
  processor_->InitializeRingBuffer(0, 26);  // 512 MiB
  pm4::Writer(view_.at(0), 8).SetRegister(0x2000, 3);
  RunThread run(*processor_);
  processor_->UpdateWritePointer(2);
  ASSERT_TRUE(WaitFor([&] { return processor_->read_pointer() == 2; }));
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(Reg(0x2000), 3u);
}

}  // namespace
}  // namespace zq6test
