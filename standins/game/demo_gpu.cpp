#include "demo_gpu.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo_frames.h"
#include "demo_shaders.h"
#include "gpu/pm4_writer.h"

namespace demo::gpu {

namespace {

namespace pm4 = zq6gpu::pm4;


// The ring: 2^12 eight-byte units, 32 KiB; the read pointer is written back every 2^6 bytes (16 dwords).
constexpr uint32_t kRingLog2Units = 12;
constexpr uint32_t kRingBytes = 8u << kRingLog2Units;
constexpr uint32_t kWriteBackLog2Bytes = 6;

constexpr uint32_t kCallbackCookie = 0x600DF00D;
constexpr uint32_t kWaitValue = 0x5EED5EED;

constexpr uint32_t kWidth = kDisplayWidth;
constexpr uint32_t kHeight = kDisplayHeight;
constexpr uint32_t kFrontBytes = kWidth * kHeight * 4;

// The data block, 64 KiB of physical memory, and what lies where in it.
struct DataBlock {
  static constexpr uint32_t kSize = 0x10000;
  static constexpr uint32_t kWriteBack = 0x0000;  // the read-pointer copy
  static constexpr uint32_t kFence = 0x0010;
  static constexpr uint32_t kWaitWord = 0x0020;    // written before the first frame
  static constexpr uint32_t kInterval = 0x0030;    // 8 bytes: KeDelayExecutionThread's interval
  static constexpr uint32_t kCallbackRecord = 0x0100;
  static constexpr uint32_t kVertices = 0x1000;    // the demo shader's vertices: x, y, z, colour
  static constexpr uint32_t kIndices = 0x1400;     // 16-bit
  static constexpr uint32_t kAluConstants = 0x1800;
  static constexpr uint32_t kIndirect = 0x2000;
  static constexpr uint32_t kIndirectDwords = 256;
  static constexpr uint32_t kFrontFetch = 0x3000;   // the front buffer's texture fetch constant, six words
  static constexpr uint32_t kBuiltinVertices = 0x3100;  // the built-in clear's vertices: x, y, z, r, g, b, a
};

// One big-endian word of the callback record. The GPU's threads write the record and the game's main
// thread reads it, so its words are handed over as the guest's aligned word accesses are (demo::Store32
// and Load32: release and acquire), not as plain bytes.
template <uint32_t Offset>
struct SharedWord {
  static_assert(Offset % 4 == 0);
  static uint32_t Load(const uint8_t* record) { return demo::Load32(record, Offset); }
  static void Store(uint8_t* record, uint32_t value) { demo::Store32(record, Offset, value); }
};

// What the interrupt callback keeps: the last call's values, its counters, and per source the PCR and r1
// of the thread it first ran on.
struct CallbackRecord {
  using Source = SharedWord<0x00>;
  using UserData = SharedWord<0x04>;
  using PcrWord0 = SharedWord<0x08>;
  using LinkRegister = SharedWord<0x0C>;
  using VerticalBlanks = SharedWord<0x10>;
  using Interrupts = SharedWord<0x14>;
  using BadCalls = SharedWord<0x18>;  // a call that saw a wrong PCR word, LR, r4 or r1
  using VblankPcr = SharedWord<0x20>;
  using VblankR1 = SharedWord<0x24>;
  using InterruptPcr = SharedWord<0x28>;
  using InterruptR1 = SharedWord<0x2C>;
  static constexpr uint32_t kSize = 0x30;
};

// The built-in microcode the game's D3D library loads inline: the console's clear-colour vertex shader and
// its passthrough pixel shader (the renderer knows them by their words' plain hash).
// The clear's program: an exec clause over instructions 2 to 4, of which 3 and 4 are vertex fetches of
// slot 0 (stride 7 dwords: the position x, y, z into register 1, then the colour r, g, b, a into
// register 0), and one ALU instruction at 5.
constexpr uint32_t kClearColorVertex[] = {
    0x00143002, 0x00001200, 0xC2000000, 0x00001005, 0x00001200, 0xC4000000, 0x00000000, 0x00000000, 0x00000000,
    0x00001000, 0x00390A88, 0x00000007, 0x00000000, 0x00260688, 0x00000307, 0x00000000, 0x6261F405, 0x198757A1};
constexpr uint32_t kPassthroughPixel[] = {0x00001001, 0x00001200, 0xC2000000, 0x00000000, 0x00000000,
                                          0x00000000, 0x00000000, 0xD599FBD3, 0x94BF59FC};

namespace reg = zq6gpu::reg;

constexpr uint32_t kModeColorDepth = 4;
constexpr uint32_t kSurfaceFourSamples = 2u << 16;  // surface information: sample count 4
constexpr uint32_t kModeCopy = 6;
constexpr uint32_t kPrimitiveTriangleList = 4;
constexpr uint32_t kPrimitiveRectangleList = 8;
constexpr uint32_t kConstantAlu = 0;
constexpr uint32_t kConstantFetch = 1;
constexpr uint32_t kEndian8In16 = 1;
constexpr uint32_t kEndian8In32 = 2;
constexpr uint32_t kWaitEqualMemory = 0x13;  // compare "equal", poll memory

std::atomic<uint32_t> g_record{0};  // guest address of the callback record; 0: none

// Test aid ZQ6_DEMO_BREAK_STACK: "main" breaks the stack of the game's main thread, "vblank" that of the
// thread its vertical-blank callback runs on, once a GPU scene has presented kStackBreakFrame frames.
enum class StackBreak { kNone, kMain, kVerticalBlank };
constexpr uint32_t kStackBreakFrame = 5;
StackBreak StackBreakAsked() {
  static const StackBreak asked = [] {
    const char* v = std::getenv("ZQ6_DEMO_BREAK_STACK");
    if (v && std::strcmp(v, "main") == 0) return StackBreak::kMain;
    if (v && std::strcmp(v, "vblank") == 0) return StackBreak::kVerticalBlank;
    return StackBreak::kNone;
  }();
  return asked;
}
std::atomic<bool> g_break_vertical_blank_stack{false};

// Says which thread it is, then sets its stack pointer into the first pages of the address space, where
// the system maps nothing, and pushes onto it: the fault leaves the kernel no stack to run a handler on,
// as at the end of a runaway recursion.
[[noreturn]] void BreakThisThreadsStack() {
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  std::fprintf(stderr, "demo: breaking the stack of thread %s\n", name);
  std::fflush(stderr);
  asm volatile("mov %0, %%rsp\n\tpush %%rax\n\tud2" : : "r"(uintptr_t{0x10000}) : "memory");
  __builtin_unreachable();
}

// What the run's GPU scenes share: the ring and the data block (never freed: the GPU may read them to
// the end), the write position, and what the ring has shown.
struct Device {
  Ring ring;
  uint32_t data = 0;  // guest address
  bool opened = false;
  bool absent = false;    // nothing executes the ring: no more GPU frames in this run
  bool no_vertical_blanks = false;
  uint64_t last_vblank_seen = 0;
};
Device g_device;

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint32_t FloatBits(float f) { return std::bit_cast<uint32_t>(f); }

// The front buffer as a 1280 x 720 RGBA8 texture at `at` (what VdSwap is given): its base address in bits
// 12 to 31 of the second word.
void StoreFrontFetch(Guest& guest, uint32_t at, uint32_t front) {
  guest.Store32(at, 0x00000002);
  guest.Store32(at + 4, PhysicalAddress(front) | 0x6);
  guest.Store32(at + 8, ((kHeight - 1) << 13) | (kWidth - 1));
}

}  // namespace

}  // namespace demo::gpu

