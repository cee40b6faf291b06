/*
 * Builds and frees a guest thread's stack, TLS block, PCR and KTHREAD in guest memory. Create
 * allocates them in that order and stops at the first failure, handing whatever it already took to
 * Fail. It then zeroes the records and fills the named fields through FillKThread and FillPcr,
 * which both use one Block: the PCR's current-thread word points at the KTHREAD, and both records
 * point at the PCR's processor block. Destroy frees into the memory's keeping for reuse, while
 * Fail uses the Release calls.
 */
#include "kernel/thread/thread_block.h"

#include <cstring>

#include "kernel/thread/thread_records.h"
#include "os/guest_bytes.h"

namespace zq6k::thread {
namespace {

// Writes only the named fields; every other byte stays as Create's memset left it. The kernel
// stack starts 0xF0 bytes below the top of the stack body. Bit 0 of the creation flags becomes the
// suspend count, so a thread created suspended starts at 1.
void FillKThread(uint8_t* base, const Params& p, const Block& b) {
  using K = KThread;
  uint8_t* k = base + b.kthread;
  const uint32_t kt = b.kthread;
  const uint32_t prcb = b.pcr + Pcr::kPrcbOffset;
  K::Type::Store(k, K::kDispatcherTypeThread);
  K::WaitList::Point(k, kt + K::WaitList::kOffset);
  K::List40::Point(k, kt + 0x20);
  K::Self48::Store(k, kt);
  K::Link4C::Store(k, kt + 0x18);
  K::Flag54::Store(k, 1);
  K::Flag56::Store(k, 2);
  K::Flag57::Store(k, 1);
  K::StackBase::Store(k, b.stack.high);
  K::StackLimit::Store(k, b.stack.low);
  K::KernelStack::Store(k, b.stack.high - 0xF0);
  K::TlsSlots::Store(k, b.tls_slots);
  K::ProcessTypeCopy::Store(k, p.process_type);
  K::ProcessType::Store(k, p.process_type);
  K::List74::Point(k, kt + K::List74::kOffset);
  K::List7C::Point(k, kt + K::List7C::kOffset);
  K::ProcessRecord::Store(k, p.process_record);
  K::Flag8B::Store(k, 1);
  std::memcpy(k + K::kStackMarkerOffset, K::kStackMarker, sizeof K::kStackMarker);
  K::SuspendCount::Store(k, p.creation_flags & 1);
  K::Processor::Store(k, p.processor);
  K::Prcb::Store(k, prcb);
  K::IdealPrcb::Store(k, prcb);
  K::InitialStack::Store(k, b.stack.high);
  K::CreateTime::Store(k, p.creation_time);
  K::List144::Point(k, kt + K::List144::kOffset);
  K::ThreadId::Store(k, p.thread_id);
  K::StartAddress::Store(k, p.start_address);
  K::List154::Point(k, kt + K::List154::kOffset);
  K::CreateOptions::Store(k, p.creation_flags);
  K::Flag17C::Store(k, 1);
}

// Prcb is the PCR's address plus 0x100, the same value FillKThread stores in the KTHREAD's Prcb
// fields. CurrentThread is the word the sync code reads at PCR + 0x100.
void FillPcr(uint8_t* base, const Params& p, const Block& b) {
  uint8_t* pcr = base + b.pcr;
  Pcr::TlsBlock::Store(pcr, b.tls_block);
  Pcr::Self::Store(pcr, b.pcr);
  Pcr::StackHigh::Store(pcr, b.stack.high);
  Pcr::StackLow::Store(pcr, b.stack.low);
  Pcr::CurrentThread::Store(pcr, b.kthread);
  Pcr::Processor::Store(pcr, p.processor);
  Pcr::Prcb::Store(pcr, b.pcr + Pcr::kPrcbOffset);
}

// Gives back at once whatever a failed creation took, so that nothing of it stays allocated.
bool Fail(mem::Memory& memory, Block* block, std::string* error, const char* message) {
  if (error) *error = message;
  if (block->stack.start) memory.ReleaseStack(block->stack);
  // A zero address means that piece was never allocated. A failure at the PCR therefore releases
  // only the stack and the TLS block.
  for (const uint32_t record : {block->tls_block, block->pcr, block->kthread}) {
    if (record) memory.ReleaseThreadRecord(record);
  }
  *block = Block{};
  return false;
}

}  // namespace

bool Create(mem::Memory& memory, const Params& params, Block* block, std::string* error) {
  *block = Block{};
  if (!memory.AllocStack(params.stack_size, &block->stack)) return Fail(memory, block, error, "no memory for the stack");
  // Computed in 64 bits: 64 slots and 0x100 data bytes give 0x200. A sum past UINT32_MAX sets
  // tls_block to 0 below, so creation fails instead of wrapping.
  const uint64_t tls_size = uint64_t{params.tls_slot_count} * 4 + params.tls_data_size;
  block->tls_block_size = static_cast<uint32_t>(tls_size);
  block->tls_block = tls_size > UINT32_MAX ? 0 : memory.AllocThreadRecord(block->tls_block_size);
  if (!block->tls_block) return Fail(memory, block, error, "no memory for the TLS block");
  // The slot array follows the static data: with 0x100 data bytes, slot 0 is at tls_block + 0x100.
  block->tls_slots = block->tls_block + params.tls_data_size;
  block->pcr = memory.AllocThreadRecord(kPcrSize);
  if (!block->pcr) return Fail(memory, block, error, "no memory for the PCR");
  block->kthread = memory.AllocThreadRecord(kKThreadSize);
  if (!block->kthread) return Fail(memory, block, error, "no memory for the KTHREAD");

  // New or kept for reuse, the records start out zero.
  uint8_t* base = memory.base();
  std::memset(base + block->tls_block, 0, block->tls_block_size);
  std::memset(base + block->pcr, 0, kPcrSize);
  std::memset(base + block->kthread, 0, kKThreadSize);
  // The template size is used only when it is nonzero and smaller than the data. A 0x40-byte
  // template for 0x100 bytes of data leaves the last 0xC0 bytes zero, and a size of 0 copies the
  // whole data size.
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
  // In the reverse of Create's order: the last kept is taken first, so the next thread's records land
  // where this thread's were.
  if (block.kthread) memory.FreeThreadRecord(block.kthread, kKThreadSize);
  if (block.pcr) memory.FreeThreadRecord(block.pcr, kPcrSize);
  if (block.tls_block) memory.FreeThreadRecord(block.tls_block, block.tls_block_size);
}

void DestroyStack(mem::Memory& memory, Block* block) {
  if (block->stack.start) memory.FreeStack(block->stack);
  block->stack = mem::Memory::Stack{};
}

}  // namespace zq6k::thread
