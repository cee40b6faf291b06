#include "kernel/thread/thread_block.h"

#include <cstring>

#include "kernel/mem/guest_bytes.h"

namespace zq6k::thread {
namespace {

constexpr uint32_t kWindowLow = 0x30000000;
constexpr uint32_t kWindowHigh = 0x3FFFFFFF;
constexpr uint32_t kPageAlignment = 4096;
constexpr uint32_t kReadWrite = 3;

// Whole read-write pages of the 4 KiB heap for one small structure; 0 when none are left.
uint32_t AllocSmall(mem::Memory& memory, uint32_t size) {
  mem::Heap& heap = memory.heap_4k();
  uint32_t address = 0;
  if (!heap.AllocRange(kWindowLow, kWindowHigh, size, kPageAlignment, false, &address)) return 0;
  if (!heap.Commit(address, size, kReadWrite)) {
    heap.Release(address, nullptr);
    return 0;
  }
  return address;
}

void ReleaseSmall(mem::Memory& memory, uint32_t address) {
  if (address) memory.heap_4k().Release(address, nullptr);
}

void FillKThread(uint8_t* base, const Params& p, const Block& b) {
  uint8_t* k = base + b.kthread;
  const uint32_t kt = b.kthread;
  auto u32 = [k](uint32_t offset, uint32_t value) { mem::StoreBE<uint32_t>(k + offset, value); };
  k[0x000] = 6;  // dispatcher type: thread
  u32(0x010, kt + 0x10);
  u32(0x014, kt + 0x10);
  u32(0x040, kt + 0x20);
  u32(0x044, kt + 0x20);
  u32(0x048, kt);
  u32(0x04C, kt + 0x18);
  k[0x054] = 1;
  k[0x056] = 2;
  k[0x057] = 1;
  u32(0x05C, b.stack.high);
  u32(0x060, b.stack.low);
  u32(0x064, b.stack.high - 0xF0);
  u32(0x068, b.tls_slots);
  k[0x072] = p.process_type;
  k[0x073] = p.process_type;
  u32(0x074, kt + 0x74);
  u32(0x078, kt + 0x74);
  u32(0x07C, kt + 0x7C);
  u32(0x080, kt + 0x7C);
  u32(0x084, p.process_record);
  k[0x08B] = 1;
  static constexpr uint8_t kMarker[] = {0xFD, 0xFF, 0xD7, 0xFF};
  std::memcpy(k + 0x09C, kMarker, sizeof kMarker);
  k[0x0BC] = p.creation_flags & 1;  // suspend count
  k[0x0BF] = p.processor;
  u32(0x0C0, b.pcr + 0x100);
  u32(0x0C4, b.pcr + 0x100);
  u32(0x0D0, b.stack.high);
  mem::StoreBE<uint64_t>(k + 0x130, p.creation_time);
  u32(0x144, kt + 0x144);
  u32(0x148, kt + 0x144);
  u32(0x14C, p.thread_id);
  u32(0x150, p.start_address);
  u32(0x154, kt + 0x154);
  u32(0x158, kt + 0x154);
  u32(0x16C, p.creation_flags);
  u32(0x17C, 1);
}

void FillPcr(uint8_t* base, const Params& p, const Block& b) {
  uint8_t* pcr = base + b.pcr;
  mem::StoreBE<uint32_t>(pcr + 0x000, b.tls_block);
  mem::StoreBE<uint64_t>(pcr + 0x030, b.pcr);
  mem::StoreBE<uint32_t>(pcr + 0x070, b.stack.high);
  mem::StoreBE<uint32_t>(pcr + 0x074, b.stack.low);
  mem::StoreBE<uint32_t>(pcr + 0x100, b.kthread);
  pcr[0x10C] = p.processor;
  mem::StoreBE<uint32_t>(pcr + 0x2A8, b.pcr + 0x100);
}

bool Fail(mem::Memory& memory, Block* block, std::string* error, const char* message) {
  if (error) *error = message;
  Destroy(memory, *block);
  *block = Block{};
  return false;
}

}  // namespace

bool Create(mem::Memory& memory, const Params& params, Block* block, std::string* error) {
  *block = Block{};
  if (!memory.AllocStack(params.stack_size, &block->stack)) return Fail(memory, block, error, "no memory for the stack");
  const uint64_t tls_size = uint64_t{params.tls_slot_count} * 4 + params.tls_data_size;
  block->tls_block_size = static_cast<uint32_t>(tls_size);
  block->tls_block = tls_size > UINT32_MAX ? 0 : AllocSmall(memory, block->tls_block_size);
  if (!block->tls_block) return Fail(memory, block, error, "no memory for the TLS block");
  block->tls_slots = block->tls_block + params.tls_data_size;
  block->pcr = AllocSmall(memory, kPcrSize);
  if (!block->pcr) return Fail(memory, block, error, "no memory for the PCR");
  block->kthread = AllocSmall(memory, kKThreadSize);
  if (!block->kthread) return Fail(memory, block, error, "no memory for the KTHREAD");

  uint8_t* base = memory.base();
  std::memset(base + block->tls_block, 0, block->tls_block_size);
  std::memset(base + block->pcr, 0, kPcrSize);
  std::memset(base + block->kthread, 0, kKThreadSize);
  if (params.tls_template && params.tls_data_size) {
    const uint32_t n = params.tls_template_size && params.tls_template_size < params.tls_data_size
                           ? params.tls_template_size
                           : params.tls_data_size;
    std::memcpy(base + block->tls_block, params.tls_template, n);
  }
  FillKThread(base, params, *block);
  FillPcr(base, params, *block);
  return true;
}

void Destroy(mem::Memory& memory, const Block& block) {
  if (block.stack.start) memory.FreeStack(block.stack);
  ReleaseSmall(memory, block.tls_block);
  ReleaseSmall(memory, block.pcr);
  ReleaseSmall(memory, block.kthread);
}

void DestroyStack(mem::Memory& memory, Block* block) {
  if (block->stack.start) memory.FreeStack(block->stack);
  block->stack = mem::Memory::Stack{};
}

}  // namespace zq6k::thread