// The game's graphics interrupt callback: r3 the source (0 vertical blank, 1 command stream), r4 the
// cookie it was registered with. It runs on the GPU's threads under the global lock.
DEMO_FUNCTION(demo::gpu::kInterruptCallbackAddress, GpuInterruptCallback) {
  using R = demo::gpu::CallbackRecord;
  const uint32_t record = demo::gpu::g_record.load(std::memory_order_acquire);
  if (!record) return;
  uint8_t* r = base + record;
  const uint32_t source = ctx.r3.u32;
  const uint32_t pcr = ctx.r13.u32;
  const uint32_t word0 = demo::Load32(base, pcr);
  const uint32_t lr = uint32_t(ctx.lr);
  R::Source::Store(r, source);
  R::UserData::Store(r, ctx.r4.u32);
  R::PcrWord0::Store(r, word0);
  R::LinkRegister::Store(r, lr);
  bool bad = word0 != 0 || lr != 0xBCBCBCBC || ctx.r4.u32 != demo::gpu::kCallbackCookie || source > 1;
  if (source <= 1) {
    // The thread's r1 must be the same at every call: the dispatch restores what it lowered.
    const bool vblank = source == 0;
    const uint32_t first_pcr = vblank ? R::VblankPcr::Load(r) : R::InterruptPcr::Load(r);
    const uint32_t first_r1 = vblank ? R::VblankR1::Load(r) : R::InterruptR1::Load(r);
    if (first_pcr == 0) {
      if (vblank) {
        R::VblankPcr::Store(r, pcr);
        R::VblankR1::Store(r, ctx.r1.u32);
      } else {
        R::InterruptPcr::Store(r, pcr);
        R::InterruptR1::Store(r, ctx.r1.u32);
      }
    } else if (first_pcr == pcr && first_r1 != ctx.r1.u32) {
      bad = true;
    }
    if (vblank && demo::gpu::g_break_vertical_blank_stack.load()) demo::gpu::BreakThisThreadsStack();
    if (vblank) {
      R::VerticalBlanks::Store(r, R::VerticalBlanks::Load(r) + 1);
    } else {
      R::Interrupts::Store(r, R::Interrupts::Load(r) + 1);
    }
  }
  if (bad) R::BadCalls::Store(r, R::BadCalls::Load(r) + 1);
  ctx.r3.u64 = 0;
}

