// The command processor: executes the game's GPU command stream (PM4 packets in a ring in guest
// physical memory) in place of the console's, keeps the GPU register file, writes the read pointer back,
// answers the GPU register window and hands everything that draws to a Sink.
//
// Threads: Run and every packet run on one thread (the GPU thread); the sink and the interrupt callback
// are called only from there. MmioRead, MmioWrite, UpdateWritePointer, InitializeRingBuffer,
// EnableReadPointerWriteBack and RequestStop may come from any thread. The statistics are atomics that
// any thread may read at any time.
//
// Bad input: every packet field comes from the game. A packet that is truncated, malformed, or names a
// guest range that does not lie inside the 512 MiB of physical memory fails: nothing outside the physical
// view is touched, a bad packet is counted, and the next batch starts behind the packet's header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "gpu/pm4.h"
#include "gpu/pm4_reader.h"

namespace zq6gpu {

// The processor's view of guest memory. Every GPU address is physical (masked to 29 bits) and an
// offset into `physical`, which must span zq6k::mem::kPhysicalMemorySize bytes.
struct GuestMemory {
  uint8_t* virtual_base = nullptr;  // host address of guest virtual address 0
  uint8_t* physical = nullptr;      // host address of guest physical address 0
};

struct Callbacks {
  // A command-stream interrupt: source 1, cpu 0 .. 5. May be empty.
  std::function<void(uint32_t source, uint32_t cpu)> interrupt;
};

// One draw, as the stream described it.
struct DrawParams {
  uint32_t initiator = 0;             // the draw-initiator word as sent
  uint32_t primitive_type = 0;        // initiator & 0x3F
  uint32_t index_count = 0;           // initiator >> 16
  uint32_t source_select = 0;         // 0 index buffer, 2 auto-generated indices
  bool indices32 = false;             // initiator bit 11
  uint32_t index_buffer_address = 0;  // as sent (not masked to 29 bits), aligned down to the index size; source 0
  uint32_t index_buffer_bytes = 0;    // source 0
  uint32_t endian = 0;                // endian mode of the indices; source 0
  uint32_t viz_query_id = 0;          // DRAW_INDX's first payload word; 0 for DRAW_INDX_2
};

// What the processor feeds: the renderer or a null sink. Called only on the GPU thread. `registers`
// points to the whole register file (pm4::kRegisterCount words, host byte order); guest threads may
// store to it through the register window at any time, so a sink that must see a stable value reads a
// word once.
class Sink {
 public:
  virtual ~Sink() = default;
  // Microcode at guest physical `address`; type 0 vertex, 1 pixel.
  virtual void OnShaderLoad(uint32_t type, uint32_t address, uint32_t dwords) {}
  // Microcode inside the stream, in host byte order, valid only during the call.
  virtual void OnShaderLoadImmediate(uint32_t type, const uint32_t* words, uint32_t count) {}
  virtual void OnDraw(const uint32_t* registers, const DrawParams& params) = 0;
  // The frame is complete: present the image at physical `front`.
  virtual void OnSwap(const uint32_t* registers, uint32_t front, uint32_t width, uint32_t height) {}
  // The ring has run empty.
  virtual void OnIdle() {}
};

class CommandProcessor {
 public:
  using Reader = pm4::Reader;

  // Counters of the GPU report. Each has one writer, the GPU thread; readers load them relaxed.
  struct Stats {
    std::atomic<uint64_t> packets_type0{0};
    std::atomic<uint64_t> packets_type3{0};
    std::atomic<uint64_t> by_opcode[128]{};
    std::atomic<uint64_t> draws{0};
    std::atomic<uint64_t> swaps{0};
    std::atomic<uint64_t> interrupts{0};
    std::atomic<uint64_t> indirect_buffers{0};
    std::atomic<uint64_t> wait_reg_mem{0};
    std::atomic<uint64_t> wait_reg_mem_blocked{0};
    std::atomic<uint64_t> wait_reg_mem_ns{0};
    std::atomic<uint64_t> fences{0};
    std::atomic<uint64_t> shader_loads{0};
    std::atomic<uint64_t> unknown_opcodes{0};
    std::atomic<uint64_t> bad_packets{0};
    std::atomic<uint64_t> ring_dwords{0};
    std::atomic<uint64_t> idle_waits{0};
    std::atomic<uint64_t> busy_ns{0};
    std::atomic<uint64_t> batches{0};
    std::atomic<uint64_t> available_sum{0};
    std::atomic<uint64_t> largest_batch{0};
  };

  static constexpr uint32_t kWritePointerUnpublished = 0xBAADF00D;
  static constexpr uint32_t kMaxIndirectDepth = 8;
  static constexpr uint32_t kDefaultWriteBackInterval = 16;

  CommandProcessor(const GuestMemory& memory, Sink* sink, Callbacks callbacks);
  ~CommandProcessor();
  CommandProcessor(const CommandProcessor&) = delete;
  CommandProcessor& operator=(const CommandProcessor&) = delete;

  // Ring at physical `address` of 1 << (log2_size_8 + 3) bytes; the read pointer restarts at 0. A ring that
  // does not fit in physical memory (or a size beyond 32 bits) is refused: the ring stays as it was.
  void InitializeRingBuffer(uint32_t address, uint32_t log2_size_8);
  // Read-pointer copy at physical `address`, written every (1 << log2_block) / 4 dwords (16 when that is
  // 0 or the exponent is 32 or more) and at every batch end. An address whose word leaves physical
  // memory is refused.
  void EnableReadPointerWriteBack(uint32_t address, uint32_t log2_block);
  void UpdateWritePointer(uint32_t dwords);
  void RequestStop();

