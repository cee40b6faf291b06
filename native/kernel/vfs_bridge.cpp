/*
 * Holds the state the file hooks share and checks the SDK runtime's reads against native ones. A
 * hook that gives up waiting on an SDK read queues a PendingRead with AddPending. ComparePass then
 * takes the whole queue under mutex_, compares the reads whose status block has completed, drops
 * those pending too long and puts the rest back. The compare thread runs a pass every 300 µs, and
 * a read hook may run one first through CompareBeforeNextRead; pass_mutex_ lets only one pass run
 * at a time. A report thread prints ReportLine and rewrites the ReportJson file, and State()
 * builds the single process bridge on first use.
 */
#include "kernel/vfs_bridge.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel/nt_status.h"
#include "kernel/report_period.h"
#include "os/guest_bytes.h"
#include "os/json_text.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "rt/host_services.h"

namespace zq6rt::hooks::vfsbridge {
namespace {

using Clock = std::chrono::steady_clock;
using zq6k::mem::LoadBE;

using zq6k::status::kPending;

// Index i here is counter i of the Counter enum, which ReportJson relies on. The 20 keys cover
// kCreates through kQueriesUnmapped, so the order must follow the enum and no later counter may
// index this array.
const char* const kCounterKeys[] = {
    "creates",       "creates_claimed",  "creates_native",         "creates_forwarded",  "closes",
    "reads",         "reads_compared",   "bytes_compared",         "read_mismatches",    "read_status_mismatches",
    "reads_unmapped", "reads_with_event", "reads_with_apc",        "reads_at_own_position", "reads_native",
    "bytes_native",  "queries",          "queries_native",         "query_mismatches",   "queries_unmapped",
};

// Writes two lower-case hex digits per byte, so 3 bytes give 6 characters; the difference log uses
// it for at most 32 bytes.
std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

void SleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }  // resumes after signals

// What a late SDK read left in the game's buffer, copied out at once. The buffer is the game's: once the
// read completed the game may fill it again at any moment (its next read), so this is an observation,
// not a synchronised read; the copy is taken as early as possible, and the comparison and the dump use
// only the copy. Not instrumented by ThreadSanitizer for that reason; byte by byte through volatile so
// that the compiler makes no library call of it.
__attribute__((no_sanitize("thread"))) std::vector<uint8_t> ObserveGuestBytes(const uint8_t* at, size_t n) {
  std::vector<uint8_t> out(n);
  const volatile uint8_t* from = at;
  for (size_t i = 0; i < n; ++i) out[i] = from[i];
  return out;
}

}  // namespace

// The match is exact and case-sensitive: "Shadow", "" or any other text gives mode 0.
int ModeOf(std::string_view selector) {
  if (selector == "shadow") return 1;
  if (selector == "native") return 2;
  return 0;
}

Bridge::Bridge(int mode, std::unique_ptr<zq6k::Vfs> vfs, std::string report_path)
    : mode_(mode), vfs_(std::move(vfs)), report_path_(std::move(report_path)) {}

// Mapping the same guest handle again replaces the native handle stored before.
void Bridge::ShadowMap(uint32_t guest, uint32_t native) {
  std::lock_guard lock(mutex_);
  shadow_[guest] = native;
}

// Returns 0 when the guest handle is unmapped, so 0 is the "no native handle" answer; the entry
// stays in place.
uint32_t Bridge::ShadowLookup(uint32_t guest) {
  std::lock_guard lock(mutex_);
  const auto it = shadow_.find(guest);
  return it == shadow_.end() ? 0 : it->second;
}

// Removes the entry as it returns it, so a second take of the same handle gives 0.
uint32_t Bridge::ShadowTake(uint32_t guest) {
  std::lock_guard lock(mutex_);
  const auto it = shadow_.find(guest);
  if (it == shadow_.end()) return 0;
  const uint32_t native = it->second;
  shadow_.erase(it);
  return native;
}