namespace demo::gpu {

uint32_t AllocatePhysical(Guest& guest, uint32_t bytes, uint32_t highest) {
  constexpr uint32_t kPageReadWrite = 0x04;
  constexpr uint32_t kLargePages = 0x20000000;
  const uint32_t block =
      guest.Call(zq6lists::kImp_MmAllocatePhysicalMemoryEx, {0, bytes, kLargePages | kPageReadWrite, 0, highest, 0});
  if (block) std::memset(guest.base() + block, 0, bytes);
  return block;
}

CreatedShader CreateShader(Guest& guest, const shaders::Container& c) {
  CreatedShader s;
  s.container = AllocatePhysical(guest, (c.size + 15) & ~15u);
  if (!s.container) return s;
  std::memcpy(guest.base() + s.container, c.bytes, c.size);
  const uint32_t slot = c.vertex ? zq6lists::kOvr_sub_823CBE80 : zq6lists::kOvr_sub_823CBD70;
  s.object = guest.CallGame(slot, {s.container});
  if (!s.object) return s;
  const uint32_t info = demo::Load32(c.bytes, 24);
  const uint32_t offset = demo::Load32(c.bytes, info);
  const uint32_t size = demo::Load32(c.bytes, info + 4);
  s.microcode = guest.Load32(s.object + (c.vertex ? 32 : 24)) + offset;
  s.address = PhysicalAddress(s.microcode);
  s.dwords = size / 4;
  return s;
}

// ---- the ring -------------------------------------------------------------------------------------------

void Ring::Open(Guest& guest, uint32_t write_back_log2) const {
  guest.Call(zq6lists::kImp_VdInitializeRingBuffer, {address, log2_units});
  guest.Call(zq6lists::kImp_VdEnableRingBufferRPtrWriteBack, {write_back, write_back_log2});
}

uint32_t Ring::ReadPointer(Guest& guest) const { return guest.Load32(write_back); }

pm4::Writer Ring::Writer(Guest& guest) const { return pm4::Writer(guest.base() + address, bytes(), write_pointer); }

uint32_t Ring::Advance(const pm4::Writer& w, uint32_t start) {
  write_pointer = w.write_pointer();
  return (write_pointer + dwords() - start) % dwords();
}

void Ring::SleepMs(Guest& guest, uint32_t ms) const {
  const int64_t ticks = -int64_t(ms) * 10000;
  guest.Store32(interval, uint32_t(uint64_t(ticks) >> 32));
  guest.Store32(interval + 4, uint32_t(uint64_t(ticks)));
  guest.Call(zq6lists::kImp_KeDelayExecutionThread, {1, 0, interval});
}

bool Ring::WaitForRoom(Guest& guest, uint32_t want, std::chrono::nanoseconds limit) {
  const uint32_t n = dwords();
  const auto used = [&] { return (write_pointer + n - ReadPointer(guest) % n) % n; };
  auto since = std::chrono::steady_clock::now();
  uint32_t last = ReadPointer(guest);
  while (used() + want >= n) {
    if (std::chrono::steady_clock::now() - since > limit) return false;
    SleepMs(guest, 1);
    if (ReadPointer(guest) != last) {
      executed = true;
      last = ReadPointer(guest);
      since = std::chrono::steady_clock::now();
    }
  }
  if (ReadPointer(guest) != 0) executed = true;
  return true;
}

bool Ring::WaitUntilRead(Guest& guest, std::chrono::nanoseconds limit) {
  auto since = std::chrono::steady_clock::now();
  uint32_t last = ReadPointer(guest);
  while (last != write_pointer) {
    if (std::chrono::steady_clock::now() - since > limit) return false;
    SleepMs(guest, 1);
    if (ReadPointer(guest) != last) {
      last = ReadPointer(guest);
      since = std::chrono::steady_clock::now();
    }
  }
  return true;
}

void Ring::Swap(Guest& guest, uint32_t front_fetch) {
  constexpr uint32_t kWritePointerRegister = 0x7FC80714;
  pm4::Writer w = Writer(guest);
  while (write_pointer + kSwapRoom > dwords() && w.write_pointer() != 0) {
    w.Filler();
    write_pointer = w.write_pointer();
  }
  guest.Call(zq6lists::kImp_VdSwap, {address + 4 * write_pointer, front_fetch, kSwapRoom, 0, 0, 0});
  write_pointer = (write_pointer + kSwapRoom) % dwords();
  Contract()->mmio_store(kWritePointerRegister, write_pointer);
}

// ---- the run's GPU program ------------------------------------------------------------------------------

uint32_t GpuProgram::Physical(uint32_t a) const { return PhysicalAddress(a); }

namespace {

// After the run's last scene: the ring and the data block go once nothing reads them (the ring read to
// its end, or nothing ever executed it); a ring the GPU may still read stays.
void CloseDevice(Guest& guest) {
  Device& dev = g_device;
  if (!dev.opened) return;
  g_record.store(0, std::memory_order_release);
  Contract()->global_lock();
  Contract()->global_unlock();
  const bool unread = dev.ring.ReadPointer(guest) != dev.ring.write_pointer;
  if (!unread || !dev.ring.executed) {
    guest.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, dev.ring.address});
    guest.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, dev.data});
  }
  dev = Device{};
}

}  // namespace

