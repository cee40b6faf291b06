#include "diagnostics/d3d_probe.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"

namespace zq6gfx::d3d {

namespace detail {
bool g_probe_on = false;
}  // namespace detail

namespace {

constexpr uint32_t kEventSlots = 1u << 21;  // 128 MiB of events
constexpr uint32_t kRecordLimit = 1500;     // recorded enters per function outside the window
constexpr uint32_t kDumpBytes = 64;
constexpr uint32_t kCaptureLimit = 0x4000;  // bytes of one PM4 capture
constexpr uint32_t kDevicePosition = 48;    // the device's command-buffer position word
constexpr uint16_t kFrameFunction = 0xFFFF;
constexpr uint32_t kNoWord = 0xFFFFFFFF;
constexpr uint32_t kNoWindow = 0xFFFFFFFF;
constexpr timespec kCycle = {0, 500'000'000};

enum Kind : uint8_t { kEnter = 0, kLeave = 1, kFrame = 2 };

struct ProbeEvent {
  uint32_t seq;
  uint16_t fn;
  uint8_t kind;
  uint8_t thread;
  uint32_t args[6];
  uint32_t value;
  uint32_t deref[6];
  uint32_t frame;
};
static_assert(sizeof(ProbeEvent) == 64 && offsetof(ProbeEvent, args) == 8 && offsetof(ProbeEvent, value) == 32 &&
              offsetof(ProbeEvent, deref) == 36 && offsetof(ProbeEvent, frame) == 60);

struct PointerDump {
  uint32_t seq;
  uint8_t kind;
  uint8_t arg;
  uint16_t zero;
  uint8_t bytes[kDumpBytes];
};
static_assert(sizeof(PointerDump) == 72 && offsetof(PointerDump, bytes) == 8);

struct Pm4Capture {
  uint32_t seq;
  uint32_t first;  // guest address of the first captured word
  uint32_t count;  // words that follow
};
static_assert(sizeof(Pm4Capture) == 12);

// One output file that reports its first failed write, after which its later records are lost.
struct OutputFile {
  std::string path;
  FILE* file = nullptr;
  bool failed = false;
  off_t whole = 0;  // the bytes of whole records the last good flush put in the file
};

struct Recorder {
  std::string prefix;
  ProbeEvent* events = nullptr;  // kEventSlots, zeroed
  // A slot is written to .events only once its filler has published it here: the reserved count alone
  // would let the recorder thread write an event that is still being filled.
  std::atomic<uint8_t>* ready = nullptr;
  std::atomic<uint32_t> event_count{0};
  std::atomic<uint32_t> flushed{0};
  std::array<std::atomic<uint32_t>, kProbeFunctionCount> recorded{};
  std::array<std::atomic<uint64_t>, kProbeFunctionCount> totals{};
  std::atomic<uint32_t> frame{0};
  std::atomic<uint32_t> device{0};
  uint32_t window_first = kNoWindow;
  uint32_t window_count = 0;
  std::thread thread;
  bool stop = false;
  OutputFile events_file;
  OutputFile dumps_file;
  OutputFile pm4_file;
  std::mutex mutex;  // every write and flush of the dump and PM4 files
  std::atomic<bool> full_reported{false};
  std::string counts_trouble;  // recorder thread only: why .counts was last not written, "" once it was
};

// Never destroyed: game threads may call in until the process is gone.
Recorder* g_rec = nullptr;
TestProbe* g_test_probe = nullptr;
std::atomic<uint8_t> g_thread_numbers{0};
thread_local int t_thread_number = -1;
thread_local std::vector<uint32_t> t_cmd_stack;

void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "D3DPROBE %s\n", text);
}

// Neither in the lowest nor in the highest 64 KiB of the guest space.
constexpr bool ReadableLooking(uint32_t address) { return address + 0x10000u >= 0x20000u; }
constexpr bool PointerLike(uint32_t word) { return (word & 3) == 0 && ReadableLooking(word); }

