// The per-thread guest structures: every field of the PCR and KTHREAD, byte for byte, big-endian,
// with all other bytes zero; the TLS block; and the clean-up of partial failures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/mem/arena.h"
#include "kernel/mem/memory.h"
#include "kernel/thread/thread_block.h"

namespace {

using zq6k::mem::Arena;
using zq6k::mem::Memory;
namespace thread = zq6k::thread;

// One field of a golden image: its offset from the start of the record, its width in bytes, and
// the value written there big-endian.
struct Field {
  uint32_t offset;
  int width;  // bytes
  uint64_t value;
};

// An image of the structure: the listed fields big-endian, every other byte zero.
std::vector<uint8_t> Image(uint32_t size, const std::vector<Field>& fields) {
  std::vector<uint8_t> image(size, 0);
  for (const Field& f : fields) {
    // Byte i takes the value's byte (width-1-i) counted from the low end, so the most significant
    // byte comes first. For example, width 4 and value 0x01020304 at offset 8 give bytes 8..11 =
    // 01 02 03 04. Value bits above the width are dropped, and offset plus width must stay within
    // size.
    for (int i = 0; i < f.width; ++i) image[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * (f.width - 1 - i)));
  }
  return image;
}

class ThreadBlock : public testing::Test {
 protected:
  // Each test gets a fresh arena, so every test starts with empty heaps. A failed arena creation
  // stops the test and prints its error.
  void SetUp() override {
    std::string error;
    arena_ = Arena::Create(&error);
    ASSERT_TRUE(arena_) << error;
    memory_ = Memory::Over(arena_.get());
  }
  // Guest addresses index straight into this host pointer, as in base()[k + i] below.
  uint8_t* base() const { return arena_->base(); }

  // These values show up verbatim in the golden layout. For example, thread_id is at
  // KTHREAD+0x14C, start_address at +0x150, creation_flags at +0x16C, process_record at +0x84,
  // creation_time at +0x130, and processor 3 at KTHREAD+0x0BF and PCR+0x10C.
  static thread::Params SampleParams() {
    thread::Params p;
    p.stack_size = 0x20000;
    p.tls_slot_count = 64;
    p.tls_data_size = 0x30;
    p.thread_id = 0x1234;
    p.start_address = 0x823B51E0;
    p.creation_flags = 0x01000081;
    p.processor = 3;
    p.process_record = 0x40123450;
    p.process_type = 2;
    p.creation_time = 0x01DB1DED53E81234ull;
    return p;
  }

  std::unique_ptr<Arena> arena_;
  std::unique_ptr<Memory> memory_;
};

