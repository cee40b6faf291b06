/*
 * Emulates the GPU's command processor: one thread runs Run, which watches the ring set up by
 * InitializeRingBuffer and the write pointer moved by UpdateWritePointer or MmioWrite, and
 * executes each batch of PM4 packets lying between the read and write pointers. Packets write the
 * register file registers_ and guest memory, and hand draws, swaps, shader loads and idle notices
 * to the Sink. Interrupts go out through the callbacks. Other threads share the ring, the pointers
 * and the display size as atomics. publish_mutex_ ties ring set-up to read-pointer publication
 * through a generation count, and mutex_ with wake_ pairs write-pointer updates with the idle
 * wait.
 */
#include "gpu/command_processor.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "os/zq6os.h"

namespace zq6gpu {

namespace {

using Clock = std::chrono::steady_clock;

// The counters have one writer (the GPU thread), so an increment needs no locked instruction.
inline void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  // A plain load and store instead of fetch_add: other threads reading the counter see either the
  // old or the new value, which holds only while the GPU thread is the one writer.
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Elapsed steady-clock time in nanoseconds; the steady clock never goes back, so the result is
// never negative.
inline uint64_t NsSince(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// A sleep of the full length: a signal does not cut it short.
void SleepFull(long ns) {
  // ns must stay below one second for a valid timespec. nanosleep writes the time left back into
  // ts, so a call retried after EINTR sleeps only the remainder; any other error ends the loop.
  timespec ts{0, ns};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// atomic_ref needs p to be 4-byte aligned; it keeps a word from tearing against the game's CPU
// threads that share guest memory.
inline std::atomic_ref<uint32_t> GuestWord(uint8_t* p) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)); }

// WAIT_REG_MEM yields on retries 0 to 3998 and sleeps on every retry after that.
constexpr uint32_t kWaitYields = 3999;
// Run yields up to 200 times before it blocks. The condition wait lasts at most kIdleWait (2 ms),
// so a missed notice costs at most that long.
constexpr int kIdleYields = 200;
constexpr auto kIdleWait = std::chrono::nanoseconds(2'000'000);

}  // namespace

// Every register starts at 0; pm4::kRegisterCount sets the valid index range that
// ReadRegisterValue and WriteRegister check.
CommandProcessor::CommandProcessor(const GuestMemory& memory, Sink* sink, Callbacks callbacks)
    : memory_(memory), sink_(sink), callbacks_(std::move(callbacks)), registers_(pm4::kRegisterCount, 0) {}

// The destructor only asks the loop to stop; Run leaves its loop at the next stopping() check.
CommandProcessor::~CommandProcessor() { RequestStop(); }

