// The command processor's packets, one table row per opcode and packet type: a stream in, then the
// registers, guest memory, sink calls and counters it must leave.
#include <functional>
#include <string>
#include <vector>

#include "support/cp_harness.h"

namespace zq6test {
namespace {

namespace op = pm4::op;
namespace reg = zq6gpu::reg;
using F = ProcessorFixture;

// One table row: `stream` writes the packets that are run, `check` then inspects the fixture and
// the run's result, and the optional `setup` runs first against the same fixture. The setup step
// is there so guest memory that the stream will read can be filled in beforehand. `name` becomes
// the gtest test name, so it must be unique and limited to letters, digits and underscores.
struct PacketCase {
  std::string name;
  std::function<void(pm4::Writer&)> stream;
  std::function<void(F&, const F::Result&)> check;
  std::function<void(F&)> setup = nullptr;
};

// gtest prints a parameter through operator<< when one exists. Printing only the name makes
// failure output show the row instead of the lambdas' bytes.
std::ostream& operator<<(std::ostream& os, const PacketCase& c) { return os << c.name; }

// Several rows OR an endian mode into the low two bits of this address, as in `kData | 2`. Their
// checks still read at kData itself, so these bits select a mode rather than moving the address.
const uint32_t kData = kDataAddress;

// Rows are built fresh on each call. Each row becomes its own test instance, so the registers,
// memory and counters it sees start from a new fixture rather than from the previous row.
std::vector<PacketCase> Cases() {
  std::vector<PacketCase> cases = {
      {"type0_consecutive_registers", [](auto& w) { w.Registers(0x2000, {1, 2, 3}); },
       [](F& f, auto& r) {
         // A type-0 header carries the first register index and the value count. `Type0(0x2000,
         // 3)` encodes as 0x00022000, with count minus one (2) in bits 16 and up, and the values
         // land at 0x2000, 0x2001 and 0x2002. The three values count as one type-0 packet.
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.Reg(0x2000), 1u);
         EXPECT_EQ(f.Reg(0x2001), 2u);
         EXPECT_EQ(f.Reg(0x2002), 3u);
         EXPECT_EQ(f.processor_->stats().packets_type0.load(), 1u);
       }},
      {"type0_one_register_keeps_the_last_value", [](auto& w) { w.Registers(0x2000, {1, 2, 3}, true); },
       [](F& f, auto& r) {
         // The trailing `true` sets header bit 15 (0x0002A000 against 0x00022000), so every value
         // goes to the same index. The last value, 3, is what remains, and 0x2001 is never
         // touched.
         EXPECT_EQ(f.Reg(0x2000), 3u);
         EXPECT_EQ(f.Reg(0x2001), 0u);
       }},
      {"type0_drops_indices_beyond_the_file", [](auto& w) { w.Registers(0x5001, {1, 2, 3}); },
       [](F& f, auto& r) {
         EXPECT_TRUE(r.ok);
         // From 0x5001 only 0x5001 and 0x5002 are stored. The third value is dropped rather than
         // wrapped, and the packet still succeeds.
         EXPECT_EQ(f.Reg(0x5001), 1u);
         EXPECT_EQ(f.Reg(0x5002), 2u);
         EXPECT_EQ(f.Reg(0x5003), 0u);
       }},
      {"zero_dword_is_skipped_uncounted", [](auto& w) { w.Word(0).Word(0).SetRegister(0x2000, 9); },
       [](F& f, auto& r) {
         // A zero dword would decode as a type-0 header, yet it is stepped over as a single word.
         // That gives four words consumed here (two zeros plus a two-word SetRegister), while only
         // the SetRegister is counted as a type-0 packet.
         EXPECT_EQ(r.consumed, 4u);
         EXPECT_EQ(f.Reg(0x2000), 9u);
         EXPECT_EQ(f.processor_->stats().packets_type0.load(), 1u);
         EXPECT_EQ(f.processor_->stats().packets_type3.load(), 0u);
       }},
      {"type1_two_registers", [](auto& w) { w.RegisterPair(0x100, 5, 0x7FF, 6); },
       [](F& f, auto& r) {
         // A type-1 header holds two 11-bit indices: `Type1(0x100, 0x7FF)` is 0x40000000 | 0x7FF
         // << 11 | 0x100, giving 0x403FF900. The two words that follow are their values, and 0x7FF
         // is the largest index the second field can hold.
         EXPECT_EQ(f.Reg(0x100), 5u);
         EXPECT_EQ(f.Reg(0x7FF), 6u);
       }},
      {"type2_is_a_filler", [](auto& w) { w.Filler().SetRegister(0x2000, 1); },
       [](F& f, auto& r) {
         // The filler is a single word, and the SetRegister after it is two, which makes three
         // consumed.
         EXPECT_EQ(r.consumed, 3u);
         EXPECT_EQ(f.Reg(0x2000), 1u);
       }},
      {"scratch_register_with_its_mask_bit_is_stored_big_endian",
       [](auto& w) {
         // Mask 0x4 has only bit 2 set, so among the scratch registers from 0x578 up, only 0x57A
         // (0x578 + 2) is mirrored to memory. It is stored big-endian at the scratch address plus
         // 4 × 2. Scratch 0 at 0x578 gets its register value but no memory copy.
         w.SetRegister(reg::kScratchMask, 0x4).SetRegister(reg::kScratchAddress, kData);
         w.SetRegister(0x578, 0x11111111).SetRegister(0x57A, 0xAABBCCDD);
       },
       [](F& f, auto& r) {
         EXPECT_EQ(f.Reg(0x57A), 0xAABBCCDDu);
         EXPECT_EQ(f.view_.LoadBE(kData + 8), 0xAABBCCDDu);
         EXPECT_EQ(f.view_.LoadBE(kData), 0u) << "scratch 0 has no mask bit";
       }},
      {"scratch_write_back_through_a_type1_packet",
       [](auto& w) {
         // Bit 7 of the mask covers 0x57F, which is mirrored to kData + 4 × 7 = kData + 28. Here
         // it is written as the first half of a type-1 pair, so the write-back applies on that
         // path too.
         w.SetRegister(reg::kScratchMask, 0x80).SetRegister(reg::kScratchAddress, kData);
         w.RegisterPair(0x57F, 0x01020304, 0x100, 1);
       },
       [](F& f, auto& r) { EXPECT_EQ(f.view_.LoadBE(kData + 28), 0x01020304u); }},
      {"coherency_status_keeps_bit_31_and_a_wait_clears_it",
       [](auto& w) { w.SetRegister(reg::kCoherencyStatus, 5); },
       [](F& f, auto& r) {
         // Writing 5 stores 0x80000005, because bit 31 is forced on. The second stream is run on
         // the same fixture. It waits, using function 3 (masked equal), for the register to equal
         // 0. The check expects the register to read 0 afterwards and the wait not to count as
         // blocked.
         EXPECT_EQ(f.Reg(reg::kCoherencyStatus), 0x80000005u);
         auto r2 = f.Execute([](auto& w) { w.WaitRegMem(3, reg::kCoherencyStatus, 0, 0xFFFFFFFF, 0); });
         EXPECT_TRUE(r2.ok);
         EXPECT_EQ(f.Reg(reg::kCoherencyStatus), 0u);
         EXPECT_EQ(f.processor_->stats().wait_reg_mem_blocked.load(), 0u);
       }},
      {"reg_rmw", [](auto& w) { w.SetRegister(0x1100, 0xF0F0).RegRmw(0x1100, 0xFF00, 0x000F); },
       [](F& f, auto& r) {
         // Read-modify-write: (0xF0F0 & 0xFF00) | 0x000F = 0xF00F.
         EXPECT_EQ(f.Reg(0x1100), 0xF00Fu);
         EXPECT_EQ(f.processor_->stats().by_opcode[op::kRegRmw].load(), 1u);
       }},
      {"reg_rmw_masks_from_registers",
       [](auto& w) {
         w.Registers(0x1100, {0xFFFF, 0x00F0, 0x1000});
         // Bits 31 and 30 on the first word make the AND and OR operands register indices rather
         // than immediates. The result is (0xFFFF & 0x00F0) | 0x1000 = 0x10F0.
         w.RegRmw(0xC0000000u | 0x1100, 0x1101, 0x1102);
       },
       [](F& f, auto& r) { EXPECT_EQ(f.Reg(0x1100), 0x10F0u); }},
      {"draw_indx_from_an_index_buffer",
       [](auto& w) { w.DrawIndexed(7, 4, 6, 0x00401003, false, 1); },
       [](F& f, auto& r) {
         // The draw initiator packs the primitive in bits 0–5, the index source in bits 6–7 and
         // the count from bit 16. Primitive 4, source 0 and count 6 give 0x00060004. The 16-bit
         // index base 0x00401003 is aligned down to 2, giving 0x00401002, and the size is 6 × 2 =
         // 12 bytes. The raw base is still what reaches kVgtIndexBase. kVgtIndexSize holds endian
         // 1 shifted to bit 30 plus the count, giving 0x40000006.
         auto calls = f.sink_.Calls();
         ASSERT_EQ(calls.size(), 1u);
         const auto& d = calls[0].draw;
         EXPECT_EQ(d.viz_query_id, 7u);
         EXPECT_EQ(d.initiator, 0x00060004u);
         EXPECT_EQ(d.primitive_type, 4u);
         EXPECT_EQ(d.index_count, 6u);
         EXPECT_EQ(d.source_select, 0u);
         EXPECT_FALSE(d.indices32);
         EXPECT_EQ(d.index_buffer_address, 0x00401002u);
         EXPECT_EQ(d.index_buffer_bytes, 12u);
         EXPECT_EQ(d.endian, 1u);
         EXPECT_EQ(f.Reg(reg::kVgtDrawInitiator), 0x00060004u);
         EXPECT_EQ(f.Reg(reg::kVgtIndexBase), 0x00401003u);
         EXPECT_EQ(f.Reg(reg::kVgtIndexSize), 0x40000006u);
         EXPECT_EQ(f.processor_->stats().draws.load(), 1u);
       }},
      {"draw_indx_32_bit_indices_keep_an_unmasked_base",
       [](auto& w) { w.DrawIndexed(0, 4, 3, 0xA0401007, true, 2); },
       [](F& f, auto& r) {
         // With 32-bit indices the base is aligned down to 4 (0xA0401007 becomes 0xA0401004), and
         // its top bits are kept, unlike the swap and constant-load addresses below. Three indices
         // take 3 × 4 = 12 bytes.
         auto calls = f.sink_.Calls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_TRUE(calls[0].draw.indices32);
         EXPECT_EQ(calls[0].draw.index_buffer_address, 0xA0401004u);
         EXPECT_EQ(calls[0].draw.index_buffer_bytes, 12u);
       }},
      {"draw_indx_2_auto_indices", [](auto& w) { w.DrawAuto(8, 3); },
       [](F& f, auto& r) {
         // The first word is a type-3 header for opcode 0x36 with a one-word payload. The payload
         // is 0x00030088: count 3 << 16, auto source 2 << 6 (0x80), and primitive 8. An auto draw
         // reports no index buffer and no query id.
         EXPECT_EQ(f.view_.LoadBE(kStreamAddress), 0xC0003600u);
         EXPECT_EQ(f.view_.LoadBE(kStreamAddress + 4), 0x00030088u);
         auto calls = f.sink_.Calls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0].draw.source_select, 2u);
         EXPECT_EQ(calls[0].draw.index_count, 3u);
         EXPECT_EQ(calls[0].draw.index_buffer_address, 0u);
         EXPECT_EQ(calls[0].draw.viz_query_id, 0u);
       }},
      {"draw_indx_2_inline_indices_reach_no_sink",
       [](auto& w) {
         // Four inline 16-bit indices fill the two payload words. The payload is consumed and no
         // draw is issued, and the following SetRegister still runs.
         w.Packet3(op::kDrawIndx2, {pm4::DrawInitiator(4, pm4::IndexSource::kInline, 4), 0x00010002, 0x00030004});
         w.SetRegister(0x2000, 1);
       },
       [](F& f, auto& r) {
         EXPECT_TRUE(r.ok);
         EXPECT_TRUE(f.sink_.Calls().empty());
         EXPECT_EQ(f.processor_->stats().draws.load(), 0u);
         EXPECT_EQ(f.Reg(0x2000), 1u) << "the indices were consumed, not run";
       }},
      {"visibility_only_draw_reaches_no_sink",
       [](auto& w) { w.SetRegister(reg::kVizQueryControl, 0x81).DrawAuto(8, 3); },
       [](F& f, auto& r) {
         // A query control of 0x81 suppresses the draw, while 0x01 in the next row does not. Bit 7
         // is therefore the one that matters here.
         EXPECT_TRUE(r.ok);
         EXPECT_TRUE(f.sink_.Calls().empty());
       }},
      {"query_control_0x01_still_draws", [](auto& w) { w.SetRegister(reg::kVizQueryControl, 0x01).DrawAuto(8, 3); },
       [](F& f, auto& r) { EXPECT_EQ(f.sink_.Calls().size(), 1u); }},
      {"draw_indx_with_only_a_query_id_fails", [](auto& w) { w.Packet3(op::kDrawIndx, {7}); },
       [](F& f, auto& r) {
         // Without an initiator word the packet fails before any sink call.
         EXPECT_FALSE(r.ok);
         EXPECT_TRUE(f.sink_.Calls().empty());
       }},
      {"draw_indx_index_buffer_without_base_and_size_fails",
       [](auto& w) { w.Packet3(op::kDrawIndx, {7, pm4::DrawInitiator(4, pm4::IndexSource::kIndexBuffer, 3)}); },
       [](F& f, auto& r) {
         // An index-buffer source needs the base and size words after the initiator; without them
         // the packet fails.
         EXPECT_FALSE(r.ok);
         EXPECT_TRUE(f.sink_.Calls().empty());
       }},
      {"viz_query_marks_a_query_visible", [](auto& w) { w.VizQuery(0x100 | 3).VizQuery(0x100 | 0x20 | 2).VizQuery(5); },
       [](F& f, auto& r) {
         // Bit 8 (0x100) marks the query visible. Bit 5 (0x20) picks the second status word, so id
         // 2 there sets bit 2 of kVizQueryStatus1. `VizQuery(5)`, without bit 8, sets nothing,
         // which leaves status 0 with only bit 3.
         EXPECT_EQ(f.Reg(reg::kVizQueryStatus0), 1u << 3);
         EXPECT_EQ(f.Reg(reg::kVizQueryStatus1), 1u << 2);
       }},
      {"im_load", [](auto& w) { w.ImLoad(1, 0x00500000, 64); },
       [](F& f, auto& r) {
         // The header 0xC0012700 is opcode 0x27 with a two-word payload (count field 1). The sink
         // receives the type, the address and the size as they were written.
         EXPECT_EQ(f.view_.LoadBE(kStreamAddress), 0xC0012700u);
         auto calls = f.sink_.Calls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0].what, "load");
         EXPECT_EQ(calls[0].a, 1u);
         EXPECT_EQ(calls[0].b, 0x00500000u);
         EXPECT_EQ(calls[0].c, 64u);
         EXPECT_EQ(f.processor_->stats().shader_loads.load(), 1u);
       }},
      {"im_load_immediate",
       [](auto& w) {
         const uint32_t code[] = {0xDEADBEEF, 2, 3};
         w.ImLoadImmediate(0, code, 3);
       },
       [](F& f, auto& r) {
         // The code words pass to the sink unchanged.
         auto calls = f.sink_.Calls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0].what, "load_immediate");
         EXPECT_EQ(calls[0].words, (std::vector<uint32_t>{0xDEADBEEF, 2, 3}));
       }},
      {"im_load_immediate_size_beyond_the_payload_reads_only_the_payload",
       [](auto& w) { w.Packet3(op::kImLoadImmediate, {1, 10, 7, 8}).SetRegister(0x2000, 1); },
       [](F& f, auto& r) {
         // The payload is type 1, size 10, and then only two words. Just those two words reach the
         // sink, and the stream goes on to the next packet.
         EXPECT_TRUE(r.ok);
         auto calls = f.sink_.Calls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0].a, 1u);
         EXPECT_EQ(calls[0].words, (std::vector<uint32_t>{7, 8}));
         EXPECT_EQ(f.Reg(0x2000), 1u);
       }},
      {"im_load_immediate_of_one_dword_fails", [](auto& w) { w.Packet3(op::kImLoadImmediate, {1}); },
       [](F& f, auto& r) {
         // A payload holding only the type word is rejected with no sink call.
         EXPECT_FALSE(r.ok);
         EXPECT_TRUE(f.sink_.Calls().empty());
       }},
      {"set_constant_blocks",
       [](auto& w) {
         w.SetConstant(0, 5, {1}).SetConstant(1, 6, {2, 3}).SetConstant(2, 1, {4});
         w.SetConstant(3, 2, {5}).SetConstant(4, 0x7FF, {6}).SetConstant(5, 0, {7});
       },
       [](F& f, auto& r) {
         EXPECT_TRUE(r.ok);
         // The first argument picks a block base and the second an offset into it. Block 0 maps to
         // 0x4000 + 5. Block 1 maps to 0x4800 + 6 and on. Block 2 maps to 0x4900 + 1. Block 3 maps
         // to 0x4908 + 2 = 0x490A. Block 4 maps to 0x2000 + 0x7FF. Block 5 is written too, but
         // only the stream's success is checked for it.
         EXPECT_EQ(f.Reg(0x4005), 1u);
         EXPECT_EQ(f.Reg(0x4806), 2u);
         EXPECT_EQ(f.Reg(0x4807), 3u);
         EXPECT_EQ(f.Reg(0x4901), 4u);
         EXPECT_EQ(f.Reg(0x490A), 5u);
         EXPECT_EQ(f.Reg(0x27FF), 6u);
       }},
      {"load_alu_constant_copies_big_endian_words",
       [](auto& w) { w.LoadAluConstant(0xA0000000u | kData, 0, 4, 3); },
       [](F& f, auto& r) {
         EXPECT_TRUE(r.ok);
         // The top bits 0xA0000000 do not stop the read from landing at kData. Three words
         // starting at offset 4 are copied from the big-endian words in memory. The fourth word,
         // 40, is outside the count, so 0x4007 stays 0.
         EXPECT_EQ(f.Reg(0x4004), 10u);
         EXPECT_EQ(f.Reg(0x4005), 20u);
         EXPECT_EQ(f.Reg(0x4006), 30u);
         EXPECT_EQ(f.Reg(0x4007), 0u);
       },
       [](F& f) {
         // Setup stores the source words big-endian before the stream runs.
         f.view_.StoreBE(kData, 10);
         f.view_.StoreBE(kData + 4, 20);
         f.view_.StoreBE(kData + 8, 30);
         f.view_.StoreBE(kData + 12, 40);
       }},
      {"indirect_buffer_runs_its_packets", [](auto& w) { w.IndirectBuffer(kData, 4); },
       [](F& f, auto& r) {
         // The size 4 covers exactly the two two-word SetRegister packets that setup writes at
         // kData.
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.Reg(0x2000), 0x77u);
         EXPECT_EQ(f.Reg(0x2001), 0x78u);
         EXPECT_EQ(f.processor_->stats().indirect_buffers.load(), 1u);
       },
       [](F& f) { pm4::Writer(f.view_.at(kData), 64).SetRegister(0x2000, 0x77).SetRegister(0x2001, 0x78); }},
      {"indirect_buffer_pfd", [](auto& w) { w.Packet3(op::kIndirectBufferPfd, {kData, 2}); },
       [](F& f, auto& r) { EXPECT_EQ(f.Reg(0x2000), 0x77u); },
       [](F& f) { pm4::Writer(f.view_.at(kData), 64).SetRegister(0x2000, 0x77); }},
      {"indirect_buffer_failure_drops_its_rest_but_not_the_caller",
       [](auto& w) { w.IndirectBuffer(kData, 9).SetRegister(0x2002, 1); },
       [](F& f, auto& r) {
         // The size 9 is 2 + 5 + 2 words. The swap with a zero payload fails, which abandons the
         // rest of that buffer (0x2001 stays 0). The calling stream carries on, so 0x2002 is set
         // and the run still reports ok, with the failure counted as one bad packet.
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.Reg(0x2000), 0x77u);
         EXPECT_EQ(f.Reg(0x2001), 0u);
         EXPECT_EQ(f.Reg(0x2002), 1u);
         EXPECT_EQ(f.processor_->stats().bad_packets.load(), 1u);
       },
       [](F& f) {
         pm4::Writer(f.view_.at(kData), 64)
             .SetRegister(0x2000, 0x77)
             .Packet3(op::kXeSwap, {0, 0, 0, 0})
             .SetRegister(0x2001, 0x78);
       }},
      {"wait_reg_mem_on_memory_with_an_endian_mode",
       [](auto& w) { w.WaitRegMem(0x13, kData | 2, 5, 0xFFFFFFFF, 0); },
       [](F& f, auto& r) {
         // Bit 4 (0x10) of the first argument makes the polled operand memory, and the low bits
         // give function 3, equal. Mode 2 reverses all four bytes, so the big-endian 5 that setup
         // stored compares equal to the reference 5 without blocking.
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.processor_->stats().wait_reg_mem.load(), 1u);
         EXPECT_EQ(f.processor_->stats().wait_reg_mem_blocked.load(), 0u);
       },
       [](F& f) { f.view_.StoreBE(kData, 5); }},
      {"wait_reg_mem_always", [](auto& w) { w.WaitRegMem(7, 0x2000, 1, 0, 0); },
       [](F& f, auto& r) { EXPECT_TRUE(r.ok); }},
      {"mem_write_under_endian_modes",
       [](auto& w) { w.MemWrite(kData | 2, {0x01020304, 0x05060708}).MemWrite(kData + 8, {0x01020304}); },
       [](F& f, auto& r) {
         // With mode 2 each word lands big-endian. With mode 0 at kData + 8 it lands in host
         // order.
         EXPECT_EQ(f.view_.LoadBE(kData), 0x01020304u);
         EXPECT_EQ(f.view_.LoadBE(kData + 4), 0x05060708u);
         EXPECT_EQ(f.view_.LoadHost(kData + 8), 0x01020304u);
       }},
      {"reg_to_mem", [](auto& w) { w.SetRegister(0x2000, 0x11223344).RegToMem(0x2000, kData | 3).RegToMem(0x6000, kData + 4); },
       [](F& f, auto& r) {
         // Mode 3 swaps the 16-bit halves, turning 0x11223344 into 0x33441122 in host order. Index
         // 0x6000 lies past the register file, yet a 0 is still stored over setup's 0xFFFFFFFF.
         EXPECT_EQ(f.view_.LoadHost(kData), 0x33441122u);
         EXPECT_EQ(f.view_.LoadHost(kData + 4), 0u);
       },
       [](F& f) { f.view_.StoreBE(kData + 4, 0xFFFFFFFF); }},
      {"cond_write_to_memory_when_the_register_compares",
       [](auto& w) {
         w.SetRegister(0x2000, 0x12);
         // Bit 8 (0x100) makes the destination memory. Function 3 masks the register before
         // comparing.
         w.CondWrite(0x100 | 3, 0x2000, 0x10, 0xF0, kData | 2, 0xCAFE);  // 0x12 & 0xF0 == 0x10
         w.CondWrite(0x100 | 3, 0x2000, 0x12, 0xF0, kData + 4, 0xBAD);   // no
       },
       [](F& f, auto& r) {
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.view_.LoadBE(kData), 0xCAFEu);
         EXPECT_EQ(f.view_.LoadBE(kData + 4), 0u);
       }},
      {"cond_write_to_a_register_when_memory_compares",
       [](auto& w) { w.CondWrite(0x10 | 6, kData | 2, 4, 0xFFFFFFFF, reg::kCoherencyStatus, 1); },
       [](F& f, auto& r) { EXPECT_EQ(f.Reg(reg::kCoherencyStatus), 0x80000001u) << "under the write rules"; },
       [](F& f) { f.view_.StoreBE(kData, 5); }},
      {"event_write", [](auto& w) { w.EventWrite(0x1C5); },
       [](F& f, auto& r) { EXPECT_EQ(f.Reg(reg::kVgtEventInitiator), 5u); }},
      {"bin_mask_and_select",
       [](auto& w) { w.SetBinMask(0x0102030405060708ull).SetBinSelect(0x1112131415161718ull); },
       [](F& f, auto& r) {
         // Each 64-bit value is written whole here; the next row shows the 32-bit halves.
         EXPECT_EQ(f.processor_->bin_mask(), 0x0102030405060708ull);
         EXPECT_EQ(f.processor_->bin_select(), 0x1112131415161718ull);
       }},
      {"bin_mask_and_select_halves",
       [](auto& w) {
         w.SetBinMask(0x0102030405060708ull).SetBinSelect(0x1112131415161718ull);
         // Each Lo/Hi packet replaces one 32-bit half. Extra payload words such as 0xFFFF, 1 and 2
         // are ignored without failing.
         w.Packet3(op::kSetBinMaskLo, {0xAAAAAAAA, 0xFFFF}).Packet3(op::kSetBinMaskHi, {0xBBBBBBBB});
         w.Packet3(op::kSetBinSelectLo, {0xCCCCCCCC}).Packet3(op::kSetBinSelectHi, {0xDDDDDDDD, 1, 2});
       },
       [](F& f, auto& r) {
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.processor_->bin_mask(), 0xBBBBBBBBAAAAAAAAull);
         EXPECT_EQ(f.processor_->bin_select(), 0xDDDDDDDDCCCCCCCCull);
       }},
      {"interrupt_mask_0x41_raises_one", [](auto& w) { w.Interrupt(0x41); },
       [](F& f, auto& r) {
         // The header 0xC0005400 is opcode 0x54 with one payload word. Mask 0x41 has bits 0 and 6
         // set, yet only one interrupt is raised, so bit 6 adds none.
         EXPECT_EQ(f.view_.LoadBE(kStreamAddress), 0xC0005400u);
         EXPECT_EQ(f.Interrupts(), (std::vector<Interrupt>{{1, 0}}));
         EXPECT_EQ(f.processor_->stats().interrupts.load(), 1u);
       }},
      {"interrupt_cpus_in_ascending_order", [](auto& w) { w.Interrupt(0x24); },
       [](F& f, auto& r) { EXPECT_EQ(f.Interrupts(), (std::vector<Interrupt>{{1, 2}, {1, 5}})); }},
      {"set_constant2_and_shader_constants",
       [](auto& w) {
         w.Packet3(op::kSetConstant2, {0x12000, 1, 2});
         const uint32_t v[] = {3};
         w.SetShaderConstants(0x4100, v, 1);
       },
       [](F& f, auto& r) {
         // The first word 0x12000 of SetConstant2 places the two values at 0x2000 and 0x2001.
         EXPECT_EQ(f.Reg(0x2000), 1u);
         EXPECT_EQ(f.Reg(0x2001), 2u);
         EXPECT_EQ(f.Reg(0x4100), 3u);
       }},
      {"event_write_shd_writes_a_value_or_the_frame_counter",
       [](auto& w) {
         w.EventWriteShd(0x15, kData | 2, 0x1234);
         w.Swap(0x100000, 1280, 720);
         w.EventWriteShd(0x80000000u, (kData + 4) | 2, 0x1234);
       },
       [](F& f, auto& r) {
         // The first write stores the given value big-endian through mode 2. Bit 31 of the second
         // event's word stores the frame counter instead, which is 1 after the swap. Neither event
         // sets kVgtEventInitiator, and both count as fences.
         EXPECT_EQ(f.view_.LoadBE(kData), 0x1234u);
         EXPECT_EQ(f.view_.LoadBE(kData + 4), 1u);
         EXPECT_EQ(f.Reg(reg::kVgtEventInitiator), 0u);
         EXPECT_EQ(f.processor_->stats().fences.load(), 2u);
       }},
      {"event_write_ext_stores_screen_extents", [](auto& w) { w.EventWriteExt(0x3F, kData | 1); },
       [](F& f, auto& r) {
         // The check compares raw bytes, so the effect of endian mode 1 is already folded into the
         // expected twelve bytes.
         const uint8_t expect[12] = {0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 1};
         EXPECT_EQ(std::memcmp(f.view_.at(kData), expect, 12), 0);
         EXPECT_EQ(f.Reg(reg::kVgtEventInitiator), 0x3Fu);
       }},
      {"event_write_zpd_reports_1000_samples_for_a_pending_query",
       [](auto& w) { w.SetRegister(reg::kSampleCountAddress, 0xC0000000u | kData).EventWriteZpd(0x16); },
       [](F& f, auto& r) {
         // The record is eight words. Words 0 and 4 get 1000 in host order, and the other six are
         // cleared over setup's 0x55555555.
         EXPECT_EQ(f.view_.LoadHost(kData), 1000u);
         EXPECT_EQ(f.view_.LoadHost(kData + 16), 1000u);
         for (uint32_t word : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(f.view_.LoadHost(kData + 4 * word), 0u) << word;
         EXPECT_EQ(f.Reg(reg::kVgtEventInitiator), 0x16u);
       },
       [](F& f) {
         // Every word is prefilled so that the cleared words show, and then word 3 is given a
         // different value. This row differs from the next in both word 3 and the top bits of the
         // address.
         for (int i = 0; i < 8; ++i) f.view_.StoreBE(kData + 4 * i, 0x55555555);
         f.view_.StoreBE(kData + 12, 0xFFFFFEED);
       }},
      {"event_write_zpd_clears_a_record_without_a_pending_query",
       [](auto& w) { w.SetRegister(reg::kSampleCountAddress, kData).EventWriteZpd(0x16); },
       [](F& f, auto& r) {
         // All eight words are cleared, and the ninth word (kData + 32) keeps its fill, which
         // bounds the record at 32 bytes.
         for (uint32_t word = 0; word < 8; ++word) EXPECT_EQ(f.view_.LoadHost(kData + 4 * word), 0u) << word;
         EXPECT_EQ(f.view_.LoadHost(kData + 32), 0x55555555u);
       },
       [](F& f) {
         for (int i = 0; i < 9; ++i) f.view_.StoreBE(kData + 4 * i, 0x55555555);
       }},
      {"xe_swap", [](auto& w) { w.Swap(0xA0100000u, 1280, 720); },
       [](F& f, auto& r) {
         // The header 0xC0036400 is opcode 0x64 with a four-word payload. The top bits of
         // 0xA0100000 are stripped before the address reaches the sink, and each swap adds one to
         // the frame counter.
         EXPECT_EQ(f.view_.LoadBE(kStreamAddress), 0xC0036400u);
         auto calls = f.sink_.Calls();
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0].what, "swap");
         EXPECT_EQ(calls[0].a, 0x00100000u);
         EXPECT_EQ(calls[0].b, 1280u);
         EXPECT_EQ(calls[0].c, 720u);
         EXPECT_EQ(f.processor_->frame_counter(), 1u);
         EXPECT_EQ(f.processor_->stats().swaps.load(), 1u);
       }},
      {"xe_swap_without_the_magic_fails_behind_its_payload",
       [](auto& w) { w.Packet3(op::kXeSwap, {0x53574151, 0, 1, 1, 9}).SetRegister(0x2000, 1); },
       [](F& f, auto& r) {
         // The six consumed words are the header and its five payload words. The SetRegister after
         // them is not consumed, so a failed swap ends the stream.
         EXPECT_FALSE(r.ok);
         EXPECT_EQ(r.consumed, 6u);
         EXPECT_TRUE(f.sink_.Calls().empty());
         EXPECT_EQ(f.processor_->frame_counter(), 0u);
       }},
      {"xe_swap_with_a_short_payload_fails", [](auto& w) { w.Packet3(op::kXeSwap, {pm4::kSwapMagic, 0}); },
       [](F& f, auto& r) {
         // The magic is present, but too few words follow it.
         EXPECT_FALSE(r.ok);
         EXPECT_TRUE(f.sink_.Calls().empty());
       }},
      {"predicated_packets_run_only_for_a_selected_bin",
       [](auto& w) {
         // 0x3 & 0x4 is 0, so the first predicated packet is skipped. 0x3 & 0x2 is 2, so the
         // second runs. The first word 0x40000 maps to register 0x2000, and 0x40001 to 0x2001.
         w.SetBinMask(0x3).SetBinSelect(0x4);
         w.Packet3(op::kSetConstant, {0x40000, 1}, true);  // skipped: mask & select = 0
         w.SetBinSelect(0x2);
         w.Packet3(op::kSetConstant, {0x40001, 2}, true);  // runs
       },
       [](F& f, auto& r) {
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.Reg(0x2000), 0u);
         EXPECT_EQ(f.Reg(0x2001), 2u);
         // The opcode counter includes the skipped predicated packet.
         EXPECT_EQ(f.processor_->stats().by_opcode[op::kSetConstant].load(), 2u);
       }},
      {"predicated_swap_is_always_skipped",
       [](auto& w) { w.SetBinMask(1).SetBinSelect(1).Swap(0x100000, 1, 1, true).SetRegister(0x2000, 1); },
       [](F& f, auto& r) {
         // Even with 1 & 1 nonzero the swap does not run, and the stream continues past it.
         EXPECT_TRUE(r.ok);
         EXPECT_TRUE(f.sink_.Calls().empty());
         EXPECT_EQ(f.Reg(0x2000), 1u);
       }},
      {"unknown_opcodes_are_skipped_and_counted",
       [](auto& w) { w.Packet3(0x11, {1, 2}).Packet3(0x7F, {3}).Packet3(0x01, {0xC0003600}).SetRegister(0x2000, 1); },
       [](F& f, auto& r) {
         // The unknown opcode 0x01 carries a valid draw header as its payload. That header is
         // skipped along with the packet, and nothing reaches the sink. Unknown opcodes are still
         // counted by opcode.
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.processor_->stats().unknown_opcodes.load(), 3u);
         EXPECT_EQ(f.processor_->stats().by_opcode[0x11].load(), 1u);
         EXPECT_EQ(f.Reg(0x2000), 1u);
         EXPECT_TRUE(f.sink_.Calls().empty());
       }},
      {"nop_like_opcodes",
       [](auto& w) {
         // Each payload is a complete auto-draw packet. The empty sink proves that these payloads
         // are consumed and not executed.
         for (uint32_t o : {op::kNop, op::kWaitForIdle, op::kInvalidateState, op::kMeInit, op::kContextUpdate}) {
           w.Packet3(o, {0xC0003600, 0x00030088});
         }
       },
       [](F& f, auto& r) {
         EXPECT_TRUE(r.ok);
         EXPECT_EQ(f.processor_->stats().unknown_opcodes.load(), 0u);
         EXPECT_EQ(f.processor_->stats().packets_type3.load(), 5u);
         EXPECT_TRUE(f.sink_.Calls().empty());
       }},
  };
  return cases;
}