uint32_t GpuProgram::Allocate(uint32_t bytes) {
  for (uint32_t& slot : blocks_) {
    if (slot) continue;
    slot = AllocatePhysical(guest_, bytes);
    return slot;
  }
  return 0;
}

// The game's vertex and pixel shader, created through its D3D functions from the containers it holds;
// IM_LOAD later names the physical address of each one's microcode.
bool GpuProgram::MakeShaders() {
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    if (std::strcmp(c.name, "demo_vs") != 0 && std::strcmp(c.name, "demo_ps") != 0) continue;
    const CreatedShader s = CreateShader(guest_, c);
    (c.vertex ? vs_container_ : ps_container_) = s.container;
    (c.vertex ? vs_object_ : ps_object_) = s.object;
    if (!s.object) return false;
    (c.vertex ? vs_address_ : ps_address_) = s.address;
    (c.vertex ? vs_dwords_ : ps_dwords_) = s.dwords;
  }
  return vs_address_ && ps_address_;
}

bool GpuProgram::Begin() {
  Device& dev = g_device;
  if (dev.absent) return false;  // said once, by the scene that found it
  const bool first = !dev.opened;
  if (first) {
    dev.ring.address = AllocatePhysical(guest_, kRingBytes);
    dev.data = AllocatePhysical(guest_, DataBlock::kSize);
    guest_.Check(dev.ring.address && dev.data, "gpu: physical memory for the ring and the data");
    if (!dev.ring.address || !dev.data) {
      for (uint32_t block : {dev.ring.address, dev.data}) {
        if (block) guest_.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, block});
      }
      dev = Device{};
      return false;
    }
    dev.ring.log2_units = kRingLog2Units;
    dev.ring.write_back = dev.data + DataBlock::kWriteBack;
    dev.ring.interval = dev.data + DataBlock::kInterval;
    guest_.Store32(dev.data + DataBlock::kWaitWord, kWaitValue);
    dev.opened = true;
    AfterLastScene(&CloseDevice);
  }
  front_ = AllocatePhysical(guest_, kFrontBytes);
  guest_.Check(front_ != 0, "gpu: physical memory for the front buffer");
  if (!front_) return false;
  const uint32_t d = dev.data;
  StoreFrontFetch(guest_, d + DataBlock::kFrontFetch, front_);
  g_record.store(d + DataBlock::kCallbackRecord, std::memory_order_release);

  const auto set_callback = [&] {
    guest_.Call(zq6lists::kImp_VdSetGraphicsInterruptCallback, {kInterruptCallbackAddress, kCallbackCookie});
  };
  if (first) {
    const bool callback_first = [] {
      const char* v = std::getenv("ZQ6_DEMO_GPU_CALLBACK_FIRST");
      return v && std::strcmp(v, "1") == 0;
    }();
    if (callback_first) set_callback();
    dev.ring.Open(guest_, kWriteBackLog2Bytes);
    if (!callback_first) set_callback();
  } else {
    set_callback();
  }
  if (!Prepare()) {
    guest_.Call(zq6lists::kImp_VdSetGraphicsInterruptCallback, {0, 0});
    Free();
    return false;
  }

  uint8_t* record = guest_.base() + d + DataBlock::kCallbackRecord;
  begin_ns_ = NowNs();
  vblanks_at_begin_ = CallbackRecord::VerticalBlanks::Load(record);
  interrupts_at_begin_ = CallbackRecord::Interrupts::Load(record);
  dev.last_vblank_seen = vblanks_at_begin_;
  drawing_ = true;
  return true;
}