// stop_ is set before the lock is taken, so a waiter whose predicate runs under mutex_ sees it,
// and the notify ends a wait of up to 2 ms at once.
void CommandProcessor::RequestStop() {
  stop_.store(true, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  wake_.notify_all();
}

// The ring holds 2^(log2_size_8+3) bytes; for example log2_size_8 = 10 gives shift 13, 8192 bytes
// or 2048 dwords. A shift of 32 or more, or a ring past physical memory, is ignored and the old
// ring stays. The generation bump makes PublishReadPointer drop positions from a batch still
// running on the old ring, and the read pointer restarts at 0.
void CommandProcessor::InitializeRingBuffer(uint32_t address, uint32_t log2_size_8) {
  const uint64_t shift = uint64_t{log2_size_8} + 3;
  if (shift >= 32) return;
  const Ring ring{address & pm4::kAddressMask, uint32_t{1} << shift};
  if (uint64_t{ring.base} + ring.size > zq6k::mem::kPhysicalMemorySize) return;
  std::lock_guard lock(publish_mutex_);
  ++ring_generation_;
  ring_.store(PackRing(ring), std::memory_order_release);
  read_pointer_.store(0, std::memory_order_release);
}

// The interval is the block size in dwords: log2_block 6 gives 64 bytes, which is 16 dwords.
// log2_block 32 or more gives 0, which ExecuteBatch takes as kDefaultWriteBackInterval. The
// address is bounds-checked here, once, so WriteBackReadPointer can skip the check; a masked
// address of 0 means write-back is off.
void CommandProcessor::EnableReadPointerWriteBack(uint32_t address, uint32_t log2_block) {
  const uint32_t masked = address & pm4::kAddressMask;
  if (uint64_t{masked} + 4 > zq6k::mem::kPhysicalMemorySize) return;
  const uint32_t interval = log2_block < 32 ? static_cast<uint32_t>((uint64_t{1} << log2_block) / 4) : 0;
  write_back_interval_.store(interval, std::memory_order_relaxed);
  write_back_address_.store(masked, std::memory_order_release);
}

void CommandProcessor::UpdateWritePointer(uint32_t dwords) {
  // The write pointer counts dwords and may lie beyond the ring; Idle and ExecuteBatch reduce it
  // modulo the ring's dword count.
  write_pointer_.store(dwords, std::memory_order_release);
  // The waiter tests the write pointer under the mutex, so taking it here means the notice cannot fall
  // between its test and its sleep.
  std::lock_guard lock(mutex_);
  wake_.notify_one();
}

void CommandProcessor::SetDisplaySize(uint32_t width, uint32_t height) {
  display_width_.store(width, std::memory_order_relaxed);
  display_height_.store(height, std::memory_order_relaxed);
}

bool CommandProcessor::MmioRead(uint32_t address, uint32_t* value) {
  // The unsigned subtraction also rejects addresses below kMmioBase, because they wrap to huge
  // values. The register index is the low 16 bits of the address divided by 4.
  if (address - pm4::kMmioBase >= pm4::kMmioSize) return false;
  const uint32_t index = (address & 0xFFFF) / 4;
  // Both sizes are clamped to 4095, so height fits the low half of the packed display-size word
  // and width shifted by 16 stays inside 32 bits.
  const uint32_t width = std::min<uint32_t>(display_width_.load(std::memory_order_relaxed), 4095);
  const uint32_t height = std::min<uint32_t>(display_height_.load(std::memory_order_relaxed), 4095);
  switch (index) {
    case reg::kGpuId0: *value = 0x08100748; break;
    case reg::kGpuId1: *value = 0x0000200E; break;
    case reg::kDisplayHeight: *value = height; break;
    case reg::kDisplayEnabled: *value = 1; break;
    case reg::kDisplaySize: *value = (width << 16) | height; break;
    default: *value = LoadRegister(index); break;
  }
  return true;
}

bool CommandProcessor::MmioWrite(uint32_t address, uint32_t value) {
  // A write to the write-pointer register also wakes the loop. Every write is stored raw,
  // bypassing WriteRegister's coherency and scratch rules.
  if (address - pm4::kMmioBase >= pm4::kMmioSize) return false;
  const uint32_t index = (address & 0xFFFF) / 4;
  if (index == reg::kWritePointer) UpdateWritePointer(value);
  StoreRegister(index, value);
  return true;
}

uint32_t CommandProcessor::ReadRegisterValue(uint32_t index) const {
  // An index out of range reads as 0 rather than failing.
  return index < pm4::kRegisterCount ? LoadRegister(index) : 0;
}

void CommandProcessor::WriteRegister(uint32_t index, uint32_t value) {
  if (index >= pm4::kRegisterCount) return;
  // Any write to the coherency status sets its top bit as pending; MakeCoherent clears it when a
  // wait polls that register.
  if (index == reg::kCoherencyStatus) value |= 0x80000000u;
  StoreRegister(index, value);
  // Scratch register n is mirrored big-endian into guest memory at the scratch address plus 4n
  // when bit n of the scratch mask is set. For example, mask 0b100 and a write to kScratch2 store
  // at the scratch address plus 8.
  if (index >= reg::kScratch0 && index <= reg::kScratch7) {
    const uint32_t n = index - reg::kScratch0;
    if ((LoadRegister(reg::kScratchMask) >> n) & 1) {
      const uint32_t address = (LoadRegister(reg::kScratchAddress) + 4 * n) & pm4::kAddressMask;
      if (uint8_t* p = Physical(address, 4)) {
        const uint32_t be = __builtin_bswap32(value);
        std::memcpy(p, &be, 4);
      }
    }
  }
}

// Guest words are big-endian and may be unaligned, hence memcpy and a byte swap. Each word goes
// through WriteRegister, so the coherency and scratch rules apply to it.
void CommandProcessor::WriteRegistersFromMemory(uint32_t start, const uint8_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, words + 4 * size_t{i}, 4);
    WriteRegister(start + i, __builtin_bswap32(word));
  }
}

void CommandProcessor::MakeCoherent() {
  // Nothing changes unless the pending bit is set; otherwise the register would be zeroed.
  if (LoadRegister(reg::kCoherencyStatus) & 0x80000000u) StoreRegister(reg::kCoherencyStatus, 0);
}

