// A guest thread's per-thread structures in guest memory: stack, PCR, KTHREAD and TLS block, laid
// out as the game's code reads them (big-endian; the records' fields are in thread_records.h).
#pragma once

#include <cstdint>
#include <string>

#include "kernel/mem/memory.h"
#include "kernel/thread/thread_records.h"

namespace zq6k::thread {

inline constexpr uint32_t kPcrSize = Pcr::kSize;
inline constexpr uint32_t kKThreadSize = KThread::kSize;

struct Params {
  uint32_t stack_size = 0;
  uint32_t tls_slot_count = 0;
  uint32_t tls_data_size = 0;          // bytes of static thread-local data
  const uint8_t* tls_template = nullptr;  // initial static data, may be null
  uint32_t tls_template_size = 0;
  uint32_t thread_id = 0;
  uint32_t start_address = 0;
  uint32_t creation_flags = 0;          // bit 0: created suspended
  uint8_t processor = 0;
  uint32_t process_record = 0;          // guest address, the creator's
  uint8_t process_type = 0;
  uint64_t creation_time = 0;           // 100 ns units since 1 January 1601
};

// Guest addresses of the pieces; 0 means not allocated.
struct Block {
  mem::Memory::Stack stack;
  uint32_t pcr = 0;
  uint32_t kthread = 0;
  uint32_t tls_block = 0;
  uint32_t tls_slots = 0;       // tls_block + TLS data size
  uint32_t tls_block_size = 0;  // slots * 4 + TLS data size
};

// Builds the four pieces; on failure nothing stays allocated, *block is zero and *error (may be null)
// says which piece found no memory.
bool Create(mem::Memory& memory, const Params& params, Block* block, std::string* error);
// Frees the stack (when still there), then the KTHREAD, PCR and TLS block, into the memory's keeping for
// the next thread (mem::Memory::FreeStack, FreeThreadRecord); *block is left as it was.
void Destroy(mem::Memory& memory, const Block& block);
// Frees only the stack and forgets it, so that the PCR and KTHREAD stay readable.
void DestroyStack(mem::Memory& memory, Block* block);

}  // namespace zq6k::thread
