/*
 * Implements the objects diagnostics: a bounded ring of recent object operations printed once to a
 * stream, the slow-wait threshold and its message, and a detached thread that every ten seconds
 * prints thread and object counters and may rewrite a JSON file. The ring is made at load, which
 * fixes its time base and reads its switch then. RingRecord builds each entry from the object's
 * header in guest memory and hands it to Record. The report text is built only from the counter
 * snapshots the report thread takes.
 */
#include "kernel/objects_diag.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "kernel/hooks_threads.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/written_file.h"
#include "os/zq6os.h"

namespace zq6rt::hooks::detail {
namespace {

using zq6k::sync::DispatcherHeader;
using Clock = std::chrono::steady_clock;

// The process's start, as near to load as a static gets.
const Clock::time_point g_start = Clock::now();

double SinceLoad() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

// Never freed, so a thread that records while the process exits never meets a destroyed ring or
// mutex; its switch is read once, here.
OperationRing& ProcessRing() {
  static OperationRing* const ring = new OperationRing(SecondsFromEnvironment("ZQ6_OBJECTS_RING"), stderr);
  return *ring;
}

// Read now, at load: the ring's time base and its switch.
[[maybe_unused]] const bool g_ring_made = (ProcessRing(), true);

}  // namespace

RingEntry MakeRingEntry(const uint8_t* base, double time, uint32_t pcr, const char* name, uint32_t object,
                        int32_t before, uint64_t arg) {
  RingEntry entry;
  entry.time = time;
  entry.pcr = pcr;
  entry.object = object;
  entry.before = before;
  entry.arg = arg;
  // The after state and the type are read from the object's header at base + object when the entry
  // is built, not when it is printed.
  entry.after = zq6k::sync::ReadSignalState(base, object);
  entry.type = DispatcherHeader::Type::Load(base + object);
  // At most 11 characters are copied; the last byte keeps the zero from the member initialiser, so
  // the name always ends.
  std::strncpy(entry.name, name, sizeof entry.name - 1);
  return entry;
}

void OperationRing::Record(const RingEntry& entry) {
  if (!on()) return;
  std::lock_guard lock(mutex_);
  // The vector grows to kCapacity, then slots are overwritten in place: oldest_ is both the slot
  // written next and the oldest entry. Example with capacity 3: after five records the slots hold
  // 4, 5, 3 and oldest_ is 2.
  if (entries_.size() < kCapacity) {
    entries_.push_back(entry);
  } else {
    entries_[oldest_] = entry;
    oldest_ = (oldest_ + 1) % kCapacity;
  }
  // The dump runs inside the lock, on the thread whose entry first reaches dump_at_, and dumped_
  // keeps it to one.
  if (!dumped_ && entry.time >= dump_at_) {
    dumped_ = true;
    DumpLocked();
  }
}

void OperationRing::DumpLocked() {
  std::fprintf(out_, "OBJECTS RING (%zu entries, oldest first)\n", entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Before the ring is full oldest_ is 0, so the modulo over the current size just walks the
    // vector in order.
    const RingEntry& e = entries_[(oldest_ + i) % entries_.size()];
    std::fprintf(out_, "R %8.3f pcr %08X %-10s obj %08X type %u state %d->%d arg %llx\n", e.time, e.pcr, e.name,
                 e.object, unsigned{e.type}, e.before, e.after, static_cast<unsigned long long>(e.arg));
  }
  std::fflush(out_);
}

bool RingOn() { return ProcessRing().on(); }

void RingRecord(const uint8_t* base, uint32_t pcr, const char* name, uint32_t object, int32_t before,
                uint64_t arg) {
  OperationRing& ring = ProcessRing();
  // Tested before the entry is built, so an off ring costs no header reads and no clock call.
  if (!ring.on()) return;
  ring.Record(MakeRingEntry(base, SinceLoad(), pcr, name, object, before, arg));
}

double SecondsFromEnvironment(const char* name) { return zq6os::LeadingDecimal(zq6os::SwitchNonEmpty(name)); }

uint64_t SlowWaitSlice() {
  static const uint64_t slice = [] {
    const double seconds = SecondsFromEnvironment("ZQ6_OBJECTS_SLOW");
    // Above a century counts as never: the log stays off rather than overflow the slice.
    if (!(seconds > 0) || seconds > 3.2e9) return uint64_t{0};
    // Converts seconds to 100 ns units: 0.5 s gives 5,000,000. NaN, zero and negative values fail
    // the first test above and give 0.
    return static_cast<uint64_t>(seconds * 10'000'000.0);
  }();
  return slice;
}

std::string SlowWaitLine(const uint8_t* base, const char* export_name, uint32_t pcr, uint32_t lr,
                         const uint32_t* objects, uint32_t count) {
  char text[96];
  std::snprintf(text, sizeof text, "OBJECTS SLOW WAIT %s on thread pcr %08X (lr %08X): %u object(s)", export_name,
                pcr, lr, count);
  std::string line = text;
  for (uint32_t i = 0; i < std::min<uint32_t>(count, 4); ++i) {
    std::snprintf(text, sizeof text, " [%08X type %u state %d]", objects[i],
                  unsigned{DispatcherHeader::Type::Load(base + objects[i])},
                  zq6k::sync::ReadSignalState(base, objects[i]));
    line += text;
  }
  return line + "\n";
}

std::string ObjectsReportLines(int seconds, const uint64_t threads[6], const zq6k::sync::ObjectCounters& o,
                               const ObjectTableCounters& t) {
  using ull = unsigned long long;
  char text[512];
  const int n = std::snprintf(
      text, sizeof text,
      "THREADS T+%ds native threads created %llu, finished %llu | self-suspends %llu, cooperative suspends %llu, "
      "resumes %llu, delays %llu\n",
      seconds, ull(threads[0]), ull(threads[1]), ull(threads[2]), ull(threads[3]), ull(threads[4]), ull(threads[5]));
  // Appends the OBJECTS line at offset n, the length of the THREADS line just written.
  std::snprintf(text + n, sizeof text - n,
                "OBJECTS T+%ds sets %llu resets %llu releases %llu | waits %llu (slept %llu, timeouts %llu, multi "
                "%llu) | handles made %llu, forwarded waits %llu (mixed %llu), bridged reads %llu\n",
                seconds, ull(o.sets), ull(o.resets), ull(o.releases), ull(o.waits), ull(o.blocked), ull(o.timeouts),
                ull(o.multi), ull(t.handles_made), ull(t.waits_forwarded), ull(t.mixed_waits), ull(t.reads_bridged));
  return text;
}

std::string ObjectsReportJson(int seconds, const uint64_t threads[6], const zq6k::sync::ObjectCounters& o,
                              const ObjectTableCounters& t) {
  using ull = unsigned long long;
  char text[768];
  // The cooperative suspends (threads[3]) are on the standard-error line only.
  std::snprintf(text, sizeof text,
                "{\"seconds\": %d, \"sets\": %llu, \"resets\": %llu, \"semaphore_releases\": %llu, \"waits\": %llu, "
                "\"waits_that_slept\": %llu, \"wait_timeouts\": %llu, \"multi_object_waits\": %llu, "
                "\"native_threads_created\": %llu, \"native_threads_finished\": %llu, \"thread_self_suspends\": %llu, "
                "\"thread_resumes\": %llu, \"thread_delays\": %llu, \"handles_created\": %llu, "
                "\"waits_forwarded_to_the_runtime\": %llu, \"mixed_native_and_runtime_waits\": %llu, "
                "\"runtime_reads_bridged\": %llu}\n",
                seconds, ull(o.sets), ull(o.resets), ull(o.releases), ull(o.waits), ull(o.blocked), ull(o.timeouts),
                ull(o.multi), ull(threads[0]), ull(threads[1]), ull(threads[2]), ull(threads[4]), ull(threads[5]),
                ull(t.handles_made), ull(t.waits_forwarded), ull(t.mixed_waits), ull(t.reads_bridged));
  return text;
}

void WriteObjectsReport(const std::string& path, const std::string& json) {
  static zq6os::FileWriter writer("OBJECTS report");
  writer.Replace(path, json);
}

void StartObjectsReport() {
  zq6os::DetachOptionalThread("OBJECTS report thread", [] {
    // Named for itself: started from a game thread, it would carry that thread's name.
    zq6os::SetCurrentThreadName("zq6-obj-report");
    const char* env = zq6os::SwitchText("ZQ6_OBJECTS_REPORT");
    const std::string path = env ? env : "";
    // k counts passes, so each pass is labelled 10 * k seconds rather than measured time; time
    // spent gathering and writing is not counted.
    for (int k = 1;; ++k) {
      // Ten seconds, resumed when a signal cuts the sleep short.
      timespec rest{10, 0};
      // nanosleep leaves the unslept time in rest when a signal cuts it short, so the loop sleeps
      // out the remainder; any other error ends the sleep early.
      while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
      }
      uint64_t threads[6];
      ThreadStats(threads);
      const zq6k::sync::ObjectCounters objects = zq6k::sync::ObjectStats();
      const ObjectTableCounters table = ObjectTableStats();
      std::fputs(ObjectsReportLines(10 * k, threads, objects, table).c_str(), stderr);
      if (!path.empty()) WriteObjectsReport(path, ObjectsReportJson(10 * k, threads, objects, table));
    }
  });
}

}  // namespace zq6rt::hooks::detail