void Bridge::AddPending(PendingRead read) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(read));
  // Incremented only after the read is in pending_ and with release order, so a hook whose acquire
  // load in CompareBeforeNextRead sees it non-zero will find the read in the queue.
  queued_.fetch_add(1, std::memory_order_release);
}

void Bridge::CompareBeforeNextRead() {
  // The lock-free check keeps reads fast when nothing is queued. queued_ still counts reads a pass
  // has taken out, so a hook also waits on pass_mutex_ for a pass already in progress.
  if (queued_.load(std::memory_order_acquire) != 0) ComparePass(Clock::now());
}

size_t Bridge::PendingCount() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void Bridge::NoteUnclaimed(std::string_view path) {
  // The total counts every call, duplicates included; the list keeps only the first 20 distinct
  // paths.
  Add(kUnclaimedPathsTotal);
  std::lock_guard lock(mutex_);
  if (unclaimed_.size() >= kUnclaimedListed) return;
  if (std::find(unclaimed_.begin(), unclaimed_.end(), path) != unclaimed_.end()) return;
  unclaimed_.emplace_back(path);
}

std::vector<std::string> Bridge::Unclaimed() {
  std::lock_guard lock(mutex_);
  return unclaimed_;
}

void Bridge::CompareNow(uint32_t runtime_status, uint32_t runtime_bytes, uint32_t native_status,
                        uint32_t native_bytes, uint64_t offset, uint32_t length,
                        const std::function<bool()>& bytes_equal) {
  Add(kReadsCompared);
  // A status mismatch means exactly one side failed, or both succeeded with different counts. For
  // example, runtime 0/4096 against native 0/2048 is a status mismatch, and bytes_equal is never
  // called. When both fail, only kReadsCompared grows, whatever the two statuses are.
  if ((runtime_status == 0) != (native_status == 0) ||
      (runtime_status == 0 && native_status == 0 && runtime_bytes != native_bytes)) {
    // fetch_add returns the earlier value, so n is this mismatch's ordinal. CompareNow and
    // ComparePass share the counter, so only the first nine mismatches from either are printed.
    const uint64_t n = counters_[kReadStatusMismatches].fetch_add(1) + 1;
    if (n <= kMismatchesPrinted) {
      std::fprintf(stderr, "VFS read status: runtime %08X/%u bytes, native %08X/%u bytes (offset %llx length %u)\n",
                   runtime_status, runtime_bytes, native_status, native_bytes,
                   static_cast<unsigned long long>(offset), length);
    }
  } else if (runtime_status == 0) {
    Add(kBytesCompared, native_bytes);
    if (!bytes_equal()) {
      const uint64_t n = counters_[kReadMismatches].fetch_add(1) + 1;
      if (n <= kMismatchesPrinted) {
        std::fprintf(stderr, "VFS read BYTES DIFFER (offset %llx length %u)\n", static_cast<unsigned long long>(offset),
                     native_bytes);
      }
    }
  }
}