// The GPU core's frames: the game's shaders and the data of its draws.
bool GpuProgram::Prepare() {
  const uint32_t d = g_device.data;
  // A rectangle (three corners) and a quad of two triangles, in pixels, with RGBA8 colours.
  const float rect[3][3] = {{160, 90, 0}, {1120, 90, 0}, {160, 630, 0}};
  for (uint32_t v = 0; v < 3; ++v) {
    for (uint32_t i = 0; i < 3; ++i) guest_.Store32(d + DataBlock::kVertices + 16 * v + 4 * i, FloatBits(rect[v][i]));
    guest_.Store32(d + DataBlock::kVertices + 16 * v + 12, 0xFF3080E0);
  }
  const float quad[4][3] = {{480, 270, 0}, {800, 270, 0}, {800, 450, 0}, {480, 450, 0}};
  for (uint32_t v = 0; v < 4; ++v) {
    for (uint32_t i = 0; i < 3; ++i) {
      guest_.Store32(d + DataBlock::kVertices + 0x100 + 16 * v + 4 * i, FloatBits(quad[v][i]));
    }
    guest_.Store32(d + DataBlock::kVertices + 0x100 + 16 * v + 12, 0xFFE0C040);
  }
  const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  for (uint32_t i = 0; i < 6; ++i) demo::Store16(guest_.base(), d + DataBlock::kIndices + 2 * i, indices[i]);
  const float clear_corners[3][7] = {{0, 0, 0, 0.1f, 0.1f, 0.2f, 1}, {1280, 0, 0, 0.1f, 0.1f, 0.2f, 1},
                                     {0, 720, 0, 0.1f, 0.1f, 0.2f, 1}};
  for (uint32_t v = 0; v < 3; ++v) {
    for (uint32_t i = 0; i < 7; ++i) {
      guest_.Store32(d + DataBlock::kBuiltinVertices + 28 * v + 4 * i, FloatBits(clear_corners[v][i]));
    }
  }
  for (uint32_t i = 0; i < 16; ++i) guest_.Store32(d + DataBlock::kAluConstants + 4 * i, FloatBits(float(i) / 16));
  // The shaders come after the device's set-up, as the game's do: the renderer learns them as they are
  // created.
  const bool shaders = MakeShaders();
  guest_.Check(shaders, "gpu: the game's shaders are created");
  return shaders;
}

uint32_t GpuProgram::ReadPointer() const { return g_device.ring.ReadPointer(guest_); }

void GpuProgram::SleepMs(uint32_t ms) { g_device.ring.SleepMs(guest_, ms); }

bool GpuProgram::GpuRuns() const {
  const Device& dev = g_device;
  return dev.ring.executed || CallbackRecord::VerticalBlanks::Load(guest_.base() + dev.data + DataBlock::kCallbackRecord) != 0;
}

bool GpuProgram::WaitForRoom(uint32_t dwords) {
  // Until the ring moved or a vertical blank came, a second is enough to tell that nothing executes the
  // ring (the runtime's own GPU neither reads it nor raises interrupts); once a GPU runs, a slow frame is
  // given much longer (the software GPU's start and first frames take tens of seconds on a loaded
  // machine).
  Ring& ring = g_device.ring;
  if (ring.WaitForRoom(guest_, dwords, Scaled(std::chrono::seconds(1)))) return true;
  return GpuRuns() && ring.WaitForRoom(guest_, dwords, Scaled(std::chrono::seconds(90)));
}

void GpuProgram::WriteIndirectBuffer(uint32_t frame) {
  // Part of the frame in an indirect buffer: the ALU constants, loaded from memory and set inline.
  const uint32_t d = g_device.data;
  pm4::Writer w(guest_.base() + d + DataBlock::kIndirect, DataBlock::kIndirectDwords * 4);
  w.LoadAluConstant(Physical(d + DataBlock::kAluConstants), kConstantAlu, 16, 16);
  const float scale[4] = {2.0f / kWidth, -2.0f / kHeight, 1, 1};
  const float offset[4] = {-1, 1, 0, float(frame % 60) / 60};
  uint32_t values[8];
  for (int i = 0; i < 4; ++i) values[i] = FloatBits(scale[i]);
  for (int i = 0; i < 4; ++i) values[4 + i] = FloatBits(offset[i]);
  w.SetConstant(kConstantAlu, 0, values, 8);
  indirect_dwords_ = w.write_pointer();
}

