// The console's per-thread records in guest memory, as the game's code and the kernel hooks read them:
// the processor control region (PCR, whose address every guest thread holds in r13) and the kernel
// thread object (KTHREAD, whose first bytes are a dispatcher header). Fields are big-endian unless
// their type says otherwise; bytes not named here are zero after creation and never read by the host.
//
//   const uint32_t kthread = Pcr::CurrentThread::Load(base + pcr);
//   KThread::SuspendCount::Store(base + kthread, 1);
#pragma once

#include <cstdint>

#include "os/guest_bytes.h"

namespace zq6k::thread {

using mem::BEField;

// A two-word list head (forward link, backward link). An empty list points at itself; the KTHREAD's
// head at 0x40 starts out pointing at KTHREAD + 0x20 instead, as the console builds it.
template <size_t Offset>
struct ListHead {
  using Flink = BEField<uint32_t, Offset>;
  using Blink = BEField<uint32_t, Offset + 4>;
  static constexpr size_t kOffset = Offset;
  static void Point(uint8_t* record, uint32_t target) {
    Flink::Store(record, target);
    Blink::Store(record, target);
  }
};

// Processor control region, 0x2D8 bytes. Its processor block (PRCB) starts at 0x100.
struct Pcr {
  static constexpr uint32_t kSize = 0x2D8;
  static constexpr uint32_t kPrcbOffset = 0x100;

  using TlsBlock = BEField<uint32_t, 0x000>;        // start of the static TLS data
  using ProcessType = BEField<uint8_t, 0x00C>;      // read only when ProcessTypeSet is not 0
  using CurrentIrql = BEField<uint8_t, 0x018>;
  using Self = BEField<uint64_t, 0x030>;            // the PCR's own guest address
  using HostContext = mem::HostField<uint64_t, 0x038>;  // host address of the thread's register context
  using StackHigh = BEField<uint32_t, 0x070>;       // stack body high
  using StackLow = BEField<uint32_t, 0x074>;        // stack body low
  using CurrentThread = BEField<uint32_t, 0x100>;   // KTHREAD of the running thread (PRCB + 0)
  using Processor = BEField<uint8_t, 0x10C>;        // 0 to 5
  using ProcessTypeSet = BEField<uint32_t, 0x150>;  // not 0: ProcessType overrides the thread's
  using Prcb = BEField<uint32_t, 0x2A8>;            // the PCR's address + kPrcbOffset
};

// Kernel thread object, 0xAB0 bytes.
struct KThread {
  static constexpr uint32_t kSize = 0xAB0;
  static constexpr uint8_t kDispatcherTypeThread = 6;
  static constexpr uint8_t kStackMarker[4] = {0xFD, 0xFF, 0xD7, 0xFF};

  // Dispatcher header.
  using Type = BEField<uint8_t, 0x000>;
  using SignalState = BEField<int32_t, 0x004>;  // not 0 once the thread has ended
  using WaitList = ListHead<0x010>;              // empty: points at itself

  // Lists and words the console initialises and the host never reads again.
  using List40 = ListHead<0x040>;             // points at KTHREAD + 0x20
  using Self48 = BEField<uint32_t, 0x048>;    // the KTHREAD itself
  using Link4C = BEField<uint32_t, 0x04C>;    // KTHREAD + 0x18
  using Flag54 = BEField<uint8_t, 0x054>;        // 1
  using Flag56 = BEField<uint8_t, 0x056>;        // 2
  using Flag57 = BEField<uint8_t, 0x057>;        // 1
  using StackBase = BEField<uint32_t, 0x05C>;    // stack body high
  using StackLimit = BEField<uint32_t, 0x060>;   // stack body low
  using KernelStack = BEField<uint32_t, 0x064>;  // stack body high - 0xF0
  using TlsSlots = BEField<uint32_t, 0x068>;     // the TLS slot array
  using BasePriority = BEField<uint8_t, 0x070>;  // 0 to 31
  using ProcessTypeCopy = BEField<uint8_t, 0x072>;
  using ProcessType = BEField<uint8_t, 0x073>;
  using List74 = ListHead<0x074>;                // empty
  using List7C = ListHead<0x07C>;                // empty
  using ProcessRecord = BEField<uint32_t, 0x084>;  // the process record; its TLS bitmap is at + 0x30
  using Flag8B = BEField<uint8_t, 0x08B>;        // 1
  static constexpr size_t kStackMarkerOffset = 0x09C;
  using CriticalRegion = BEField<int32_t, 0x0B0>;  // KeEnter/KeLeaveCriticalRegion count
  using SuspendCount = BEField<uint8_t, 0x0BC>;
  using Terminated = BEField<uint8_t, 0x0BE>;
  using Processor = BEField<uint8_t, 0x0BF>;      // 0 to 5
  using Prcb = BEField<uint32_t, 0x0C0>;          // the PCR's processor block
  using IdealPrcb = BEField<uint32_t, 0x0C4>;     // the same block
  using InitialStack = BEField<uint32_t, 0x0D0>;  // stack body high
  using CreateTime = BEField<uint64_t, 0x130>;    // 100 ns units since 1 January 1601
  using ExitStatus = BEField<uint32_t, 0x140>;
  using List144 = ListHead<0x144>;                // empty
  using ThreadId = BEField<uint32_t, 0x14C>;
  using StartAddress = BEField<uint32_t, 0x150>;
  using List154 = ListHead<0x154>;                // empty
  using Word160 = BEField<uint32_t, 0x160>;        // 0
  using CreateOptions = BEField<uint32_t, 0x16C>;  // the creation flags
  using Flag17C = BEField<uint32_t, 0x17C>;        // 1
};

// The last fields end inside their records; the processor block is where the current-thread word is.
static_assert(Pcr::Prcb::kEnd <= Pcr::kSize && KThread::Flag17C::kEnd <= KThread::kSize);
static_assert(Pcr::CurrentThread::kOffset == Pcr::kPrcbOffset);
// The fields the synchronisation code reads, at the offsets it states in decimal.
static_assert(Pcr::CurrentIrql::kOffset == 24 && Pcr::CurrentThread::kOffset == 256);
static_assert(KThread::TlsSlots::kOffset == 104 && KThread::SignalState::kOffset == 4);
static_assert(KThread::kStackMarkerOffset + sizeof KThread::kStackMarker <= KThread::CriticalRegion::kOffset);

}  // namespace zq6k::thread