// Only the low three bits of function count: 0 never passes and 7 always does. The masked value is
// compared unsigned against reference, and reference itself is not masked.
bool CommandProcessor::Compare(uint32_t function, uint32_t value, uint32_t mask, uint32_t reference) {
  const uint32_t v = value & mask;
  switch (function & 7) {
    case 0: return false;
    case 1: return v < reference;
    case 2: return v <= reference;
    case 3: return v == reference;
    case 4: return v != reference;
    case 5: return v >= reference;
    case 6: return v > reference;
    default: return true;
  }
}

void CommandProcessor::RaiseInterrupt(uint32_t source, uint32_t cpu) {
  // The interrupt is counted even when no callback is set.
  Add(stats_.interrupts);
  if (callbacks_.interrupt) callbacks_.interrupt(source, cpu);
}

// Checks a multi-byte access against physical memory. On failure it marks the current packet as
// faulted, so ExecutePacket reports failure even when the handler returned true.
uint8_t* CommandProcessor::Physical(uint32_t address, uint32_t bytes) {
  if (uint64_t{address} + bytes > zq6k::mem::kPhysicalMemorySize) {
    packet_fault_ = true;
    return nullptr;
  }
  return memory_.physical + address;
}

bool CommandProcessor::ReadMemory(uint32_t address_word, uint32_t* value) {
  // A masked word address always leaves room for its four bytes.
  uint8_t* p = memory_.physical + (address_word & pm4::kWordAddressMask);
  *value = pm4::SwapWord(GuestWord(p).load(std::memory_order_acquire), address_word & 3);
  return true;
}

void CommandProcessor::WriteMemory(uint32_t address_word, uint32_t value) {
  // Like ReadMemory, the low two bits choose the swap applied before the atomic store.
  uint8_t* p = memory_.physical + (address_word & pm4::kWordAddressMask);
  GuestWord(p).store(pm4::SwapWord(value, address_word & 3), std::memory_order_release);
}

void CommandProcessor::PublishReadPointer(uint32_t generation, uint32_t dwords) {
  std::lock_guard lock(publish_mutex_);
  // A ring set up again meanwhile restarted at 0: this batch's position means nothing there.
  if (generation != ring_generation_) return;
  // The guest copy is written first and then read_pointer_, which Idle compares, both under the
  // same lock as a ring set-up.
  WriteBackReadPointer(dwords);
  read_pointer_.store(dwords, std::memory_order_release);
}

void CommandProcessor::WriteBackReadPointer(uint32_t dwords) {
  const uint32_t address = write_back_address_.load(std::memory_order_acquire);
  if (address == 0) return;
  uint8_t* p = memory_.physical + address;  // checked when the address was adopted
  const uint32_t be = __builtin_bswap32(dwords);
  // Aligned addresses get an atomic store; an unaligned address falls back to memcpy because
  // atomic_ref needs alignment.
  if ((address & 3) == 0) {
    GuestWord(p).store(be, std::memory_order_release);
  } else {
    std::memcpy(p, &be, 4);
  }
}

// --- The loop ------------------------------------------------------------------------------------------

void CommandProcessor::Run() {
  // running_ is set to true when the loop starts and to false when it ends.
  running_.store(true, std::memory_order_release);
  bool was_idle = false;
  while (!stopping()) {
    // One snapshot of ring and write pointer per pass; the same values go to ExecuteBatch and
    // serve as the "seen" state that moved compares against.
    const uint64_t packed = ring_.load(std::memory_order_acquire);
    const Ring ring = UnpackRing(packed);
    const uint32_t wp = write_pointer_.load(std::memory_order_acquire);
    if (!Idle(ring, wp, read_pointer_.load(std::memory_order_relaxed))) {
      ExecuteBatch(ring, wp);
      was_idle = false;
      continue;
    }
    // OnIdle fires once per change to idle, not on every idle pass.
    if (!was_idle) {
      was_idle = true;
      sink_->OnIdle();
    }
    // Wake on "the write pointer differs from the one seen": a store between the test above and the
    // wait below is never lost.
    const auto moved = [&] {
      return stopping() || write_pointer_.load(std::memory_order_acquire) != wp ||
             ring_.load(std::memory_order_acquire) != packed;
    };
    for (int i = 0; i < kIdleYields && !moved(); ++i) zq6os::YieldThread();
    // When the write pointer or the ring changed, or a stop was requested, during the yields, the
    // loop skips the blocking wait and re-examines the ring at once.
    if (moved()) continue;
    Add(stats_.idle_waits);
    std::unique_lock lock(mutex_);
    // Returns when moved holds or the 2 ms deadline passes; either way the outer loop looks again.
    wake_.wait_until(lock, Clock::now() + kIdleWait, moved);
  }
  running_.store(false, std::memory_order_release);
}