void Bridge::ComparePass(Clock::time_point now) {
  // One pass at a time: a read hook that settles the queue waits here until a pass of the compare thread
  // has finished looking at the game's buffers.
  std::lock_guard pass(pass_mutex_);
  std::vector<PendingRead> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap empties pending_ under the lock, so hooks can queue new reads while this pass reads
    // guest memory without holding mutex_.
    taken.swap(pending_);
  }
  if (taken.empty()) return;
  std::vector<PendingRead> kept;
  for (PendingRead& p : taken) {
    const uint32_t status = LoadIoStatus(p.status_block);
    const auto age = now - p.issued;
    if (status == kPending) {
      // A read that is still pending is kept for up to 5,000,000,001 ns, so one exactly 5 s old
      // stays; an older one is counted lost and leaves queued_ without ever being compared.
      if (age < std::chrono::nanoseconds(5'000'000'001)) {
        kept.push_back(std::move(p));
      } else {
        Add(kPendingLost);
        queued_.fetch_sub(1, std::memory_order_release);
      }
      continue;
    }
    const uint64_t ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    // A plain load and store with no compare-exchange is enough here, because pass_mutex_ makes
    // each pass the only writer of this counter.
    if (ms > counters_[kPendingMaxMs].load(std::memory_order_relaxed)) {
      counters_[kPendingMaxMs].store(ms, std::memory_order_relaxed);
    }
    // The Information word sits 4 bytes into the block, big-endian. Reading it after
    // LoadIoStatus's acquire sees the SDK's value for it.
    const uint32_t bytes = LoadBE<uint32_t>(p.status_block + 4);
    // The same rule as in CompareNow, with the shadow copy's size standing in for the native
    // count.
    if ((status == 0) != (p.native_status == 0) || (status == 0 && p.native_status == 0 && bytes != p.copy.size())) {
      const uint64_t n = counters_[kReadStatusMismatches].fetch_add(1) + 1;
      if (n <= kMismatchesPrinted) {
        std::fprintf(stderr, "VFS pending read status: runtime %08X/%u, native %08X/%zu (offset %llx)\n", status, bytes,
                     p.native_status, p.copy.size(), static_cast<unsigned long long>(p.offset));
      }
    } else if (status == 0) {
      Add(kBytesCompared, bytes);
      // Here bytes equals copy.size(), because the status check passed, so both vectors can be
      // indexed up to bytes.
      const std::vector<uint8_t> observed = ObserveGuestBytes(p.buffer, bytes);
      size_t differ = 0, first = 0;
      // Scanning from the last byte down leaves first at the lowest differing index: differences
      // at +5 and +9 give differ 2 and first 5.
      for (size_t i = bytes; i-- > 0;) {
        if (observed[i] != p.copy[i]) {
          ++differ;
          first = i;
        }
      }
      if (differ != 0) {
        const uint64_t n = counters_[kReadMismatches].fetch_add(1) + 1;
        if (n <= kMismatchesPrinted) {
          const double age_ms = std::chrono::duration<double, std::milli>(age).count();
          std::fprintf(stderr, "VFS pending read BYTES DIFFER (offset %llx, %u bytes, %zu differ, first at +%zu, %.1f ms after issue)\n",
                       static_cast<unsigned long long>(p.offset), bytes, differ, first, age_ms);
          if (!report_path_.empty()) {
            // The dump covers the first 32 bytes of the buffer, not the bytes around the first
            // difference. With no report path, nothing goes to the log.
            const size_t dump = std::min<size_t>(32, bytes);
            char head[160];
            std::snprintf(head, sizeof head, "DIFFER offset %llx bytes %u differ %zu first +%zu age %.2f ms\n",
                          static_cast<unsigned long long>(p.offset), bytes, differ, first, age_ms);
            log_writer_.Append(report_path_ + ".log", head + ("expected:" + Hex(p.copy.data(), dump)) +
                                                          "\nobserved:" + Hex(observed.data(), dump) + "\n");
          }
        }
      }
    }
    // Counted once its differences are: whoever sees the read compared also sees what it found.
    Add(kReadsCompared);
    Add(kPendingCompared);
    // queued_ drops only after the comparison is done, so CompareBeforeNextRead keeps waiting
    // until this read is settled.
    queued_.fetch_sub(1, std::memory_order_release);
  }
  if (kept.empty()) return;
  std::lock_guard lock(mutex_);
  // Kept reads go back after any read queued during the pass.
  for (PendingRead& p : kept) pending_.push_back(std::move(p));
}

