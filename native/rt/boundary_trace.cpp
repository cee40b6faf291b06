#include "rt/boundary_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "os/json_text.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/written_file.h"
#include "os/zq6os.h"
#include "zq6_lists.h"

namespace zq6rt::trace {

#define ZQ6_IMPORT_NAME(slot, name, kind) #name,
const char* const kImportNames[kImportNameCount] = {ZQ6_IMPORT_LIST(ZQ6_IMPORT_NAME)};
#undef ZQ6_IMPORT_NAME
static_assert(zq6lists::kImportCount == kImportNameCount);

namespace detail {
std::atomic<bool> g_enabled{false};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kCounterSlots = 512;
constexpr size_t kPendingReserve = 16384;
constexpr const char* kPseudoNames[] = {"<mmio_load>", "<mmio_store>", "<resolve_indirect>"};
constexpr uint64_t kDefaultFull = 2000;
constexpr uint64_t kDefaultSample = 128;
constexpr long kFlushPeriodNs = 25'000'000;
constexpr unsigned kCountsEveryPasses = 40;

struct State {
  std::mutex mutex;  // guards pending only
  std::vector<TraceEvent> pending;
  std::vector<std::string> names;           // index = event id
  std::map<uint32_t, std::string> threads;  // thread id -> name
  std::thread flusher;
  std::string path;
  int fd = -1;
  bool seekable = false;  // a regular file (not a pipe): batches are written at their own place
  Clock::time_point start;
  uint64_t written = 0;  // whole events that reached the events file
  uint64_t full = kDefaultFull;
  uint64_t sample = kDefaultSample;  // never 0
  // Failed writes, each told once per cause: of the events file, and of the two JSON files. The JSON
  // files are replaced whole, unsynced: they are written again every second and at the end.
  zq6os::FailureLine event_failures{"ZQ6_BOUNDARY_TRACE"};
  zq6os::FileWriter json_writer{"ZQ6_BOUNDARY_TRACE", {zq6os::Durability::kCached}};
};

// Made on first use and never destroyed: a record in progress on another thread while the process
// exits must still find it.
State& S() {
  static State* state = new State;
  return *state;
}

std::atomic<uint64_t> g_counts[kCounterSlots];
std::atomic<uint64_t> g_recorded[kCounterSlots];
std::atomic<uint64_t> g_dropped{0};  // recorded events that never reached the events file
std::atomic<uint32_t> g_seq{0};
std::atomic<bool> g_stop{false};
thread_local uint32_t t_thread_id = 0;  // 0 until the thread's first recorded event

uint32_t ThreadId() {
  if (t_thread_id == 0) t_thread_id = static_cast<uint32_t>(zq6os::CurrentThreadId());
  return t_thread_id;
}

// Unset or empty: the fallback. Otherwise the leading decimal digits (none: 0), saturating.
uint64_t ParseSetting(const char* text, uint64_t fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// A text of the trace as a JSON string: control characters and blanks as spaces (a command line's tabs and
// line feeds only separate its words), the rest as every JSON file of the host writes it.
std::string JsonEscape(std::string_view text) {
  std::string blanked(text);
  for (char& c : blanked) {
    if (static_cast<unsigned char>(c) <= 0x20) c = ' ';
  }
  return zq6os::JsonString(blanked);
}

// Writes until done, a failure or a write of nothing; returns the bytes written. With an offset the
// bytes go there (the file position is not used).
size_t WriteFully(int fd, const char* data, size_t size, off_t offset = -1) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = offset < 0 ? write(fd, data + done, size - done)
                                 : pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string MetaText(const State& s) {
  std::string out = "{\"version\":1,\"event_size\":" + std::to_string(sizeof(TraceEvent)) +
                    ",\"full\":" + std::to_string(s.full) + ",\"sample\":" + std::to_string(s.sample) +
                    ",\"pid\":" + std::to_string(zq6os::CurrentProcessId()) + ",\"argv\":" +
                    JsonEscape(zq6os::CommandLine()) + ",\"imports\":[";
  for (size_t id = 0; id < s.names.size(); ++id) {
    if (id != 0) out += ',';
    out += JsonEscape(s.names[id]);
  }
  return out + "]}\n";
}

std::string CountsText(const State& s) {
  std::string out = "{\"events_written\":" + std::to_string(s.written) + ",\"counts\":{";
  bool first = true;
  for (size_t id = 0; id < s.names.size(); ++id) {
    const uint64_t calls = g_counts[id].load(std::memory_order_relaxed);
    if (calls == 0) continue;
    if (!first) out += ',';
    first = false;
    out += JsonEscape(s.names[id]) + ":[" + std::to_string(calls) + ',' +
           std::to_string(g_recorded[id].load(std::memory_order_relaxed)) + ']';
  }
  out += "},\"threads\":{";
  first = true;
  for (const auto& [tid, name] : s.threads) {
    if (!first) out += ',';
    first = false;
    out += '"' + std::to_string(tid) + "\":" + JsonEscape(name);
  }
  out += '}';
  // Only a trace that lost events says so; a complete one keeps the plain three keys.
  if (const uint64_t dropped = g_dropped.load(std::memory_order_relaxed)) {
    out += ",\"events_dropped\":" + std::to_string(dropped);
  }
  return out + "}\n";
}

void WriteCounts() {
  State& s = S();
  s.json_writer.Replace(s.path + ".counts.json", CountsText(s));
}

std::string ThreadName(uint32_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return "";
  char line[32] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!read) return "";
  size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  return std::string(line, length);
}

// Writes the batch to the events file right after the last whole event and returns how many whole events
// reached it. A failed or short write is cut back to the last whole event, so a reader never finds later
// events misaligned; should even the cut fail, the next batch is still written at the same place and so
// covers the broken tail.
uint64_t WriteEvents(State& s, const std::vector<TraceEvent>& batch) {
  if (s.fd < 0) return 0;
  const size_t size = batch.size() * sizeof(TraceEvent);
  const off_t at = static_cast<off_t>(s.written * sizeof(TraceEvent));
  const size_t done = WriteFully(s.fd, reinterpret_cast<const char*>(batch.data()), size, s.seekable ? at : -1);
  const uint64_t whole = done / sizeof(TraceEvent);
  if (done == size) {
    s.event_failures.Note(true, "");
  } else {
    s.event_failures.Note(false, "cannot write " + s.path + ": " + std::strerror(errno));
  }
  if (done % sizeof(TraceEvent) != 0 && s.seekable) {
    while (ftruncate(s.fd, at + static_cast<off_t>(whole * sizeof(TraceEvent))) != 0 && errno == EINTR) {
    }
  }
  return whole;
}

void FlushOnce() {
  State& s = S();
  std::vector<TraceEvent> batch;
  try {
    batch.reserve(kPendingReserve);
  } catch (const std::bad_alloc&) {
    // The list then grows as events come.
  }
  {
    std::lock_guard lock(s.mutex);
    batch.swap(s.pending);
  }
  if (batch.empty()) return;
  for (const TraceEvent& event : batch) {
    if (!s.threads.contains(event.thread)) s.threads.emplace(event.thread, ThreadName(event.thread));
  }
  const uint64_t whole = WriteEvents(s, batch);
  s.written += whole;
  g_dropped.fetch_add(batch.size() - whole, std::memory_order_relaxed);
}

// Sleeps the flush period, resuming after a signal for the time that remained.
void SleepFlushPeriod() {
  timespec left{0, kFlushPeriodNs};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void FlusherLoop() {
  for (unsigned pass = 1; !g_stop.load(std::memory_order_acquire); ++pass) {
    SleepFlushPeriod();
    FlushOnce();
    if (pass % kCountsEveryPasses == 0) WriteCounts();
  }
}

void Append(const TraceEvent& event) noexcept {
  try {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.pending.push_back(event);
  } catch (...) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void Shutdown() {
  if (!detail::g_enabled.load(std::memory_order_relaxed)) return;
  State& s = S();
  g_stop.store(true, std::memory_order_release);
  if (s.flusher.joinable()) s.flusher.join();
  FlushOnce();
  WriteCounts();
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  detail::g_enabled.store(false, std::memory_order_relaxed);
}

// Runs ahead of every other static initialiser of the program, so tracing is on before they run.
__attribute__((constructor(101))) void Init() {
  const char* path = zq6os::SwitchText("ZQ6_BOUNDARY_TRACE");
  if (path == nullptr || *path == '\0') return;
  State& s = S();
  s.names.assign(kImportNames, kImportNames + kImportNameCount);
  s.names.insert(s.names.end(), std::begin(kPseudoNames), std::end(kPseudoNames));
  s.path = path;
  s.fd = zq6os::OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (s.fd < 0) {
    std::perror("ZQ6_BOUNDARY_TRACE: open");
    return;
  }
  s.seekable = lseek(s.fd, 0, SEEK_CUR) >= 0;
  s.full = ParseSetting(zq6os::SwitchText("ZQ6_BOUNDARY_TRACE_FULL"), kDefaultFull);
  s.sample = ParseSetting(zq6os::SwitchText("ZQ6_BOUNDARY_TRACE_SAMPLE"), kDefaultSample);
  if (s.sample == 0) s.sample = 1;
  s.start = Clock::now();
  s.pending.reserve(kPendingReserve);
  s.json_writer.Replace(s.path + ".meta.json", MetaText(s));
  detail::g_enabled.store(true, std::memory_order_relaxed);
  // Without a flusher the events still reach the file at exit.
  s.flusher = zq6os::StartOptionalThread("BOUNDARY trace flusher", FlusherLoop);
  std::atexit(Shutdown);
  std::at_quick_exit(Shutdown);  // the quick end of a process whose GPU thread would not stop
}

}  // namespace

uint16_t IdOf(const char* name) noexcept {
  for (size_t id = 0; id < kImportNameCount; ++id) {
    if (std::strcmp(name, kImportNames[id]) == 0) return static_cast<uint16_t>(id);
  }
  for (size_t i = 0; i < std::size(kPseudoNames); ++i) {
    if (std::strcmp(name, kPseudoNames[i]) == 0) return static_cast<uint16_t>(kImportNameCount + i);
  }
  return kUnknownId;
}

void Record(uint16_t id, const ArgWords& args, uint32_t result, uint16_t kind) noexcept {
  if (id >= kCounterSlots || !detail::g_enabled.load(std::memory_order_relaxed)) return;
  const State& s = S();
  const uint64_t calls_before = g_counts[id].fetch_add(1, std::memory_order_relaxed);
  if (calls_before >= s.full && (calls_before - s.full) % s.sample != 0) return;
  g_recorded[id].fetch_add(1, std::memory_order_relaxed);
  TraceEvent event{};
  event.time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s.start).count());
  event.sequence = g_seq.fetch_add(1, std::memory_order_relaxed);
  event.thread = ThreadId();
  event.id = id;
  event.kind = kind;
  std::memcpy(event.args, args.data(), sizeof event.args);
  event.result = result;
  Append(event);
}

void RecordPseudo(uint16_t id, uint32_t first, uint32_t second, uint32_t result) noexcept {
  Record(id, ArgWords{first, second, 0, 0, 0, 0}, result, kKindPseudo);
}

}  // namespace zq6rt::trace