// A write pointer beyond the ring counts modulo its size, so equal positions are idle however the game
// wrote them.
bool CommandProcessor::Idle(Ring ring, uint32_t wp, uint32_t rp) {
  // A zero size means no ring has been set up yet. Example: a 2048-dword ring with wp 2050 and rp
  // 2 is idle, because both are 2 modulo 2048.
  return ring.size == 0 || wp == kWritePointerUnpublished || wp % (ring.size / 4) == rp % (ring.size / 4);
}

// Runs at most one batch from the current state and returns the dwords it took on, 0 when idle;
// Run uses the two-argument form instead.
uint32_t CommandProcessor::ExecuteBatch() {
  const Ring ring = UnpackRing(ring_.load(std::memory_order_acquire));
  const uint32_t wp = write_pointer_.load(std::memory_order_acquire);
  if (Idle(ring, wp, read_pointer_.load(std::memory_order_relaxed))) return 0;
  return ExecuteBatch(ring, wp);
}

uint32_t CommandProcessor::ExecuteBatch(Ring ring, uint32_t wp) {
  const auto start = Clock::now();
  uint32_t generation, rp;
  {
    // The ring, its generation and its read pointer as one set-up left them.
    std::lock_guard lock(publish_mutex_);
    // A ring set up after the caller's snapshot makes this pass return 0, and the next look uses
    // the new ring and its read pointer 0.
    if (ring_.load(std::memory_order_relaxed) != PackRing(ring)) return 0;  // set up again: look anew
    generation = ring_generation_;
    rp = read_pointer_.load(std::memory_order_relaxed);
  }
  const uint32_t dwords = ring.size / 4;
  rp %= dwords;
  // Taken in 64 bits so the sum cannot wrap. Example with 2048 dwords: rp 2040 and wp 8 give (8 +
  // 2048 − 2040) % 2048 = 16 dwords.
  const uint32_t available = static_cast<uint32_t>((uint64_t{wp % dwords} + dwords - rp) % dwords);
  Reader reader(memory_.physical + ring.base, ring.size, rp * 4, available * 4);

  Add(stats_.ring_dwords, available);
  Add(stats_.batches);
  Add(stats_.available_sum, available);
  // A compare-then-store is enough for the maximum because only this thread writes it.
  if (available > stats_.largest_batch.load(std::memory_order_relaxed)) {
    stats_.largest_batch.store(available, std::memory_order_relaxed);
  }
  const uint32_t interval_set = write_back_interval_.load(std::memory_order_relaxed);
  const uint32_t interval = interval_set ? interval_set : kDefaultWriteBackInterval;
  const bool write_back = write_back_address_.load(std::memory_order_relaxed) != 0;

  uint32_t since_write_back = 0;
  // A stop request or a bad packet ends the batch early; the read pointer is then published where
  // the reader stopped.
  while (!stopping() && reader.remaining() > 0) {
    const uint32_t before = reader.remaining();
    if (!ExecutePacket(reader)) {
      Add(stats_.bad_packets);
      break;
    }
    // Dwords consumed are summed so that, with write-back on, the position is published every
    // interval dwords inside a long batch, not only at its end.
    since_write_back += (before - reader.remaining()) / 4;
    if (write_back && since_write_back >= interval) {
      PublishReadPointer(generation, reader.position() / 4);
      since_write_back = 0;
    }
  }
  // The final publish happens even without write-back, because read_pointer_ is what Idle compares
  // with the write pointer.
  PublishReadPointer(generation, reader.position() / 4);
  Add(stats_.busy_ns, NsSince(start));
  return available;
}

// --- Packets -------------------------------------------------------------------------------------------