// Each row gets its own fixture instance from gtest.
class PacketTable : public ProcessorTestOf<::testing::TestWithParam<PacketCase>> {};

TEST_P(PacketTable, LeavesTheExpectedState) {
  const PacketCase& c = GetParam();
  // Setup must run before Execute because it fills guest memory that the stream reads. The check
  // receives the fixture so that it can run further streams on it.
  if (c.setup) c.setup(*this);
  const Result r = Execute(c.stream);
  c.check(*this, r);
}

INSTANTIATE_TEST_SUITE_P(Opcodes, PacketTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// --- Rules that are not one packet -----------------------------------------------------------------------

TEST(Pm4Headers, EncodeAsTheConsoleDoes) {
  // Type 0 puts count minus one in bits 16 and up and the index in the low bits. Bit 15 selects
  // one-register mode. Type 3 sets the top two bits, puts count minus one from bit 16 and the
  // opcode in bits 8–15. For example, an ImLoad with two words gives 0xC0012700.
  EXPECT_EQ(pm4::Type0(0x2000, 3), 0x00022000u);
  EXPECT_EQ(pm4::Type0(0x2000, 3, true), 0x0002A000u);
  EXPECT_EQ(pm4::Type1(0x100, 0x7FF), 0x403FF900u);
  EXPECT_EQ(pm4::Type3(op::kImLoad, 2), 0xC0012700u);
  EXPECT_EQ(pm4::Type3(op::kXeSwap, 4), 0xC0036400u);
  EXPECT_EQ(pm4::Type3(op::kInterrupt, 1), 0xC0005400u);
  EXPECT_EQ(pm4::DrawInitiator(8, pm4::IndexSource::kAuto, 3), 0x00030088u);
  // Bit 0 of a type-3 header marks it predicated, and the payload field 3 decodes to four words.
  const pm4::Header h = pm4::DecodeHeader(0xC0036401);
  EXPECT_EQ(h.type, 3u);
  EXPECT_EQ(h.payload, 4u);
  EXPECT_EQ(h.opcode, op::kXeSwap);
  EXPECT_TRUE(h.predicated);
}

TEST(Pm4Endian, ModesOfMemoryAccesses) {
  // Mode 0 leaves the word unchanged. Mode 1 swaps the bytes within each 16-bit half. Mode 2
  // reverses all four bytes. Mode 3 swaps the two halves.
  EXPECT_EQ(pm4::SwapWord(0x11223344, 0), 0x11223344u);
  EXPECT_EQ(pm4::SwapWord(0x11223344, 1), 0x22114433u);
  EXPECT_EQ(pm4::SwapWord(0x11223344, 2), 0x44332211u);
  EXPECT_EQ(pm4::SwapWord(0x11223344, 3), 0x33441122u);
}

TEST(Pm4Compare, EveryFunction) {
  using CP = zq6gpu::CommandProcessor;
  struct Row {
    uint32_t function, value, mask, reference;
    bool expect;
  };
  // Functions 1–6 are less, less-or-equal, masked equal, not-equal, greater-or-equal and greater,
  // as the paired true and false rows show. Function 0 is false for equal values, and function 7
  // is true even under mask 0. 0xB, whose low three bits are 3, matches equal values as function 3
  // does. The comparison is unsigned, so 0xFFFFFFFF is not less than 0.
  const Row rows[] = {
      {0, 5, ~0u, 5, false}, {1, 4, ~0u, 5, true},  {1, 5, ~0u, 5, false}, {2, 5, ~0u, 5, true},
      {2, 6, ~0u, 5, false}, {3, 0x15, 0x0F, 5, true}, {3, 6, ~0u, 5, false}, {4, 6, ~0u, 5, true},
      {4, 5, ~0u, 5, false}, {5, 5, ~0u, 5, true},  {5, 4, ~0u, 5, false}, {6, 6, ~0u, 5, true},
      {6, 5, ~0u, 5, false}, {7, 0, 0, 1, true},    {0xB, 5, ~0u, 5, true}, {1, 0xFFFFFFFF, ~0u, 0, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CP::Compare(r.function, r.value, r.mask, r.reference), r.expect)
        << r.function << " " << r.value << " " << r.reference;
  }
}

TEST_F(ProcessorTest, TruncatedPacketsFailWithoutConsumingTheirPayload) {
  // A type-0 packet of three values with two present, then a type-3 packet with a missing word.
  pm4::Writer w = StreamAt(kStreamAddress);
  // Only three of the four words are given. The run fails having consumed just the header, and
  // none of the present values is written. The packet is still counted as type 0.
  w.Word(pm4::Type0(0x2000, 3)).Word(1).Word(2);
  Result r = ExecuteWords(kStreamAddress, 3);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(Reg(0x2000), 0u);
  EXPECT_EQ(processor_->stats().packets_type0.load(), 1u);

  pm4::Writer w3 = StreamAt(kStreamAddress);
  // The swap is five words long, and ExecuteWords hands over only four.
  w3.Swap(0x100000, 1, 1);
  r = ExecuteWords(kStreamAddress, 4);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_TRUE(sink_.Calls().empty());
  EXPECT_EQ(processor_->stats().by_opcode[op::kXeSwap].load(), 0u) << "a truncated packet is not counted by opcode";

  pm4::Writer w1 = StreamAt(kStreamAddress);
  // This pair needs three words, and only two are given.
  w1.RegisterPair(0x100, 5, 0x101, 6);
  r = ExecuteWords(kStreamAddress, 2);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(Reg(0x100), 0u) << "a type-1 packet without its values writes nothing";
}

// Indirect buffers nest to depth 8; the ninth fails (a bad packet inside the eighth buffer).
TEST_F(ProcessorTest, IndirectBuffersNestToDepthEight) {
  // Depth 8 runs cleanly. At depth 9 the call into the ninth buffer is refused, which counts as a
  // bad packet inside the eighth buffer. The outer run still succeeds, and the refused buffer is
  // still counted, so the count equals the depth both times.
  for (uint32_t depth : {8u, 9u}) {
    SCOPED_TRACE(depth);
    // Re-initializing the fixture makes each pass start with zeroed counters and registers, which
    // the count checks rely on.
    ASSERT_TRUE(Init());
    // Buffer k (k = 1 .. depth) lies at kDataAddress + 64k; each calls the next, the last sets a register.
    for (uint32_t k = 1; k <= depth; ++k) {
      pm4::Writer b = StreamAt(kDataAddress + 64 * k, 64);
      if (k < depth) {
        b.IndirectBuffer(kDataAddress + 64 * (k + 1), 3);
      } else {
        // The value is 0xD0 plus the depth, so a pass that reaches the last buffer leaves a
        // distinct mark (0xD8 at depth 8).
        b.SetRegister(0x2000, 0xD0 + depth);
      }
    }
    const Result r = Execute([](auto& w) { w.IndirectBuffer(kDataAddress + 64, 3); });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(processor_->stats().indirect_buffers.load(), depth);
    if (depth == 8) {
      EXPECT_EQ(Reg(0x2000), 0xD8u);
      EXPECT_EQ(processor_->stats().bad_packets.load(), 0u);
    } else {
      EXPECT_EQ(Reg(0x2000), 0u);
      EXPECT_EQ(processor_->stats().bad_packets.load(), 1u);
    }
  }
}

TEST_F(ProcessorTest, RegisterWriteRules) {
  // Out-of-range indices, including 0xFFFFFFFF, are ignored. Coherency status gains bit 31 on
  // write, MakeCoherent clears it, and a second call leaves it at 0.
  processor_->WriteRegister(0x5003, 1);
  processor_->WriteRegister(0xFFFFFFFF, 1);
  EXPECT_EQ(processor_->ReadRegisterValue(0x5003), 0u);
  processor_->WriteRegister(reg::kCoherencyStatus, 0);
  EXPECT_EQ(Reg(reg::kCoherencyStatus), 0x80000000u);
  processor_->MakeCoherent();
  EXPECT_EQ(Reg(reg::kCoherencyStatus), 0u);
  processor_->MakeCoherent();
  EXPECT_EQ(Reg(reg::kCoherencyStatus), 0u);

  const uint8_t words[] = {0, 0, 0, 1, 0xFF, 0, 0, 2};
  // Each register's value is read from memory as four big-endian bytes: {0xFF, 0, 0, 2} becomes
  // 0xFF000002.
  processor_->WriteRegistersFromMemory(0x5001, words, 2);
  EXPECT_EQ(Reg(0x5001), 1u);
  EXPECT_EQ(Reg(0x5002), 0xFF000002u);
}

TEST_F(ProcessorTest, MmioWindow) {
  uint32_t v = 0;
  const struct {
    uint32_t index, expect;
  } reads[] = {{0xF00, 0x08100748}, {0xF01, 0x0000200E}, {0x194C, 720}, {0x1951, 1}, {0x1961, 0x050002D0}};
  for (const auto& r : reads) {
    ASSERT_TRUE(processor_->MmioRead(pm4::kMmioBase + 4 * r.index, &v));
    EXPECT_EQ(v, r.expect) << std::hex << r.index;
  }
  // Each display dimension is clamped to 4095 when it is read back.
  processor_->SetDisplaySize(5000, 9000);
  ASSERT_TRUE(processor_->MmioRead(pm4::kMmioBase + 4 * 0x1961, &v));
  EXPECT_EQ(v, (4095u << 16) | 4095u);

  // The window covers 0x10000 bytes from kMmioBase. A read or write just below it, or at its end,
  // returns false.
  EXPECT_FALSE(processor_->MmioRead(pm4::kMmioBase - 4, &v));
  EXPECT_FALSE(processor_->MmioRead(pm4::kMmioBase + 0x10000, &v));
  EXPECT_FALSE(processor_->MmioWrite(pm4::kMmioBase + 0x10000, 1));
  EXPECT_FALSE(processor_->MmioWrite(pm4::kMmioBase - 4, 1));

  // Stores go to the register file as they are (no write rules), the last register of the window too.
  ASSERT_TRUE(processor_->MmioWrite(pm4::kMmioBase + 4 * reg::kCoherencyStatus, 5));
  EXPECT_EQ(Reg(reg::kCoherencyStatus), 5u);
  ASSERT_TRUE(processor_->MmioWrite(pm4::kMmioBase + 0xFFFC, 7));
  ASSERT_TRUE(processor_->MmioRead(pm4::kMmioBase + 0xFFFC, &v));
  EXPECT_EQ(v, 7u);
  // A store to this address moves the write pointer as well as setting kWritePointer.
  ASSERT_TRUE(processor_->MmioWrite(0x7FC80714, 0x40));
  EXPECT_EQ(processor_->write_pointer(), 0x40u);
  EXPECT_EQ(Reg(reg::kWritePointer), 0x40u);
}

}  // namespace
}  // namespace zq6test