// Copies guest bytes through the kernel's view of this process, so an unmapped or protected page fails
// the read instead of faulting. Bytes past guest address 2^32 would be the host-only view above the guest
// space: such a read fails too.
bool SafeRead(const uint8_t* base, uint32_t guest, void* out, uint32_t bytes) {
  if (!ReadableLooking(guest) || uint64_t{guest} + bytes > (uint64_t{1} << 32)) return false;
  if (bytes == 0) return true;
  iovec local = {out, bytes};
  iovec remote = {const_cast<uint8_t*>(base) + guest, bytes};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(bytes);
}

bool ReadWord(const uint8_t* base, uint32_t guest, uint32_t* word) {
  uint32_t be;
  if (!SafeRead(base, guest, &be, 4)) return false;
  *word = __builtin_bswap32(be);
  return true;
}

uint8_t ThreadNumber() {
  if (t_thread_number < 0) t_thread_number = g_thread_numbers.fetch_add(1, std::memory_order_relaxed);
  return static_cast<uint8_t>(t_thread_number);
}

bool InWindow(const Recorder& r) {
  if (r.window_count == 0) return false;
  const uint32_t frame = r.frame.load(std::memory_order_relaxed);
  return frame >= r.window_first && frame < r.window_first + r.window_count;  // modulo 2^32
}

// The device's command-buffer position, or false when there is none to read.
bool SamplePosition(const Recorder& r, const uint8_t* base, uint32_t* position) {
  const uint32_t device = r.device.load(std::memory_order_relaxed);
  if (device == 0 || (device & 3) != 0) return false;
  return ReadWord(base, device + kDevicePosition, position);
}

// After the first failed write (a full disk) the file is closed and cut back to the records the last good
// flush wrote, so that it never ends in part of a record; the later records are lost.
void GiveUp(OutputFile& out, int error) {
  out.failed = true;
  Line("writing %s failed: %s; later records of this file are lost", out.path.c_str(), std::strerror(error));
  const int fd = dup(fileno(out.file));
  std::fclose(out.file);  // may still write what stdio holds: cut after it
  out.file = nullptr;
  if (fd < 0) return;
  if (ftruncate(fd, out.whole) != 0) Line("cannot cut %s back to its whole records: %s", out.path.c_str(), std::strerror(errno));
  close(fd);
}

void WriteRecord(OutputFile& out, const void* data, size_t bytes) {
  if (out.file && std::fwrite(data, 1, bytes, out.file) != bytes) GiveUp(out, errno);
}

void FlushRecords(OutputFile& out) {
  if (!out.file) return;
  if (std::fflush(out.file) != 0) {
    GiveUp(out, errno);
    return;
  }
  out.whole = ftello(out.file);
}

uint32_t Record(Recorder& r, uint16_t fn, uint8_t kind, uint32_t value, const ProbeArgs& args, const uint8_t* base) {
  const uint32_t seq = r.event_count.fetch_add(1, std::memory_order_relaxed);
  if (seq >= kEventSlots) {
    if (!r.full_reported.exchange(true, std::memory_order_relaxed)) {
      Line("the event buffer is full (%u events): later calls are counted, not recorded", kEventSlots);
    }
    return seq;
  }
  ProbeEvent& e = r.events[seq];
  e.seq = seq;
  e.fn = fn;
  e.kind = kind;
  e.thread = ThreadNumber();
  for (size_t i = 0; i < args.size(); ++i) e.args[i] = args[i];
  e.value = value;
  for (size_t i = 0; i < args.size(); ++i) {
    uint32_t word;
    e.deref[i] = PointerLike(args[i]) && ReadWord(base, args[i], &word) ? word : kNoWord;
  }
  e.frame = r.frame.load(std::memory_order_relaxed);
  r.ready[seq].store(1, std::memory_order_release);
  return seq;
}