bool CommandProcessor::ExecutePacket(Reader& reader) {
  pm4::Packet packet;
  switch (pm4::NextPacket(reader, packet)) {
    // End and zero results count as success without executing anything.
    case pm4::Next::kEnd:
    case pm4::Next::kZero:
      return true;
    case pm4::Next::kTruncated:
      // A truncated packet is still counted by type, then fails and ends the batch or indirect
      // buffer.
      if (packet.header.type == 0) Add(stats_.packets_type0);
      if (packet.header.type == 3) Add(stats_.packets_type3);
      return false;
    case pm4::Next::kPacket:
      break;
  }
  // The fault flag is cleared before the handler and taken after it, so one packet's fault never
  // carries into the next. A packet nested in an indirect buffer takes and clears its own fault.
  packet_fault_ = false;
  bool ok = true;
  switch (packet.header.type) {
    case 0:
      Add(stats_.packets_type0);
      ok = ExecutePacketType0(packet);
      break;
    case 1:
      ok = ExecutePacketType1(packet);
      break;
    // Type-2 packets are executed as no-ops.
    case 2:
      break;
    default:
      Add(stats_.packets_type3);
      ok = ExecutePacketType3(packet);
      break;
  }
  const bool fault = std::exchange(packet_fault_, false);
  return ok && !fault;
}

bool CommandProcessor::ExecutePacketType0(const pm4::Packet& packet) {
  Reader payload = packet.payload;
  const pm4::Header& h = packet.header;
  // With one_register set, every payload word goes to the same register; otherwise they go to
  // consecutive registers from base_register.
  for (uint32_t i = 0; i < h.payload; ++i) WriteRegister(h.one_register ? h.base_register : h.base_register + i, payload.Read());
  return !payload.overrun();
}

bool CommandProcessor::ExecutePacketType1(const pm4::Packet& packet) {
  Reader payload = packet.payload;
  // Both registers lie below 0x800: of the write rules only the scratch write-back can apply.
  WriteRegister(packet.header.register_a, payload.Read());
  WriteRegister(packet.header.register_b, payload.Read());
  return !payload.overrun();
}

bool CommandProcessor::ExecutePacketType3(pm4::Packet& packet) {
  const pm4::Header& h = packet.header;
  Add(stats_.by_opcode[h.opcode]);
  // A predicated packet other than a swap runs only when the 64-bit bin mask and bin select share
  // at least one set bit.
  if (h.predicated) {
    // A predicated swap is never executed; other predicated packets run only for a selected bin.
    if (h.opcode == pm4::op::kXeSwap || (bin_mask_ & bin_select_) == 0) return true;
  }
  const bool ok = ExecuteOpcode(h.opcode, packet.payload);
  return ok && !packet.payload.overrun();
}