bool GpuProgram::Draw(uint32_t frame) {
  if (!drawing_) return false;
  Device& dev = g_device;
  if (!WaitForRoom(FrameBudget())) {
    drawing_ = false;
    if (!GpuRuns()) {
      dev.absent = true;
      Log(1, "demo: gpu: nothing executes the ring; no more GPU frames");
    } else {
      guest_.Check(false, "gpu: the ring moves on");
    }
    return false;
  }
  const uint32_t d = dev.data;
  const uint32_t start = dev.ring.write_pointer;
  pm4::Writer w = dev.ring.Writer(guest_);
  WriteFrame(w, frame);
  // The frame's fence, an interrupt, and a wait on a word the game wrote before.
  w.EventWriteShd(0, Physical(d + DataBlock::kFence) | kEndian8In32, frame + 1);
  w.Interrupt(1);
  w.WaitRegMem(kWaitEqualMemory, Physical(d + DataBlock::kWaitWord) | kEndian8In32, kWaitValue, 0xFFFFFFFF, 16);

  const uint32_t used = dev.ring.Advance(w, start);
  guest_.Check(used + Ring::kSwapRoom * 2 <= FrameBudget(), "gpu: a frame fits its budget in the ring");
  return true;
}

void GpuProgram::WriteFrame(pm4::Writer& w, uint32_t frame) {
  WriteIndirectBuffer(frame);
  const uint32_t d = g_device.data;

  // Surface, draw state and EDRAM mode.
  w.Registers(reg::kSurfaceInfo, {0, 0, 0x00000200});
  w.SetRegister(reg::kWindowScissorTl, 0);
  w.SetRegister(reg::kWindowScissorBr, (kHeight << 16) | kWidth);
  w.SetRegister(reg::kEdramMode, kModeColorDepth);
  w.SetRegister(reg::kColorMask, 0xF);
  w.RegisterPair(reg::kDepthControl, 0, reg::kBlendControl, 0x00010001);
  w.Registers(reg::kPrimitiveSetup, {0, 0});

  // The built-in clear first, loaded inline, drawn on the surface with four samples: the renderer applies
  // the same clear to the one-sample surface on the same EDRAM base (all of it), which the game's draws
  // then go over. The draw itself is held to a corner by the scissor: a software rasteriser spends a
  // frame's worth of time on four samples of every pixel.
  const uint32_t builtin = Physical(d + DataBlock::kBuiltinVertices);
  w.SetRegister(reg::kSurfaceInfo, kSurfaceFourSamples);
  w.SetRegister(reg::kWindowScissorBr, (8u << 16) | 8u);
  w.ImLoadImmediate(0, kClearColorVertex, std::size(kClearColorVertex));
  w.ImLoadImmediate(1, kPassthroughPixel, std::size(kPassthroughPixel));
  w.SetConstant(kConstantFetch, 0, {builtin & ~3u, ((3 * 7) << 2) | kEndian8In32});
  w.DrawAuto(kPrimitiveRectangleList, 3);
  w.SetRegister(reg::kSurfaceInfo, 0);
  w.SetRegister(reg::kWindowScissorBr, (kHeight << 16) | kWidth);

  // The vertex fetch constant of slot 0 and the ALU constants, partly from the indirect buffer.
  const uint32_t vertices = Physical(d + DataBlock::kVertices);
  w.SetConstant(kConstantFetch, 0, {vertices & ~3u, ((3 * 4) << 2) | kEndian8In32});
  w.IndirectBuffer(Physical(d + DataBlock::kIndirect), indirect_dwords_);

  // The game's shaders, at the addresses their creation registered, and its two draws.
  w.ImLoad(0, vs_address_, vs_dwords_);
  w.ImLoad(1, ps_address_, ps_dwords_);
  w.DrawAuto(kPrimitiveRectangleList, 3);
  const uint32_t quad = Physical(d + DataBlock::kVertices + 0x100);
  w.SetConstant(kConstantFetch, 0, {quad & ~3u, ((4 * 4) << 2) | kEndian8In32});
  w.DrawIndexed(0, kPrimitiveTriangleList, 6, Physical(d + DataBlock::kIndices), false, kEndian8In16);


  // The resolve of the frame into the front buffer: copy mode, the destination, the trigger draw.
  w.SetRegister(reg::kEdramMode, kModeCopy);
  w.Registers(reg::kCopyControl, {0, Physical(front_), (kHeight << 16) | kWidth, 6u << 7});
  w.SetRegister(reg::kColorClear, 0xFF000000);
  w.DrawAuto(kPrimitiveRectangleList, 3);
  w.SetRegister(reg::kEdramMode, kModeColorDepth);
}

void GpuProgram::Present(uint32_t frame) {
  Device& dev = g_device;
  dev.ring.Swap(guest_, dev.data + DataBlock::kFrontFetch);
  last_frame_ = frame + 1;
  ++frames_;
  if (frames_ == kStackBreakFrame) {
    if (StackBreakAsked() == StackBreak::kMain) BreakThisThreadsStack();
    if (StackBreakAsked() == StackBreak::kVerticalBlank) g_break_vertical_blank_stack.store(true);
  }
}