void DumpPointers(Recorder& r, uint32_t seq, uint8_t kind, const ProbeArgs& args, const uint8_t* base) {
  const uint32_t device = r.device.load(std::memory_order_relaxed);
  for (uint8_t i = 0; i < args.size(); ++i) {
    const uint32_t a = args[i];
    if (a == device || !PointerLike(a)) continue;
    PointerDump dump{seq, kind, i, 0, {}};
    if (!SafeRead(base, a, dump.bytes, kDumpBytes)) continue;
    std::lock_guard lock(r.mutex);
    WriteRecord(r.dumps_file, &dump, sizeof dump);
  }
}

// The PM4 words a call wrote: from its start position + 4 up to and including its end position.
void Capture(Recorder& r, uint32_t seq, uint32_t start, const uint8_t* base) {
  uint32_t end;
  if (r.device.load(std::memory_order_relaxed) == 0 || start == 0 || !SamplePosition(r, base, &end)) return;
  if (!(start < end) || end - start > kCaptureLimit) return;
  const Pm4Capture header{seq, start + 4, (end - start) / 4};
  uint8_t words[kCaptureLimit];
  if (!SafeRead(base, header.first, words, header.count * 4)) return;
  std::lock_guard lock(r.mutex);
  if (!r.pm4_file.file) return;
  WriteRecord(r.pm4_file, &header, sizeof header);
  WriteRecord(r.pm4_file, words, header.count * 4);
}

// ---- the recorder thread ---------------------------------------------------------------------------

void SleepOneCycle() {
  timespec left = kCycle;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void WriteEvents(Recorder& r) {
  if (!r.events_file.file) return;
  const uint32_t reserved = std::min(r.event_count.load(std::memory_order_relaxed), kEventSlots);
  const uint32_t from = r.flushed.load(std::memory_order_relaxed);
  uint32_t to = from;
  // Only the completed prefix: a slot still being filled stops this cycle, the next goes on from it.
  while (to < reserved && r.ready[to].load(std::memory_order_acquire)) ++to;
  if (to == from) return;
  WriteRecord(r.events_file, r.events + from, size_t{to - from} * sizeof(ProbeEvent));
  FlushRecords(r.events_file);
  r.flushed.store(to, std::memory_order_relaxed);
}

// Why an open of the safe open failed, in words: its refusal (which names the file) or the system's error.
std::string WhyNotOpened(const std::string& refusal, int error) {
  return error == EINVAL && !refusal.empty() ? refusal : std::strerror(error);
}

// Replaces .counts whole as one step (unsynced: it is written again every cycle), so a reader never finds
// it empty or cut; its temporary is this process's own, so two processes given one prefix never write
// into each other's. A failure is told once, and again only when its cause changes or after a cycle that
// wrote the file.
void WriteCounts(Recorder& r) {
  const std::string path = r.prefix + ".counts";
  std::string text;
  char line[64];
  for (uint32_t i = 0; i < kProbeFunctionCount; ++i) {
    const uint64_t total = r.totals[i].load(std::memory_order_relaxed);
    if (!total) continue;
    std::snprintf(line, sizeof line, "%u %08X %llu\n", i, kProbeFunctions[i], static_cast<unsigned long long>(total));
    text += line;
  }
  text += "frames " + std::to_string(r.frame.load(std::memory_order_relaxed)) + "\n";
  if (r.window_count) text += "window " + std::to_string(r.window_first) + " " + std::to_string(r.window_count) + "\n";
  std::string refusal;
  if (zq6os::ReplaceFile(path, text, &refusal, {zq6os::Durability::kCached})) {
    r.counts_trouble.clear();
    return;
  }
  const std::string why = WhyNotOpened(refusal, errno);
  if (why != r.counts_trouble) Line("cannot write %s: %s", path.c_str(), why.c_str());
  r.counts_trouble = why;
}

void RecorderThread(Recorder* r) {
  while (!r->stop) {
    SleepOneCycle();
    WriteEvents(*r);
    {
      std::lock_guard lock(r->mutex);
      FlushRecords(r->dumps_file);
      FlushRecords(r->pm4_file);
    }
    WriteCounts(*r);
  }
}

// ---- the start ------------------------------------------------------------------------------------------

// Two decimal numbers and one colon, each at most 4294967295; nothing else. False for anything else.
bool ParseWindow(std::string_view text, uint32_t* first, uint32_t* count) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t values[2];
  const std::string_view parts[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int k = 0; k < 2; ++k) {
    if (parts[k].empty() || parts[k].size() > 10) return false;
    values[k] = 0;
    for (char c : parts[k]) {
      if (c < '0' || c > '9') return false;
      values[k] = values[k] * 10 + static_cast<uint64_t>(c - '0');
    }
    if (values[k] > 0xFFFFFFFFu) return false;
  }
  *first = static_cast<uint32_t>(values[0]);
  *count = static_cast<uint32_t>(values[1]);
  return true;
}