bool CommandProcessor::ExecuteOpcode(uint32_t opcode, Reader& p) {
  namespace op = pm4::op;
  switch (opcode) {
    case op::kNop:
    case op::kWaitForIdle:
    case op::kInvalidateState:
    case op::kMeInit:
    case op::kContextUpdate:
      return true;
    case op::kRegRmw:
      return ExecuteRegRmw(p);
    case op::kDrawIndx:
      return ExecuteDraw(p, true);
    case op::kDrawIndx2:
      return ExecuteDraw(p, false);
    case op::kVizQuery: {
      const uint32_t control = p.Read();
      // Bit 0x100 sets a query status bit, bit 0x20 picks status 1 over status 0, and the low five
      // bits give the bit number: control 0x125 sets bit 5 of status 1.
      if (control & 0x100) {
        const uint32_t index = (control & 0x20) ? reg::kVizQueryStatus1 : reg::kVizQueryStatus0;
        StoreRegister(index, LoadRegister(index) | (1u << (control & 0x1F)));
      }
      return true;
    }
    case op::kImLoad:
      return ExecuteImLoad(p);
    case op::kImLoadImmediate:
      return ExecuteImLoadImmediate(p);
    case op::kSetConstant:
      return ExecuteSetConstant(p);
    case op::kLoadAluConstant:
      return ExecuteLoadAluConstant(p);
    case op::kIndirectBufferPfd:
    case op::kIndirectBuffer:
      return ExecuteIndirectBuffer(p);
    case op::kWaitRegMem:
      return ExecuteWaitRegMem(p);
    case op::kMemWrite: {
      const uint32_t address = p.Read();
      // Every word keeps the address's low two bits as swap mode while the word address advances
      // by 4. Writing goes on while a full word remains.
      for (uint32_t i = 0; p.remaining() >= 4; ++i) WriteMemory(((address & ~3u) + 4 * i) | (address & 3), p.Read());
      return true;
    }
    case op::kRegToMem: {
      const uint32_t index = p.Read();
      const uint32_t address = p.Read();
      if (p.overrun()) return false;
      WriteMemory(address, ReadRegisterValue(index));
      return true;
    }
    case op::kCondWrite:
      return ExecuteCondWrite(p);
    case op::kEventWrite:
      // Only the low six bits of the event reach the event initiator.
      WriteRegister(reg::kVgtEventInitiator, p.Read() & 0x3F);
      return true;
    case op::kSetBinMask: {
      const uint64_t high = p.Read();
      const uint64_t low = p.Read();
      if (p.overrun()) return false;
      bin_mask_ = (high << 32) | low;
      return true;
    }
    case op::kSetBinSelect: {
      const uint64_t high = p.Read();
      const uint64_t low = p.Read();
      if (p.overrun()) return false;
      bin_select_ = (high << 32) | low;
      return true;
    }
    case op::kInterrupt: {
      const uint32_t mask = p.Read();
      // Each of the low six mask bits raises one interrupt, with source 1, for that CPU.
      for (uint32_t cpu = 0; cpu < 6; ++cpu) {
        if (mask & (1u << cpu)) RaiseInterrupt(1, cpu);
      }
      return true;
    }
    case op::kSetConstant2:
    case op::kSetShaderConstants: {
      // The starting register is the low 16 bits of the first dword; the remaining words fill
      // consecutive registers.
      const uint32_t first = p.Read() & 0xFFFF;
      for (uint32_t i = 0; p.remaining() >= 4; ++i) WriteRegister(first + i, p.Read());
      return true;
    }
    case op::kEventWriteShd: {
      const uint32_t event = p.Read();
      const uint32_t address = p.Read();
      uint32_t value = p.Read();
      if (p.overrun()) return false;
      WriteRegister(reg::kVgtEventInitiator, event & 0x3F);
      // With the top bit of the event set, the frame counter (swaps executed so far) is written
      // instead of the packet's value.
      if (event & 0x80000000u) value = frame_counter_;
      WriteMemory(address, value);
      Add(stats_.fences);
      return true;
    }
    case op::kEventWriteExt: {
      const uint32_t event = p.Read();
      const uint32_t address = p.Read();
      if (p.overrun()) return false;
      WriteRegister(reg::kVgtEventInitiator, event & 0x3F);
      // Screen extents: six big-endian 16-bit values 0, 1024, 0, 1024, 0, 1.
      static constexpr uint8_t kExtents[12] = {0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 1};
      // A target past physical memory faults the packet through Physical, so the packet fails even
      // though the case returns true.
      if (uint8_t* dst = Physical(address & pm4::kWordAddressMask, sizeof kExtents)) {
        std::memcpy(dst, kExtents, sizeof kExtents);
      }
      return true;
    }
    case op::kEventWriteZpd:
      WriteRegister(reg::kVgtEventInitiator, p.Read() & 0x3F);
      ExecuteSampleCounts();
      return true;
    case op::kSetBinMaskLo:
      bin_mask_ = (bin_mask_ & 0xFFFFFFFF00000000ull) | p.Read();
      return true;
    case op::kSetBinMaskHi:
      bin_mask_ = (bin_mask_ & 0xFFFFFFFFull) | (uint64_t{p.Read()} << 32);
      return true;
    case op::kSetBinSelectLo:
      bin_select_ = (bin_select_ & 0xFFFFFFFF00000000ull) | p.Read();
      return true;
    case op::kSetBinSelectHi:
      bin_select_ = (bin_select_ & 0xFFFFFFFFull) | (uint64_t{p.Read()} << 32);
      return true;
    case op::kXeSwap:
      return ExecuteSwap(p);
    default:
      Add(stats_.unknown_opcodes);
      return true;
  }
}

bool CommandProcessor::ExecuteRegRmw(Reader& p) {
  const uint32_t control = p.Read();
  uint32_t and_mask = p.Read();
  uint32_t or_mask = p.Read();
  if (p.overrun()) return false;
  // The top two control bits make the AND and OR operands register indices instead of literal
  // masks.
  if (control & 0x80000000u) and_mask = LoadRegister(and_mask & 0x1FFF);
  if (control & 0x40000000u) or_mask = LoadRegister(or_mask & 0x1FFF);
  const uint32_t index = control & 0x1FFF;
  WriteRegister(index, (LoadRegister(index) & and_mask) | or_mask);
  return true;
}

