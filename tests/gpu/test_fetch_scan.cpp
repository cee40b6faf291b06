// The fetch scan over hand-assembled microcode, and over random words.
#include "gpu/fetch_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using zq6gfx::d3d::FetchUsage;
using zq6gfx::d3d::ScanFetches;
using zq6gfx::d3d::VertexFetch;

// One control-flow instruction (48 bits).
struct Cf {
  uint32_t opcode = 0;  // 0: no clause
  uint32_t address = 0, count = 0, sequence = 0;
};
// An exec clause of `count` instructions from `address`; `fetches` has bit j set for a fetch at j.
Cf Exec(uint32_t address, uint32_t count, uint32_t fetches, uint32_t opcode = 1) {
  uint32_t sequence = 0;
  for (uint32_t j = 0; j < count; ++j) sequence |= ((fetches >> j) & 1) << (2 * j);
  return {opcode, address, count, sequence};
}

// Microcode being assembled: control-flow pairs, then instructions of three words each.
class Microcode {
 public:
  Microcode& Pair(Cf a, Cf b = {}) {
    const uint32_t w0 = a.address | a.count << 12 | a.sequence << 16;
    const uint32_t w1 = a.opcode << 12 | b.address << 16 | b.count << 28;
    const uint32_t w2 = b.sequence | b.opcode << 28;
    words_.insert(words_.end(), {w0, w1, w2});
    return *this;
  }
  Microcode& VertexFetch(uint32_t slot, uint32_t dest, uint32_t swizzle, uint32_t format, uint32_t stride,
                         int32_t offset, bool mini = false, bool is_signed = false, bool integer = false) {
    const uint32_t w0 = dest << 12 | (slot / 3) << 20 | (slot % 3) << 25;
    const uint32_t w1 = swizzle | uint32_t(is_signed) << 12 | uint32_t(integer) << 13 | format << 16 | uint32_t(mini) << 30;
    const uint32_t w2 = stride | (uint32_t(offset) & 0x7FFFFF) << 8;
    words_.insert(words_.end(), {w0, w1, w2});
    return *this;
  }
  Microcode& TextureFetch(uint32_t slot, uint32_t opcode = 1) { return Instruction(opcode | slot << 20); }
  Microcode& Instruction(uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0) {
    words_.insert(words_.end(), {w0, w1, w2});
    return *this;
  }
  FetchUsage Scan() const { return ScanFetches(words_.data(), words_.size()); }
  const std::vector<uint32_t>& words() const { return words_; }

 private:
  std::vector<uint32_t> words_;
};

void ExpectEmpty(const FetchUsage& u) {
  EXPECT_EQ(u.texture_mask, 0u);
  EXPECT_EQ(u.VertexSlotCount(), 0);
  EXPECT_TRUE(u.vertex_fetches.empty());
  EXPECT_EQ(u.control_flow_count, 0u);
  EXPECT_EQ(u.fetch_count, 0u);
  EXPECT_EQ(u.memory_exports, 0u);
  for (uint8_t n : u.texture_fetch_counts) EXPECT_EQ(n, 0);
}

TEST(FetchScan, TwoWordsOrNoneAreNotScanned) {
  const uint32_t words[] = {0xFFFFFFFF, 0xFFFFFFFF};
  for (size_t count : {0, 1, 2}) {
    const FetchUsage u = ScanFetches(words, count);
    EXPECT_FALSE(u.scanned);
    ExpectEmpty(u);
  }
  EXPECT_FALSE(ScanFetches(nullptr, 30).scanned);
}