bool GpuProgram::PaceOnVerticalBlank() {
  Device& dev = g_device;
  if (!dev.data || dev.no_vertical_blanks) return false;
  const uint8_t* record = guest_.base() + dev.data + DataBlock::kCallbackRecord;
  const uint64_t start = NowNs();
  // One frame per vertical blank; none within 100 ms means they do not come.
  while (NowNs() - start < 100000000ull) {
    const uint32_t now = CallbackRecord::VerticalBlanks::Load(record);
    if (now > dev.last_vblank_seen) {
      dev.last_vblank_seen = now;
      return true;
    }
    SleepMs(1);
  }
  dev.no_vertical_blanks = true;  // the deadlines pace the rest
  return false;
}

void GpuProgram::End() {
  Device& dev = g_device;
  if (!dev.ring.address || !dev.data) {
    Free();
    return;
  }
  uint8_t* base = guest_.base();
  uint8_t* record = base + dev.data + DataBlock::kCallbackRecord;
  // Everything written is read before the checks. Until the ring or a vertical blank shows that a GPU
  // runs, a second is enough to tell that none does; once one does, the wait ends only when the ring
  // stops moving for long.
  bool read_to_end = true;
  if (drawing_ && frames_ > 0) {
    uint64_t since = NowNs();
    uint32_t last = ReadPointer();
    while (ReadPointer() != dev.ring.write_pointer) {
      const auto limit = Scaled(GpuRuns() || ReadPointer() != 0 ? std::chrono::seconds(20) : std::chrono::seconds(1));
      if (NowNs() - since > uint64_t(limit.count())) break;
      SleepMs(1);
      if (ReadPointer() != last) {
        last = ReadPointer();
        since = NowNs();
      }
    }
    if (ReadPointer() == dev.ring.write_pointer) {
      dev.ring.executed = true;
    } else if (!GpuRuns() && ReadPointer() == 0) {
      Log(1, "demo: gpu: nothing executes the ring; no more GPU frames");
      dev.absent = true;
      drawing_ = false;
    } else {
      guest_.Check(false, "gpu: the ring is read to its end");
      read_to_end = false;
    }
  }
  const uint64_t elapsed_ns = NowNs() - begin_ns_;
  const uint32_t vblanks = CallbackRecord::VerticalBlanks::Load(record) - uint32_t(vblanks_at_begin_);
  const uint32_t interrupts = CallbackRecord::Interrupts::Load(record) - interrupts_at_begin_;
  // The callback ends: later interrupts find none, and one already dispatched (they run under the global
  // lock) has finished once the lock was free.
  guest_.Call(zq6lists::kImp_VdSetGraphicsInterruptCallback, {0, 0});
  Contract()->global_lock();
  Contract()->global_unlock();
  if (!dev.ring.executed) {
    Free();
    return;
  }

  guest_.Check(CallbackRecord::BadCalls::Load(record) == 0,
               "gpu: every interrupt callback saw PCR word 0, LR 0xBCBCBCBC, its cookie and its thread's r1");
  guest_.Check(interrupts == frames_, "gpu: every INTERRUPT packet reached the callback");
  guest_.Check(guest_.Load32(dev.data + DataBlock::kFence) == last_frame_, "gpu: the last fence holds the last frame");
  // Afterwards, outside any callback (the dispatches hold the global lock), each GPU thread's PCR has its
  // first word back.
  Contract()->global_lock();
  const uint32_t pcrs[2] = {CallbackRecord::VblankPcr::Load(record), CallbackRecord::InterruptPcr::Load(record)};
  bool restored = true;
  for (uint32_t pcr : pcrs) {
    if (pcr && demo::Load32(base, pcr) == 0) restored = false;
  }
  Contract()->global_unlock();
  guest_.Check(restored, "gpu: the GPU threads' PCR words are back after the callbacks");

  const char* hz = std::getenv("ZQ6_VBLANK_HZ");
  if ((!hz || !*hz) && elapsed_ns >= 500000000ull) {
    const double rate = double(vblanks) * 1e9 / double(elapsed_ns);
    guest_.Check(rate > 30 && rate < 90, "gpu: vertical blanks come at about 60 per second");
  }
  char line[160];
  std::snprintf(line, sizeof line, "demo: gpu: %u frames, %u vertical blanks in %.2f s, %u interrupts", frames_,
                vblanks, double(elapsed_ns) / 1e9, interrupts);
  Log(1, line);
  // What the GPU may still read stays.
  if (read_to_end) Free();
}