// The kDrawIndx layout carries a leading viz-query dword. Initiator fields: primitive type in the
// low six bits, index source in bits 6–7, 32-bit indices in bit 11, index count in the top 16
// bits. An inline-index draw returns before the sink sees it.
bool CommandProcessor::ExecuteDraw(Reader& p, bool with_viz_id) {
  DrawParams d;
  if (with_viz_id) {
    d.viz_query_id = p.Read();
    if (p.remaining() == 0) return false;
  }
  d.initiator = p.Read();
  WriteRegister(reg::kVgtDrawInitiator, d.initiator);
  d.primitive_type = d.initiator & 0x3F;
  d.index_count = d.initiator >> 16;
  d.source_select = (d.initiator >> 6) & 3;
  d.indices32 = (d.initiator & 0x800) != 0;
  if (d.source_select == static_cast<uint32_t>(pm4::IndexSource::kInline)) return true;
  if (d.source_select == static_cast<uint32_t>(pm4::IndexSource::kIndexBuffer)) {
    if (p.remaining_dwords() < 2) return false;
    const uint32_t base = p.Read();
    const uint32_t size = p.Read();
    WriteRegister(reg::kVgtIndexBase, base);
    WriteRegister(reg::kVgtIndexSize, size);
    // The base is aligned down to the index size. The size field counts indices in its low 24
    // bits, so 0x100 16-bit indices are 512 bytes; the top two bits give the endian mode.
    d.index_buffer_address = base & (d.indices32 ? ~3u : ~1u);
    d.index_buffer_bytes = (size & 0xFFFFFF) * (d.indices32 ? 4 : 2);
    d.endian = size >> 30;
  }
  // 0x81 in the query control: the draw only feeds a visibility query.
  if ((LoadRegister(reg::kVizQueryControl) & 0x81) != 0x81) {
    Add(stats_.draws);
    sink_->OnDraw(registers_.data(), d);
  }
  return true;
}

bool CommandProcessor::ExecuteSwap(Reader& p) {
  // A wrong magic fails the packet. The frame counter advances only after the sink has handled the
  // swap.
  if (p.Read() != pm4::kSwapMagic) return false;
  const uint32_t front = p.Read() & pm4::kAddressMask;
  const uint32_t width = p.Read();
  const uint32_t height = p.Read();
  if (p.overrun()) return false;
  Add(stats_.swaps);
  sink_->OnSwap(registers_.data(), front, width, height);
  ++frame_counter_;
  return true;
}

bool CommandProcessor::ExecuteImLoad(Reader& p) {
  const uint32_t address = p.Read();
  const uint32_t size = p.Read();
  if (p.overrun()) return false;
  Add(stats_.shader_loads);
  // The low two address bits are passed as the shader type; the size is the low 16 bits of its
  // dword.
  sink_->OnShaderLoad(address & 3, address & pm4::kWordAddressMask, size & 0xFFFF);
  return true;
}

bool CommandProcessor::ExecuteImLoadImmediate(Reader& p) {
  if (p.remaining_dwords() < 2) return false;
  const uint32_t type = p.Read() & 3;
  const uint32_t size = p.Read() & 0xFFFF;
  // The size is clamped to the dwords actually left in the packet. microcode_ is a buffer reused
  // from one immediate load to the next.
  const uint32_t n = std::min(size, p.remaining_dwords());
  microcode_.resize(n);
  for (uint32_t i = 0; i < n; ++i) microcode_[i] = p.Read();
  Add(stats_.shader_loads);
  sink_->OnShaderLoadImmediate(type, microcode_.data(), n);
  return true;
}

bool CommandProcessor::ExecuteSetConstant(Reader& p) {
  const uint32_t offset_type = p.Read();
  // A block value of 0 is skipped without error. The first register is the block plus the low 11
  // bits of the offset.
  const uint32_t block = pm4::ConstantBlock((offset_type >> 16) & 0xFF);
  if (block == 0) return true;
  const uint32_t first = block + (offset_type & 0x7FF);
  for (uint32_t i = 0; p.remaining() >= 4; ++i) WriteRegister(first + i, p.Read());
  return true;
}

bool CommandProcessor::ExecuteLoadAluConstant(Reader& p) {
  const uint32_t address = p.Read() & pm4::kAddressMask;
  const uint32_t offset_type = p.Read();
  const uint32_t count = p.Read() & 0xFFF;
  if (p.overrun()) return false;
  const uint32_t block = pm4::ConstantBlock((offset_type >> 16) & 0xFF);
  if (block == 0 || count == 0) return true;
  // count is at most 4095 dwords; a source past physical memory faults the packet.
  const uint8_t* source = Physical(address, count * 4);
  if (!source) return false;
  WriteRegistersFromMemory(block + (offset_type & 0x7FF), source, count);
  return true;
}