std::string Bridge::ReportLine(double seconds) const {
  // Without a file system (mode 0), the host totals read as zeros.
  const zq6k::VfsStats host = vfs_ ? vfs_->Stats() : zq6k::VfsStats{};
  char line[512];
  std::snprintf(line, sizeof line,
                "VFS T+%.0fs opens %llu (native %llu, forwarded %llu) reads %llu (compared %llu, %.1f MB, mismatches "
                "%llu; native %llu, %.1f MB) queries %llu (mismatches %llu) | host reads %llu, %.1f MB\n",
                seconds, static_cast<unsigned long long>(Count(kCreates)),
                static_cast<unsigned long long>(Count(kCreatesNative)),
                static_cast<unsigned long long>(Count(kCreatesForwarded)),
                static_cast<unsigned long long>(Count(kReads)), static_cast<unsigned long long>(Count(kReadsCompared)),
                double(Count(kBytesCompared)) / 1e6, static_cast<unsigned long long>(Count(kReadMismatches)),
                static_cast<unsigned long long>(Count(kReadsNative)), double(Count(kBytesNative)) / 1e6,
                static_cast<unsigned long long>(Count(kQueries)), static_cast<unsigned long long>(Count(kQueryMismatches)),
                static_cast<unsigned long long>(host.reads), double(host.bytes) / 1e6);
  return line;
}

std::string Bridge::ReportJson(double seconds) {
  std::string out;
  char piece[256];
  const auto put = [&](const char* key, uint32_t index, const char* after) {
    std::snprintf(piece, sizeof piece, "\"%s\": %llu%s", key, static_cast<unsigned long long>(Count(index)), after);
    out += piece;
  };
  // Mode 1 prints "shadow"; every other mode prints "native".
  std::snprintf(piece, sizeof piece, "{\n \"seconds\": %.1f,\n \"mode\": \"%s\",\n", seconds,
                mode_ == 1 ? "shadow" : "native");
  out += piece;
  // Each row prints the counters first through last under their kCounterKeys names; the three rows
  // cover indices 0 to 15. The pending counters have no entry in kCounterKeys, so their keys are
  // written out.
  const auto row = [&](uint32_t first, uint32_t last) {
    out += " ";
    for (uint32_t i = first; i <= last; ++i) put(kCounterKeys[i], i, i == last ? ",\n" : ", ");
  };
  row(kCreates, kCloses);
  row(kReads, kReadsUnmapped);
  row(kReadsWithEvent, kBytesNative);
  out += " ";
  put("reads_pending", kReadsPending, ", ");
  put("pending_compared", kPendingCompared, ", ");
  put("pending_lost", kPendingLost, ", ");
  put("pending_max_ms", kPendingMaxMs, ",\n");
  out += " ";
  for (uint32_t i = kQueries; i <= kQueriesUnmapped; ++i) put(kCounterKeys[i], i, i == kQueriesUnmapped ? ",\n" : ", ");
  out += " \"query_classes\": {";
  const char* prefix = "";
  // The 64 query-class counters start at kQueryClassFirst. Only non-zero ones are printed, keyed
  // by class number.
  for (uint32_t c = 0; c < 64; ++c) {
    if (const uint64_t n = Count(kQueryClassFirst + c)) {
      std::snprintf(piece, sizeof piece, "%s\"%u\": %llu", prefix, c, static_cast<unsigned long long>(n));
      out += piece;
      prefix = ", ";
    }
  }
  std::snprintf(piece, sizeof piece, "},\n \"unclaimed_paths_total\": %llu,\n \"unclaimed_paths\": [",
                static_cast<unsigned long long>(Count(kUnclaimedPathsTotal)));
  out += piece;
  prefix = "";
  for (const std::string& path : Unclaimed()) {  // the bridge mutex is let go before the file system's
    out += prefix;
    out += zq6os::JsonString(path);
    prefix = ", ";
  }
  out += "],\n \"files\": [\n";
  // Without a file system the "files" array stays empty.
  const std::vector<zq6k::FileRecord> files = vfs_ ? vfs_->Files() : std::vector<zq6k::FileRecord>{};
  for (size_t i = 0; i < files.size(); ++i) {
    const zq6k::FileRecord& f = files[i];
    out += "  {\"path\": " + zq6os::JsonString(f.path);
    std::snprintf(piece, sizeof piece, ", \"size\": %llu, \"opens\": %llu, \"reads\": %llu, \"bytes\": %llu}%s\n",
                  static_cast<unsigned long long>(f.size), static_cast<unsigned long long>(f.opens),
                  static_cast<unsigned long long>(f.reads), static_cast<unsigned long long>(f.bytes),
                  i + 1 < files.size() ? "," : "");
    out += piece;
  }
  out += " ]\n}\n";
  return out;
}