TEST(FetchScan, AVertexFetchReportsEveryField) {
  Microcode m;
  m.Pair(Exec(1, 2, 0b11)).VertexFetch(4, 5, 0x688, 57, 4, 3, false, true, false).VertexFetch(0, 6, 0xFFF, 6, 9, -5,
                                                                                              false, false, true);
  const FetchUsage u = m.Scan();
  ASSERT_TRUE(u.scanned);
  ASSERT_EQ(u.vertex_fetches.size(), 2u);
  const VertexFetch& a = u.vertex_fetches[0];
  EXPECT_EQ(a.instruction, 1);
  EXPECT_EQ(a.slot, 4);
  EXPECT_EQ(a.stride, 4);
  EXPECT_EQ(a.offset, 3);
  EXPECT_EQ(a.format, 57);
  EXPECT_EQ(a.is_signed, 1);
  EXPECT_EQ(a.integer, 0);
  EXPECT_EQ(a.mini, 0);
  EXPECT_EQ(a.dest_register, 5);
  EXPECT_EQ(a.dest_swizzle, 0x688);
  const VertexFetch& b = u.vertex_fetches[1];
  EXPECT_EQ(b.instruction, 2);
  EXPECT_EQ(b.offset, -5);  // w2 bits 8..30 read as a signed 23-bit number
  EXPECT_EQ(b.integer, 1);
  EXPECT_EQ(b.stride, 9);
  EXPECT_EQ(u.fetch_count, 2u);
  EXPECT_EQ(u.control_flow_count, 2u);
  EXPECT_EQ(u.vertex_mask[0], (1u << 4) | 1u);
}

TEST(FetchScan, AnExecAtAddressZeroLeavesTheBoundAndOneAtTwoEndsTheControlFlowAfterWordFive) {
  // Address 0 does not end the control flow: the second pair is read and its clause fetches.
  Microcode zero;
  zero.Pair(Exec(0, 0, 0)).Pair(Exec(2, 1, 1)).TextureFetch(5);
  FetchUsage u = zero.Scan();
  EXPECT_EQ(u.control_flow_count, 4u);
  EXPECT_EQ(u.texture_mask, 1u << 5);

  // Address 2 bounds the control flow at 24 bytes: words 0 to 5. Read as control flow, words 6 to 8
  // would add a clause fetching texture 9 from instruction 4.
  Microcode two;
  two.Pair(Exec(2, 1, 1)).Pair(Exec(3, 1, 1)).Pair(Exec(4, 1, 1), Exec(4, 1, 1)).TextureFetch(7).TextureFetch(9);
  u = two.Scan();
  EXPECT_EQ(u.control_flow_count, 4u);
  EXPECT_EQ(u.texture_mask, 1u << 7);
  EXPECT_EQ(u.fetch_count, 2u) << "instructions 2 and 3";
}

TEST(FetchScan, MiniFetchesTakeTheSlotOfTheLastFullFetch) {
  Microcode m;
  m.Pair(Exec(1, 1, 1), Exec(2, 2, 0b11)).VertexFetch(7, 1, 0, 6, 1, 0, true).VertexFetch(4, 2, 0, 57, 4, 0)
      .VertexFetch(11, 3, 0, 6, 0, 3, true);
  const FetchUsage u = m.Scan();
  ASSERT_EQ(u.vertex_fetches.size(), 2u) << "the leading mini fetch has no slot and is dropped";
  EXPECT_EQ(u.vertex_fetches[0].instruction, 2);
  EXPECT_EQ(u.vertex_fetches[1].instruction, 3);
  EXPECT_EQ(u.vertex_fetches[1].slot, 4);
  EXPECT_EQ(u.vertex_fetches[1].mini, 1);
  EXPECT_EQ(u.fetch_count, 3u);
  EXPECT_EQ(u.VertexSlotCount(), 1);
}

TEST(FetchScan, TextureFetchCountsSaturateAt255AndOpcode19OnlyMarksItsConstant) {
  // 150 control-flow pairs whose 300 clauses all fetch instruction 150 (texture 3), then instruction 151
  // (opcode 19 on texture 30).
  Microcode m;
  for (int i = 0; i < 149; ++i) m.Pair(Exec(150, 1, 1), Exec(150, 1, 1));
  m.Pair(Exec(150, 2, 0b11), Exec(150, 1, 1));
  m.TextureFetch(3).TextureFetch(30, 19);
  const FetchUsage u = m.Scan();
  EXPECT_EQ(u.texture_fetch_counts[3], 255);
  EXPECT_EQ(u.texture_fetch_counts[30], 0);
  EXPECT_EQ(u.texture_mask, (1u << 3) | (1u << 30));
  EXPECT_EQ(u.fetch_count, 301u);
}