bool CommandProcessor::ExecuteIndirectBuffer(Reader& p) {
  const uint32_t address = p.Read() & pm4::kAddressMask;
  // The size field is the low 20 bits in dwords: 0x100 gives 1024 bytes. Nesting is bounded by
  // kMaxIndirectDepth, and reaching it fails the outer packet.
  const uint32_t bytes = (p.Read() & 0xFFFFF) * 4;
  if (p.overrun()) return false;
  Add(stats_.indirect_buffers);
  if (indirect_depth_ >= kMaxIndirectDepth) return false;
  const uint8_t* data = Physical(address, bytes);
  if (!data) return false;
  ++indirect_depth_;
  Reader buffer(data, bytes, 0, bytes);
  // A bad packet inside the buffer drops the rest of the buffer, but the outer packet still
  // succeeds and the ring batch goes on.
  while (buffer.remaining() > 0 && !stopping()) {
    if (!ExecutePacket(buffer)) {
      Add(stats_.bad_packets);  // the rest of the buffer is dropped
      break;
    }
  }
  --indirect_depth_;
  return true;
}

bool CommandProcessor::ExecuteWaitRegMem(Reader& p) {
  const uint32_t info = p.Read();
  const uint32_t target = p.Read();
  const uint32_t reference = p.Read();
  const uint32_t mask = p.Read();
  if (p.overrun()) return false;
  // The optional fifth dword picks the sleep quantum: a value of 256 or more gives 200 µs sleeps,
  // and anything else 50 µs.
  const bool has_wait = p.remaining() >= 4;
  const uint32_t wait = has_wait ? p.Read() : 0;
  const long quantum_ns = has_wait && wait >= 256 ? 200'000 : 50'000;
  Add(stats_.wait_reg_mem);

  const uint32_t function = info & 7;
  const bool memory = (info & 0x10) != 0;
  bool blocked = false;
  Clock::time_point blocked_since;
  bool ok = true;
  // Polls until the comparison passes. The first failure starts the blocked timer, and a stop
  // request fails the packet, which ends the batch.
  for (uint32_t retries = 0;; ++retries) {
    uint32_t value;
    if (memory) {
      ReadMemory(target, &value);
    } else {
      // Polling the coherency status first clears its pending bit, so a wait for that register to
      // read 0 passes on the first poll.
      if (target == reg::kCoherencyStatus) MakeCoherent();
      value = ReadRegisterValue(target);
    }
    if (Compare(function, value, mask, reference)) break;
    if (!blocked) {
      blocked = true;
      blocked_since = Clock::now();
      Add(stats_.wait_reg_mem_blocked);
    }
    if (stopping()) {
      ok = false;
      break;
    }
    if (retries < kWaitYields) {
      zq6os::YieldThread();
    } else {
      SleepFull(quantum_ns);
    }
  }
  if (blocked) Add(stats_.wait_reg_mem_ns, NsSince(blocked_since));
  return ok;
}

bool CommandProcessor::ExecuteCondWrite(Reader& p) {
  const uint32_t info = p.Read();
  const uint32_t poll = p.Read();
  const uint32_t reference = p.Read();
  const uint32_t mask = p.Read();
  const uint32_t write = p.Read();
  const uint32_t value = p.Read();
  if (p.overrun()) return false;
  uint32_t current;
  // Bit 0x10 polls memory rather than a register, and bit 0x100 writes memory rather than a
  // register; a failed comparison writes nothing.
  if (info & 0x10) {
    ReadMemory(poll, &current);
  } else {
    current = ReadRegisterValue(poll);
  }
  if (Compare(info & 7, current, mask, reference)) {
    if (info & 0x100) {
      WriteMemory(write, value);
    } else {
      WriteRegister(write, value);
    }
  }
  return true;
}

void CommandProcessor::ExecuteSampleCounts() {
  // Address 0 means no sample-count record is set. The record is 32 bytes and counts as pending
  // when any of words 2 to 5 matches kPending.
  const uint32_t address = LoadRegister(reg::kSampleCountAddress);
  if (address == 0) return;
  uint8_t* record = Physical(address & pm4::kAddressMask, 32);
  if (!record) return;
  static constexpr uint8_t kPending[4] = {0xFF, 0xFF, 0xFE, 0xED};
  bool pending = false;
  for (int word = 2; word <= 5; ++word) pending |= std::memcmp(record + 4 * word, kPending, 4) == 0;
  // Every occlusion query reports 1000 samples.
  uint32_t words[8] = {};
  if (pending) words[0] = words[4] = 1000;
  // The whole record is overwritten: with 1000 in words 0 and 4 when pending, all zeros otherwise.
  std::memcpy(record, words, sizeof words);
}

}  // namespace zq6gpu