  // The GPU register window, 0x7FC80000 .. 0x7FC8FFFF: false for any other address.
  bool MmioRead(uint32_t address, uint32_t* value);
  bool MmioWrite(uint32_t address, uint32_t value);

  uint32_t ReadRegisterValue(uint32_t index) const;
  // Under the write rules: indices above the file are dropped, scratch registers are also stored to
  // guest memory when their bit of the scratch mask is set, and 0xA31 keeps bit 31 set.
  void WriteRegister(uint32_t index, uint32_t value);
  void WriteRegistersFromMemory(uint32_t start, const uint8_t* big_endian_words, uint32_t count);
  void MakeCoherent();
  static bool Compare(uint32_t function, uint32_t value, uint32_t mask, uint32_t reference);
  void RaiseInterrupt(uint32_t source, uint32_t cpu);

  // The GPU thread's body: executes the ring until RequestStop.
  void Run();
  // One batch on the calling thread: executes what lies between the read and the write pointer and
  // returns the dwords it covered (0 when idle). Run calls it; tests and benchmarks may call it in place
  // of Run, never beside it.
  uint32_t ExecuteBatch();
  // Executes the next packet of `reader`; false when it failed.
  bool ExecutePacket(Reader& reader);

  void SetDisplaySize(uint32_t width, uint32_t height);
  const Stats& stats() const { return stats_; }
  const uint32_t* registers() const { return registers_.data(); }
  uint32_t read_pointer() const { return read_pointer_.load(std::memory_order_acquire); }
  uint32_t write_pointer() const { return write_pointer_.load(std::memory_order_acquire); }
  uint64_t bin_mask() const { return bin_mask_; }
  uint64_t bin_select() const { return bin_select_; }
  uint32_t frame_counter() const { return frame_counter_; }
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  struct Ring {
    uint32_t base;
    uint32_t size;  // bytes; 0 = none
  };
  static uint64_t PackRing(Ring r) { return (uint64_t{r.size} << 32) | r.base; }
  static Ring UnpackRing(uint64_t v) { return Ring{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

  bool stopping() const { return stop_.load(std::memory_order_relaxed); }
  static bool Idle(Ring ring, uint32_t write_pointer, uint32_t read_pointer);
  uint32_t ExecuteBatch(Ring ring, uint32_t write_pointer);
  // Publishes the read pointer (and writes it back) only while the ring of `generation` is still the one
  // set up; the check and the stores hold publish_mutex_, as a new ring's set-up does.
  void PublishReadPointer(uint32_t generation, uint32_t dwords);
  void WriteBackReadPointer(uint32_t dwords);

  bool ExecutePacketType0(const pm4::Packet& packet);
  bool ExecutePacketType1(const pm4::Packet& packet);
  bool ExecutePacketType3(pm4::Packet& packet);
  bool ExecuteOpcode(uint32_t opcode, Reader& payload);
  bool ExecuteDraw(Reader& payload, bool with_viz_id);
  bool ExecuteSwap(Reader& payload);
  bool ExecuteWaitRegMem(Reader& payload);
  bool ExecuteCondWrite(Reader& payload);
  bool ExecuteSetConstant(Reader& payload);
  bool ExecuteLoadAluConstant(Reader& payload);
  bool ExecuteImLoad(Reader& payload);
  bool ExecuteImLoadImmediate(Reader& payload);
  bool ExecuteIndirectBuffer(Reader& payload);
  bool ExecuteRegRmw(Reader& payload);
  void ExecuteSampleCounts();

  // Guest physical memory, checked: a range outside the physical view marks the current packet failed
  // and touches nothing.
  uint8_t* Physical(uint32_t address, uint32_t bytes);
  bool ReadMemory(uint32_t address_word, uint32_t* value);
  void WriteMemory(uint32_t address_word, uint32_t value);
  void StoreRegister(uint32_t index, uint32_t value) {
    std::atomic_ref<uint32_t>(registers_[index]).store(value, std::memory_order_relaxed);
  }
  uint32_t LoadRegister(uint32_t index) const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(registers_[index])).load(std::memory_order_relaxed);
  }

  GuestMemory memory_;
  Sink* sink_;
  Callbacks callbacks_;
  std::vector<uint32_t> registers_;

  std::atomic<uint64_t> ring_{0};  // Ring, packed, so that base and size change together
  std::atomic<uint32_t> read_pointer_{0};
  // Counts ring set-ups (a ring set up again at the same place is another ring); written, with ring_ and
  // the read pointer's reset, under publish_mutex_.
  std::mutex publish_mutex_;
  uint32_t ring_generation_ = 0;
  std::atomic<uint32_t> write_pointer_{kWritePointerUnpublished};
  std::atomic<uint32_t> write_back_address_{0};
  std::atomic<uint32_t> write_back_interval_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};

  uint64_t bin_mask_ = 0;
  uint64_t bin_select_ = 0;
  uint32_t frame_counter_ = 0;
  std::atomic<uint32_t> display_width_{1280};
  std::atomic<uint32_t> display_height_{720};
  uint32_t indirect_depth_ = 0;
  bool packet_fault_ = false;           // the current packet named memory outside the physical view
  std::vector<uint32_t> microcode_;     // IM_LOAD_IMMEDIATE's words, reused
  Stats stats_;
};

}  // namespace zq6gpu