void OpenOutput(OutputFile& out, const std::string& path) {
  out.path = path;
  std::string refusal;
  out.file = zq6os::OpenStream(path, "wb", &refusal);
  if (!out.file) Line("cannot create %s: %s", path.c_str(), WhyNotOpened(refusal, errno).c_str());
}

// Whole or not at all: a full disk leaves no cut list.
void WriteFunctions(const std::string& path) {
  std::string text;
  char line[32];
  for (uint32_t i = 0; i < kProbeFunctionCount; ++i) {
    text.append(line, size_t(std::snprintf(line, sizeof line, "%u %08X\n", i, kProbeFunctions[i])));
  }
  std::string why;
  if (!zq6os::ReplaceFile(path, text, &why)) Line("cannot create %s: %s", path.c_str(), why.c_str());
}

void CloseOutputs(Recorder& r) {
  for (OutputFile* out : {&r.events_file, &r.dumps_file, &r.pm4_file}) {
    if (out->file) std::fclose(out->file);
    out->file = nullptr;
  }
}

void Start() {
  const char* prefix = zq6os::SwitchText("ZQ6_D3D_PROBE");
  if (!prefix || !*prefix) return;
  auto* r = new (std::nothrow) Recorder;
  if (!r) {
    Line("cannot allocate the recorder: the probe stays off");
    return;
  }
  r->prefix = prefix;
  const char* window = zq6os::SwitchText("ZQ6_D3D_PROBE_WINDOW");
  if (window && *window && !ParseWindow(window, &r->window_first, &r->window_count)) {
    Line("ZQ6_D3D_PROBE_WINDOW=\"%s\" ignored: not FIRST:COUNT in two decimal numbers", window);
    r->window_first = kNoWindow;
    r->window_count = 0;
  }
  if (r->window_count == 0) r->window_first = kNoWindow;

  // calloc: the kernel hands out zeroed pages, touched only as events fill them.
  r->events = static_cast<ProbeEvent*>(std::calloc(kEventSlots, sizeof(ProbeEvent)));
  r->ready = static_cast<std::atomic<uint8_t>*>(std::calloc(kEventSlots, sizeof(std::atomic<uint8_t>)));
  if (!r->events || !r->ready) {
    Line("cannot allocate the event buffer (%u MiB): the probe stays off",
         static_cast<unsigned>(size_t{kEventSlots} * sizeof(ProbeEvent) >> 20));
    return;
  }

  WriteFunctions(r->prefix + ".functions");
  OpenOutput(r->events_file, r->prefix + ".events");
  if (r->window_count) {
    OpenOutput(r->dumps_file, r->prefix + ".dumps");
    OpenOutput(r->pm4_file, r->prefix + ".pm4");
  }
  std::string reason;
  r->thread = zq6os::TryStartThread(&reason, RecorderThread, r);
  if (!r->thread.joinable()) {
    Line("cannot start the recorder thread: %s; the probe stays off", reason.c_str());
    CloseOutputs(*r);
    return;
  }

  std::fprintf(stderr, "D3DPROBE recording the %u functions of the D3D block to %s.* (first %u calls of each%s)\n",
               kProbeFunctionCount, r->prefix.c_str(), kRecordLimit,
               r->window_count ? "; every call, with pointer dumps and PM4, in frames " : "");
  if (r->window_count) {
    std::fprintf(stderr, "D3DPROBE window: frames %u to %u\n", r->window_first, r->window_first + r->window_count - 1);
  }
  g_rec = r;
  detail::g_probe_on = true;
}

}  // namespace