// Every byte of both records is compared, so any byte missing from the lists below must read zero.
TEST_F(ThreadBlock, PcrAndKThreadMatchTheGoldenLayout) {
  const thread::Params p = SampleParams();
  thread::Block b;
  std::string error;
  ASSERT_TRUE(thread::Create(*memory_, p, &b, &error)) << error;
  const uint32_t k = b.kthread, pcr = b.pcr;
  const uint32_t high = b.stack.high, low = b.stack.low;
  // A value of k plus the field's own offset, written in two neighbouring words, puts that field's
  // own guest address in both words. The entry at 0x064 lies 0xF0 below the stack top.
  const std::vector<Field> kthread_fields = {
      {0x000, 1, 6},          {0x010, 4, k + 0x10},        {0x014, 4, k + 0x10},   {0x040, 4, k + 0x20},
      {0x044, 4, k + 0x20},   {0x048, 4, k},               {0x04C, 4, k + 0x18},   {0x054, 1, 1},
      {0x056, 1, 2},          {0x057, 1, 1},               {0x05C, 4, high},       {0x060, 4, low},
      {0x064, 4, high - 0xF0}, {0x068, 4, b.tls_slots},    {0x070, 1, 0},          {0x072, 1, 2},
      {0x073, 1, 2},          {0x074, 4, k + 0x74},        {0x078, 4, k + 0x74},   {0x07C, 4, k + 0x7C},
      {0x080, 4, k + 0x7C},   {0x084, 4, 0x40123450},      {0x08B, 1, 1},          {0x09C, 4, 0xFDFFD7FF},
      {0x0B0, 4, 0},          {0x0BC, 1, 1},               {0x0BE, 1, 0},          {0x0BF, 1, 3},
      {0x0C0, 4, pcr + 0x100}, {0x0C4, 4, pcr + 0x100},    {0x0D0, 4, high},       {0x130, 8, 0x01DB1DED53E81234ull},
      {0x140, 4, 0},          {0x144, 4, k + 0x144},       {0x148, 4, k + 0x144},  {0x14C, 4, 0x1234},
      {0x150, 4, 0x823B51E0}, {0x154, 4, k + 0x154},       {0x158, 4, k + 0x154},  {0x160, 4, 0},
      {0x16C, 4, 0x01000081}, {0x17C, 4, 1},
  };
  // PCR+0x030 holds the PCR's own address in 8 bytes, and PCR+0x100 holds the KTHREAD. PCR+0x2A8,
  // KTHREAD+0x0C0 and KTHREAD+0x0C4 all point at PCR+0x100.
  const std::vector<Field> pcr_fields = {
      {0x000, 4, b.tls_block}, {0x018, 1, 0},    {0x030, 8, pcr},          {0x038, 8, 0},
      {0x070, 4, high},        {0x074, 4, low},  {0x100, 4, k},            {0x10C, 1, 3},
      {0x150, 4, 0},           {0x2A8, 4, pcr + 0x100},
  };
  const auto kthread_image = Image(thread::kKThreadSize, kthread_fields);
  const auto pcr_image = Image(thread::kPcrSize, pcr_fields);
  // ASSERT stops at the first differing byte and names its offset in hex.
  for (uint32_t i = 0; i < thread::kKThreadSize; ++i) {
    ASSERT_EQ(base()[k + i], kthread_image[i]) << "KTHREAD+0x" << std::hex << i;
  }
  for (uint32_t i = 0; i < thread::kPcrSize; ++i) {
    ASSERT_EQ(base()[pcr + i], pcr_image[i]) << "PCR+0x" << std::hex << i;
  }
  // Pieces and where they live.
  EXPECT_EQ(b.stack.high - b.stack.low, 0x20000u);
  // The block is the data area followed by 4-byte slots: 64 * 4 + 0x30 = 0x130 bytes, with the
  // slots starting at tls_block + 0x30.
  EXPECT_EQ(b.tls_block_size, 64u * 4 + 0x30);
  EXPECT_EQ(b.tls_slots, b.tls_block + 0x30);
  // All three records lie in the 0x30000000..0x3FFFFFFF window on 4 KiB page boundaries.
  for (uint32_t a : {b.tls_block, b.pcr, b.kthread}) {
    EXPECT_GE(a, 0x30000000u);
    EXPECT_LE(a, 0x3FFFFFFFu);
    EXPECT_EQ(a % 4096, 0u);
  }
  EXPECT_NE(b.tls_block, b.pcr);
  EXPECT_NE(b.pcr, b.kthread);
}

// The byte at KTHREAD+0xBC follows bit 0 of the flags alone: 0x80 gives 0 and 0x81 gives 1.
TEST_F(ThreadBlock, SuspendCountFollowsCreationFlagBitZero) {
  for (uint32_t flags : {0x0u, 0x1u, 0x80u, 0x81u}) {
    thread::Params p = SampleParams();
    p.creation_flags = flags;
    thread::Block b;
    ASSERT_TRUE(thread::Create(*memory_, p, &b, nullptr));
    EXPECT_EQ(base()[b.kthread + 0xBC], flags & 1) << flags;
    // Each pass is released, so the next Create starts from the same free heap.
    thread::Destroy(*memory_, b);
  }
}