TEST(FetchScan, SlotsUpTo95AreCountedInTheMask) {
  Microcode m;
  m.Pair(Exec(1, 4, 0b1111)).VertexFetch(0, 1, 0, 6, 1, 0).VertexFetch(1, 1, 0, 6, 1, 0).VertexFetch(95, 1, 0, 6, 1, 0)
      .Instruction(31u << 20 | 3u << 25);  // slot 96: reported, but outside the 96-bit mask
  const FetchUsage u = m.Scan();
  EXPECT_EQ(u.VertexSlotCount(), 3);
  EXPECT_EQ(u.vertex_mask[0], 3u);
  EXPECT_EQ(u.vertex_mask[2], 1u << 31);
  ASSERT_EQ(u.vertex_fetches.size(), 4u);
  EXPECT_EQ(u.vertex_fetches[3].slot, 96);
}

TEST(FetchScan, OnlyAluExportsToRegisters32To60WithAMaskCount) {
  constexpr uint32_t kExport = 1u << 15;
  Microcode m;
  m.Pair(Exec(1, 7, 0))
      .Instruction(kExport | 0xFu << 16 | 32)        // vector export to 32
      .Instruction(kExport | 0x1u << 16 | 60)        // vector export to 60
      .Instruction(kExport | 0xFu << 16 | 61)        // 61: not memory
      .Instruction(0xFu << 16 | 40)                  // no export bit
      .Instruction(kExport | 40)                     // no mask
      .Instruction(kExport | 0x2u << 20 | 33u << 8)  // scalar export to 33
      .Instruction(kExport | 0x2u << 20 | 31u << 8); // 31: not memory
  const FetchUsage u = m.Scan();
  EXPECT_EQ(u.memory_exports, 3u);
  EXPECT_EQ(u.fetch_count, 0u);
}

TEST(FetchScan, ClausesPastTheEndAreCutAndOtherOpcodesIgnored) {
  Microcode m;
  // Opcode 7 makes no clause; 13 and 14 do. The clause at 2 runs 7 instructions, of which only two
  // exist.
  m.Pair(Exec(2, 7, 0x7F, 14), Exec(2, 1, 1, 7)).Pair(Exec(2, 1, 1, 13)).VertexFetch(2, 1, 0, 6, 1, 0)
      .TextureFetch(1, 2);
  const FetchUsage u = m.Scan();
  EXPECT_EQ(u.control_flow_count, 4u);
  EXPECT_EQ(u.fetch_count, 3u);  // instruction 2 twice and instruction 3 (opcode 2, ignored) once
  EXPECT_EQ(u.vertex_fetches.size(), 2u);
  EXPECT_EQ(u.texture_mask, 0u);
}

// Any words: the scan reads none past `count` (the sanitizers watch the exact-size buffer) and ends.
TEST(FetchScan, RandomWordsAreScannedWithinTheirBounds) {
  std::mt19937 random(12345);
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint32_t> words(random() % 200);
    for (uint32_t& w : words) w = random();
    // Half of the rounds with small clause addresses, so that clauses reach the instructions.
    if (round % 2 && words.size() > 3) words[0] = (words[0] & ~0xFFFu) | (random() % 70), words[1] |= 1u << 12;
    const FetchUsage u = ScanFetches(words.data(), words.size());
    EXPECT_EQ(u.scanned, words.size() > 2);
    for (const VertexFetch& f : u.vertex_fetches) ASSERT_LT(size_t(f.instruction) * 3 + 2, words.size());
  }
}

}  // namespace