void GpuProgram::Free() {
  for (uint32_t* block : {&front_, &vs_container_, &ps_container_, &vs_object_, &ps_object_}) {
    if (*block) guest_.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, *block});
    *block = 0;
  }
  for (uint32_t& block : blocks_) {
    if (block) guest_.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, block});
    block = 0;
  }
}

// ---- scenes with a ring of their own ---------------------------------------------------------------------

namespace {

// The ring scenes' data block: the ring's records, then the scene's own data from kSceneData on.
struct RingSceneData {
  static constexpr uint32_t kWriteBack = 0x00;
  static constexpr uint32_t kFrontFetch = 0x10;  // the front buffer's six-word texture fetch constant
  static constexpr uint32_t kInterval = 0x30;
};
constexpr uint32_t kRingSceneLog2Units = 15;  // 256 KiB: room for several frames, so that an unpaced run seldom waits
// The most a ring scene waits for the GPU to read on (stretched on a slower build): a GPU that reads
// nothing for that long has stopped.
constexpr auto kRingSceneWait = std::chrono::seconds(20);

}  // namespace

uint32_t RingScene::Allocate(uint32_t bytes, uint32_t highest) {
  const uint32_t block = AllocatePhysical(guest_, bytes, highest);
  blocks_.push_back(block);
  return block;
}

CreatedShader RingScene::MakeShader(const shaders::Container& c) {
  const CreatedShader s = CreateShader(guest_, c);
  blocks_.push_back(s.container);
  blocks_.push_back(s.object);
  return s;
}

bool RingScene::OpenRing(uint32_t data_bytes) {
  ring_.log2_units = kRingSceneLog2Units;
  ring_.address = Allocate(ring_.bytes());
  data_ = Allocate(data_bytes);
  front_ = Allocate(kFrontBytes);
  const bool ok = ring_.address && data_ && front_;
  guest_.Check(ok, name_ + ": physical memory for the ring, its data and the front buffer");
  if (!ok) return false;
  ring_.write_back = data_ + RingSceneData::kWriteBack;
  ring_.interval = data_ + RingSceneData::kInterval;
  StoreFrontFetch(guest_, data_ + RingSceneData::kFrontFetch, front_);
  ring_.Open(guest_, 6);
  return true;
}

bool RingScene::WaitForFrameRoom() {
  if (ring_.WaitForRoom(guest_, frame_budget_, Scaled(kRingSceneWait))) return true;
  guest_.Check(false, name_ + ": the ring moves on");
  drawing_ = false;
  return false;
}

bool RingScene::WaitUntilRead() {
  if (ring_.WaitUntilRead(guest_, Scaled(kRingSceneWait))) return true;
  guest_.Check(false, name_ + ": the ring is read to its end");
  drawing_ = false;
  return false;
}

pm4::Writer RingScene::BeginFrame() {
  frame_start_ = ring_.write_pointer;
  pm4::Writer w = ring_.Writer(guest_);
  w.Registers(reg::kSurfaceInfo, {0, 0, 0x00000200});
  w.SetRegister(reg::kWindowScissorTl, 0);
  w.SetRegister(reg::kWindowScissorBr, (kHeight << 16) | kWidth);
  w.SetRegister(reg::kColorMask, 0xF);
  w.RegisterPair(reg::kDepthControl, 0, reg::kBlendControl, 0x00010001);
  w.Registers(reg::kColorControl, {0});
  w.Registers(reg::kPrimitiveSetup, {0, 0});
  const uint32_t one = FloatBits(1), zero = FloatBits(0);
  w.Registers(reg::kViewportXScale, {one, zero, one, zero, one, zero});
  // The same vertex constants for every draw of the frame: uploaded once.
  const uint32_t constants[8] = {one, zero, zero, one, zero, one, zero, one};
  w.SetConstant(kConstantAlu, 0, constants, 8);
  return w;
}

void RingScene::EndFrame(pm4::Writer& w) {
  w.SetRegister(reg::kEdramMode, kModeCopy);
  w.Registers(reg::kCopyControl, {0, PhysicalAddress(front_), (kHeight << 16) | kWidth, 6u << 7});
  w.DrawAuto(kPrimitiveRectangleList, 3);
  w.SetRegister(reg::kEdramMode, kModeColorDepth);
  const uint32_t used = ring_.Advance(w, frame_start_);
  guest_.Check(used + 2 * Ring::kSwapRoom <= frame_budget_, name_ + ": a frame fits its budget in the ring");
}

void RingScene::Present(uint32_t) { ring_.Swap(guest_, data_ + RingSceneData::kFrontFetch); }

bool RingScene::Finish() {
  if (drawing_ && !WaitUntilRead()) return false;
  for (uint32_t block : blocks_) {
    if (block) guest_.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, block});
  }
  blocks_.clear();
  return true;
}

}  // namespace demo::gpu