TEST_F(ThreadBlock, TlsBlockLayoutAndTemplateCopy) {
  const uint8_t tmpl[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // copied is how many leading bytes must match the template; every byte after them, the slots
  // included.
  struct Case {
    const char* name;
    uint32_t slots, data, template_size;
    bool with_template;
    uint32_t copied;
  } cases[] = {
      {"slots only", 1024, 0, 0, true, 0},
      {"template size 0 copies the data size", 4, 16, 0, true, 16},
      {"short template leaves zeros", 4, 16, 8, true, 8},
      {"template as long as the data", 4, 16, 16, true, 16},
      {"no template", 4, 16, 8, false, 0},
  };
  for (const Case& c : cases) {
    // Leftovers of an earlier thread in the same page must not show through.
    std::memset(base() + 0x30000000, 0xEE, 0x2000);
    thread::Params p = SampleParams();
    p.tls_slot_count = c.slots;
    p.tls_data_size = c.data;
    p.tls_template = c.with_template ? tmpl : nullptr;
    p.tls_template_size = c.template_size;
    thread::Block b;
    ASSERT_TRUE(thread::Create(*memory_, p, &b, nullptr)) << c.name;
    EXPECT_EQ(b.tls_block_size, c.slots * 4 + c.data) << c.name;
    EXPECT_EQ(b.tls_slots, b.tls_block + c.data) << c.name;
    const uint8_t* tls = base() + b.tls_block;
    for (uint32_t i = 0; i < b.tls_block_size; ++i) {
      // With 4 slots, 16 data bytes and an 8-byte template, bytes 0..7 come from the template and
      // bytes 8..31 are zero.
      const uint8_t expected = i < c.copied ? tmpl[i] : 0;
      ASSERT_EQ(tls[i], expected) << c.name << " byte " << i;
    }
    thread::Destroy(*memory_, b);
  }
}

// The allocation order this test relies on is stack, TLS block, PCR, KTHREAD, and each failure
// names the piece that did not fit.
TEST_F(ThreadBlock, FailureReleasesEveryPieceAndSaysWhich) {
  // Only two pages are left in the window: TLS block and PCR fit, the KTHREAD does not.
  ASSERT_TRUE(memory_->heap_4k().AllocFixed(0x30000000, 0x10000000 - 0x2000, 0, false));
  // A nonzero pcr shows that a failed Create clears the block.
  thread::Block b;
  b.pcr = 0x1234;
  std::string error;
  EXPECT_FALSE(thread::Create(*memory_, SampleParams(), &b, &error));
  EXPECT_EQ(error, "no memory for the KTHREAD");
  EXPECT_EQ(b.pcr, 0u);
  EXPECT_EQ(b.stack.start, 0u);
  // Only the reservation block remains, so the TLS block and PCR were freed, and the empty 64 KiB
  // heap means the stack was freed too.
  EXPECT_EQ(memory_->heap_4k().blocks(), 1u);
  EXPECT_EQ(memory_->heap_64k().blocks(), 0u);

  // One page is left: the TLS block takes it and the PCR fails.
  ASSERT_TRUE(memory_->heap_4k().AllocFixed(0x3FFFE000, 0x1000, 0, false));
  EXPECT_FALSE(thread::Create(*memory_, SampleParams(), &b, &error));
  EXPECT_EQ(error, "no memory for the PCR");
  ASSERT_TRUE(memory_->heap_4k().AllocFixed(0x3FFFF000, 0x1000, 0, false));
  EXPECT_FALSE(thread::Create(*memory_, SampleParams(), &b, &error));
  EXPECT_EQ(error, "no memory for the TLS block");
  // Three blocks are only the three fixed reservations. The stack succeeded in each call and was
  // given back.
  EXPECT_EQ(memory_->heap_4k().blocks(), 3u);

  // The stack window itself is full.
  ASSERT_TRUE(memory_->heap_64k().AllocFixed(0x70000000, 0x0F000000, 0, false));
  EXPECT_FALSE(thread::Create(*memory_, SampleParams(), &b, &error));
  EXPECT_EQ(error, "no memory for the stack");
  EXPECT_EQ(memory_->heap_64k().blocks(), 1u);
}

TEST_F(ThreadBlock, DestroyStackThenDestroyFreesTheStackOnce) {
  thread::Block b;
  ASSERT_TRUE(thread::Create(*memory_, SampleParams(), &b, nullptr));
  const uint32_t kthread = b.kthread;
  const uint32_t stack = b.stack.start;
  // DestroyStack frees only the stack and zeroes stack.start, which Destroy later checks.
  thread::DestroyStack(*memory_, &b);
  EXPECT_EQ(b.stack.start, 0u);
  // The KTHREAD is still readable after its stack went.
  EXPECT_EQ(base()[kthread], 6);
  // Another thread's stack now takes the freed place; Destroy must not free it.
  thread::Block other;
  ASSERT_TRUE(thread::Create(*memory_, SampleParams(), &other, nullptr));
  EXPECT_EQ(other.stack.start, stack);
  // With b's stack.start at zero, this frees b's records but not the stack that other now holds.
  thread::Destroy(*memory_, b);
  // Freed twice, the stack would now be handed out again while the other thread has it.
  thread::Block third, fourth;
  ASSERT_TRUE(thread::Create(*memory_, SampleParams(), &third, nullptr));
  ASSERT_TRUE(thread::Create(*memory_, SampleParams(), &fourth, nullptr));
  EXPECT_NE(third.stack.start, other.stack.start);
  EXPECT_NE(fourth.stack.start, other.stack.start);
  EXPECT_NE(third.stack.start, fourth.stack.start);
  // Three live stacks prove no stack was handed out twice.
  EXPECT_EQ(memory_->heap_64k().blocks(), 3u);
  for (const thread::Block* x : {&other, &third, &fourth}) thread::Destroy(*memory_, *x);
}

// A thread's pieces are kept for the next thread and come back in the same places, reading exactly as
// they did new: records zero but for their fields, the stack body filled, whatever the last thread wrote.
TEST_F(ThreadBlock, AReusedBlockReadsAsANewOne) {
  thread::Params p = SampleParams();
  const uint8_t tmpl[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  p.tls_template = tmpl;
  p.tls_template_size = sizeof tmpl;
  thread::Block first;
  ASSERT_TRUE(thread::Create(*memory_, p, &first, nullptr));
  struct Piece {
    uint32_t address, size;
  };
  const Piece pieces[] = {{first.tls_block, first.tls_block_size},
                          {first.pcr, thread::kPcrSize},
                          {first.kthread, thread::kKThreadSize},
                          {first.stack.low, first.stack.high - first.stack.low}};
  std::vector<std::vector<uint8_t>> fresh;
  for (const Piece& piece : pieces) {
    fresh.emplace_back(base() + piece.address, base() + piece.address + piece.size);
    // Every byte of its pages, as a thread may leave it.
    std::memset(base() + piece.address / 0x1000 * 0x1000, 0x5A, (piece.size + 0xFFF) / 0x1000 * 0x1000);
  }
  thread::DestroyStack(*memory_, &first);
  thread::Destroy(*memory_, first);

  thread::Block again;
  ASSERT_TRUE(thread::Create(*memory_, p, &again, nullptr));
  EXPECT_EQ(again.tls_block, first.tls_block);
  EXPECT_EQ(again.pcr, first.pcr);
  EXPECT_EQ(again.kthread, first.kthread);
  // The stack allocation begins 0x10000 below the usable low end.
  EXPECT_EQ(again.stack.start, pieces[3].address - 0x10000);
  // The counts stay the same, so the old pieces were reused rather than new ones added.
  EXPECT_EQ(memory_->heap_4k().blocks(), 3u);
  EXPECT_EQ(memory_->heap_64k().blocks(), 1u);
  for (size_t i = 0; i < std::size(pieces); ++i) {
    const uint8_t* now = base() + pieces[i].address;
    // Each piece must match the snapshot taken right after the first Create, despite the 0x5A
    // fill.
    for (uint32_t j = 0; j < pieces[i].size; ++j) ASSERT_EQ(now[j], fresh[i][j]) << "piece " << i << " byte " << j;
  }
  thread::Destroy(*memory_, again);
}

}  // namespace