void Bridge::WriteReport(double seconds) { report_writer_.Replace(report_path_, ReportJson(seconds)); }

void Bridge::StartThreads() {
  // The host threads are named for what they do: started from a game thread, they would carry its name,
  // and sampling by thread name (ZQ6_PROFILE_THREAD) would take them for it.
  zq6os::DetachOptionalThread("VFS compare thread", [this] {
    zq6os::SetCurrentThreadName("zq6-vfs-shadow");
    for (;;) {
      // A pass that wakes while a hook's pass runs waits on pass_mutex_; SleepFor keeps the
      // spacing at least 300 µs.
      SleepFor(std::chrono::microseconds(300));
      ComparePass(Clock::now());
    }
  });
  zq6os::DetachOptionalThread("VFS report thread", [this] {
    zq6os::SetCurrentThreadName("zq6-vfs-report");
    zq6k::ReportEveryPeriod(
        10, [this] { return std::chrono::duration<double>(Clock::now() - started_).count(); },
        [] { SleepFor(std::chrono::milliseconds(500)); },
        [this](double seconds) {
          std::fputs(ReportLine(seconds).c_str(), stderr);
          if (!report_path_.empty()) WriteReport(seconds);
          return true;
        });
  });
}

// The local static is initialised once even with concurrent first calls. The bridge is never
// deleted, so the `this` captured by the detached threads stays valid for the life of the process.
Bridge& State() {
  static Bridge* const bridge = [] {
    const Settings settings = Host().GetSettings();
    const char* env = zq6os::SwitchText("ZQ6_VFS");
    // A non-empty ZQ6_VFS switch overrides the settings' vfs selector.
    const std::string selector = env && *env ? std::string(env) : settings.vfs;
    int mode = ModeOf(selector);
    // A mode-0 bridge has no file system and starts no threads.
    if (mode == 0) return new Bridge(0, nullptr, "");
    const std::string root = Host().GetSettings().game_data_root;
    if (root.empty()) {
      std::fprintf(stderr, "VFS requested (%s) but no game_data_root: staying with the runtime's files\n",
                   selector.c_str());
      return new Bridge(0, nullptr, "");
    }
    auto vfs = std::make_unique<zq6k::Vfs>();
    // All three guest prefixes map onto the same game data root.
    vfs->Mount("d:", root);
    vfs->Mount("game:", root);
    vfs->Mount("\\Device\\Cdrom0", root);
    std::fprintf(stderr, "VFS %s: d:, game: and \\Device\\Cdrom0 -> %s\n", selector.c_str(), root.c_str());
    const char* report = zq6os::SwitchText("ZQ6_VFS_REPORT");
    // An unset or empty ZQ6_VFS_REPORT leaves report_path_ empty, which turns off both the JSON
    // report and the difference log.
    auto* made = new Bridge(mode, std::move(vfs), report && *report ? report : "");
    made->StartThreads();
    return made;
  }();
  return *bridge;
}

// Each free function goes through State(), so whichever is called first creates the bridge.
int GetMode() { return State().mode(); }
zq6k::Vfs* Get() { return State().vfs(); }
std::atomic<uint64_t>* Stats() { return State().counters(); }
void ShadowMap(uint32_t guest_handle, uint32_t native_handle) { State().ShadowMap(guest_handle, native_handle); }
uint32_t ShadowLookup(uint32_t guest_handle) { return State().ShadowLookup(guest_handle); }
uint32_t ShadowTake(uint32_t guest_handle) { return State().ShadowTake(guest_handle); }
void AddPending(PendingRead read) { State().AddPending(std::move(read)); }
void NoteUnclaimed(std::string_view path) { State().NoteUnclaimed(path); }

}  // namespace zq6rt::hooks::vfsbridge
