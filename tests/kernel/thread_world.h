// A guest world for the native thread hooks without the SDK runtime: the process-wide native memory,
// a process record with a TLS bitmap, a creator thread laid out as the runtime's main thread is (PCR,
// KTHREAD, TLS, stack), and a function table in which tests put host functions at guest addresses, as
// the game's image does. Made once per process (the memory is process-wide and native threads may still
// run when a test ends), on the process's one native memory.
#pragma once

#include <rex/ppc.h>
#include <rex/ppc_image.h>
#include <rex/runtime/function_table.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mem/memory.h"
#include "kernel/thread/thread_block.h"
#include "os/guest_bytes.h"
#include "process_memory.h"

namespace thread_test {

inline constexpr uint32_t kTlsSlots = 1024;  // the registry's default without an executable header

class World {
 public:
  static World& Get() {
    static World* const world = new World;
    return *world;
  }

  uint8_t* base() const { return memory_->base(); }
  zq6k::mem::Memory& memory() const { return *memory_; }
  uint32_t process() const { return process_; }

  // A context of the creator thread: r13 its PCR, r1 its stack.
  PPCContext Creator() const {
    PPCContext ctx{};
    ctx.r13.u64 = creator_.pcr;
    ctx.r1.u64 = creator_.stack.high - 0x100;
    return ctx;
  }
  const zq6k::thread::Block& creator() const { return creator_; }
  // Guest scratch words below the creator's stack.
  uint32_t Words() const { return creator_.stack.high - 0x2000; }

  uint32_t Load32(uint32_t address) const { return zq6k::mem::LoadBE<uint32_t>(base() + address); }
  void Store32(uint32_t address, uint32_t value) const { zq6k::mem::StoreBE<uint32_t>(base() + address, value); }

  // Marks the first `free` slots of the process record's TLS bitmap free, the rest taken.
  void ResetTlsBitmap(uint32_t free) const {
    for (uint32_t w = 0; w < 8; ++w) {
      uint32_t bits = 0;
      for (uint32_t b = 0; b < 32; ++b) {
        if (w * 32 + b < free) bits |= 0x80000000u >> b;
      }
      Store32(process_ + 0x30 + 4 * w, bits);
    }
  }

  // Puts a host function at a guest address of the image's function table.
  void Define(uint32_t address, PPCFunc* function) {
    std::lock_guard lock(mutex_);
    functions_.push_back({address, function});
    std::sort(functions_.begin(), functions_.end(), [](const auto& a, const auto& b) { return a.guest < b.guest; });
    image_.functions = functions_.data();
    image_.function_count = functions_.size();
    rex::runtime::SetFunctionTable(&image_);
  }

 private:
  World() {
    memory_ = kernel_test::ProcessMemory();
    if (!memory_) return;
    zq6k::mem::Heap& heap = memory_->heap_4k();
    heap.AllocRange(0x20000000, 0x2FFFFFFF, 4096, 4096, false, &process_);
    heap.Commit(process_, 4096, 3);
    ResetTlsBitmap(256);
    zq6k::thread::Params p;
    p.stack_size = 0x40000;
    p.tls_slot_count = kTlsSlots;
    p.thread_id = 1;
    p.start_address = 0x823B51E0;
    p.process_record = process_;
    p.process_type = 1;
    std::string error;
    zq6k::thread::Create(*memory_, p, &creator_, &error);
    functions_.reserve(64);
  }

  zq6k::mem::Memory* memory_ = nullptr;
  uint32_t process_ = 0;
  zq6k::thread::Block creator_;
  std::mutex mutex_;
  std::vector<rex::PPCFuncMapping> functions_;
  rex::PPCImageInfo image_{};
};

// Waits (sleeping briefly) until pred holds; false after ten seconds.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace thread_test