// Once per process, in the process that hosts the game, before its code can call a probed function: the
// launcher and the mapper inherit the switch too, and must leave the game's files alone.
void StartProbe() {
  static std::once_flag started;
  std::call_once(started, Start);
}

// ---- entry points ------------------------------------------------------------------------------------

uint32_t ProbeIndexOf(uint32_t address) {
  if (g_test_probe) return g_test_probe->IndexOf(address);
  const uint32_t* found = std::lower_bound(std::begin(kProbeFunctions), std::end(kProbeFunctions), address);
  return found != std::end(kProbeFunctions) && *found == address
             ? static_cast<uint32_t>(found - std::begin(kProbeFunctions))
             : kNotProbed;
}

void ProbeEnter(uint32_t index, const ProbeArgs& args, const uint8_t* base) {
  if (g_test_probe) return g_test_probe->Enter(index, args, base);
  Recorder* r = g_rec;
  if (!r) return;
  r->totals[index].fetch_add(1, std::memory_order_relaxed);
  if (InWindow(*r)) {
    uint32_t position = 0;
    if (!SamplePosition(*r, base, &position)) position = 0;
    t_cmd_stack.push_back(position);
    r->recorded[index].fetch_add(1, std::memory_order_relaxed);
    const uint32_t seq = Record(*r, static_cast<uint16_t>(index), kEnter, 0, args, base);
    DumpPointers(*r, seq, kEnter, args, base);
  } else if (r->recorded[index].fetch_add(1, std::memory_order_relaxed) < kRecordLimit) {
    Record(*r, static_cast<uint16_t>(index), kEnter, 0, args, base);
  }
}

void ProbeLeave(uint32_t index, uint32_t result, const ProbeArgs& args, const uint8_t* base) {
  if (g_test_probe) return g_test_probe->Leave(index, result, args, base);
  Recorder* r = g_rec;
  if (!r) return;
  if (!t_cmd_stack.empty() && InWindow(*r)) {
    const uint32_t start = t_cmd_stack.back();
    t_cmd_stack.pop_back();
    const uint32_t seq = Record(*r, static_cast<uint16_t>(index), kLeave, result, args, base);
    DumpPointers(*r, seq, kLeave, args, base);
    Capture(*r, seq, start, base);
  } else if (r->recorded[index].load(std::memory_order_relaxed) <= kRecordLimit) {
    Record(*r, static_cast<uint16_t>(index), kLeave, result, args, base);
  }
}

void ProbeFrameMark(const ProbeArgs& args, const uint8_t* base) {
  if (g_test_probe) return g_test_probe->FrameMark(args, base);
  Recorder* r = g_rec;
  if (!r) return;
  const uint32_t frame = r->frame.fetch_add(1, std::memory_order_relaxed) + 1;
  const ProbeArgs words = {frame, args[0], args[1], args[2], args[3], args[4]};
  const uint32_t seq = Record(*r, kFrameFunction, kFrame, frame, words, base);
  if (InWindow(*r)) DumpPointers(*r, seq, kFrame, words, base);
}

void ProbeSetDevice(uint32_t device) {
  if (g_test_probe) return g_test_probe->SetDevice(device);
  if (Recorder* r = g_rec) r->device.store(device, std::memory_order_relaxed);
}

void InstallTestProbe(TestProbe* probe) {
  g_test_probe = probe;
  detail::g_probe_on = probe != nullptr || g_rec != nullptr;
}

namespace detail {

void ProbedCall(uint32_t index, PPCFunc* original, PPCContext& ctx, uint8_t* base) {
  const ProbeArgs args = {ctx.r3.u32, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, ctx.r7.u32, ctx.r8.u32};
  ProbeEnter(index, args, base);
  original(ctx, base);
  ProbeLeave(index, ctx.r3.u32, args, base);
}

}  // namespace detail

}  // namespace zq6gfx::d3d
