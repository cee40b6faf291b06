// The state the file hooks share: the file mode, the native file system, the counters, the shadow map,
// the reads still pending at the SDK runtime, and the paths no mount claimed.
//
// Modes, chosen once at the game's first file call from the flag `vfs` (replaced by a non-empty
// ZQ6_VFS): "native" (2) answers read-only opens under "d:", "game:" and "\Device\Cdrom0" and every
// call on the handles they return natively; "shadow" (1) lets the SDK runtime answer everything and
// repeats claimed opens, reads and size queries natively to compare; anything else (0) is the SDK's
// files alone. Modes 1 and 2 need the game data root; without it the run stays in mode 0 with one line.
//
// In modes 1 and 2 two threads run until the process ends: the compare thread finishes the comparison
// of SDK reads that were still pending when the hook gave up waiting, and the report thread prints a
// "VFS T+..." line every 10 s and rewrites the JSON report ZQ6_VFS_REPORT names (with a ".log" beside it
// for the bytes of each pending read that differed).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/vfs/vfs.h"
#include "os/written_file.h"

namespace zq6rt::hooks::vfsbridge {

// Counter indices (the JSON report's keys).
enum Counter : uint32_t {
  kCreates = 0,
  kCreatesClaimed,
  kCreatesNative,
  kCreatesForwarded,
  kCloses,
  kReads,
  kReadsCompared,
  kBytesCompared,
  kReadMismatches,
  kReadStatusMismatches,
  kReadsUnmapped,
  kReadsWithEvent,
  kReadsWithApc,
  kReadsAtOwnPosition,
  kReadsNative,
  kBytesNative,
  kQueries,
  kQueriesNative,
  kQueryMismatches,
  kQueriesUnmapped,
  kQueryClassFirst = 20,  // + (class AND 63)
  kUnclaimedPathsTotal = 84,
  kReadsPending,
  kPendingCompared,
  kPendingLost,
  kPendingMaxMs,
  kCounterCount
};
static_assert(kCounterCount == 89);

inline constexpr size_t kUnclaimedListed = 20;
inline constexpr uint64_t kMismatchesPrinted = 9;
// A shadow copy larger than this is compared in pieces (or, while the SDK read is pending, not at all).
inline constexpr uint32_t kShadowPiece = 64u << 20;

// One SDK read still pending when the hook stopped waiting, with what the native read returned.
struct PendingRead {
  uint8_t* status_block = nullptr;  // guest I/O status block: BE Status, BE Information
  const uint8_t* buffer = nullptr;  // guest buffer the SDK fills
  std::vector<uint8_t> copy;        // what the shadow read returned
  uint32_t native_status = 0;
  uint64_t offset = 0;
  std::chrono::steady_clock::time_point issued;
};

// The bridge's state. The process has one (State()), made by the first file call; tests make their own.
class Bridge {
 public:
  Bridge(int mode, std::unique_ptr<zq6k::Vfs> vfs, std::string report_path);

  int mode() const { return mode_; }
  zq6k::Vfs* vfs() const { return vfs_.get(); }
  std::atomic<uint64_t>* counters() { return counters_.data(); }
  uint64_t Count(uint32_t index) const { return counters_[index].load(std::memory_order_relaxed); }
  void Add(uint32_t index, uint64_t n = 1) { counters_[index].fetch_add(n, std::memory_order_relaxed); }
  const std::string& report_path() const { return report_path_; }

  void ShadowMap(uint32_t guest, uint32_t native);
  uint32_t ShadowLookup(uint32_t guest);
  uint32_t ShadowTake(uint32_t guest);
  void AddPending(PendingRead read);
  void NoteUnclaimed(std::string_view path);
  std::vector<std::string> Unclaimed();
  size_t PendingCount();

  // One pass of the compare thread at `now`: compares what finished, drops what stayed pending too long.
  // Passes run one at a time.
  void ComparePass(std::chrono::steady_clock::time_point now);
  // Called by the read hook before it hands a read to the SDK: with reads queued, runs a pass at once (after
  // one in progress), so that a finished late read is compared before the game's next read can refill its
  // buffer. A game that reuses its buffer for the next read as soon as it sees the late one finish would
  // otherwise make the compare thread see the next read's bytes and report a false difference.
  void CompareBeforeNextRead();
  // An immediate comparison of an SDK read with its shadow (a hook's, after the SDK answered).
  // bytes_equal is asked only when both succeeded with the same count.
  void CompareNow(uint32_t runtime_status, uint32_t runtime_bytes, uint32_t native_status, uint32_t native_bytes,
                  uint64_t offset, uint32_t length, const std::function<bool()>& bytes_equal);
  // The report thread's line and JSON at `seconds`.
  std::string ReportLine(double seconds) const;
  std::string ReportJson(double seconds);
  // Replaces the JSON file of report_path() with ReportJson as one step; a failure is told once per cause.
  void WriteReport(double seconds);

  // Starts the compare and report threads (detached, for the life of the process).
  void StartThreads();

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int mode_;
  std::unique_ptr<zq6k::Vfs> vfs_;
  std::array<std::atomic<uint64_t>, kCounterCount> counters_{};
  std::mutex mutex_;
  std::unordered_map<uint32_t, uint32_t> shadow_;
  std::vector<std::string> unclaimed_;
  std::vector<PendingRead> pending_;
  std::mutex pass_mutex_;             // held for a whole ComparePass
  std::atomic<uint32_t> queued_{0};  // reads queued and not yet compared or dropped, in a pass included
  std::string report_path_;
  zq6os::FileWriter report_writer_{"VFS report"};
  zq6os::FileWriter log_writer_{"VFS difference log"};  // report_path_ + ".log"
};

// The Status word of a guest I/O status block that another thread (the SDK's) completes: read with
// acquire, so what the SDK wrote before it (Information, the buffer) is seen after it.
inline uint32_t LoadIoStatus(const uint8_t* status_block) {
  return __builtin_bswap32(__atomic_load_n(reinterpret_cast<const uint32_t*>(status_block), __ATOMIC_ACQUIRE));
}

// Whether a selector names shadow (1), native (2) or the SDK's files (0).
int ModeOf(std::string_view selector);

// The process's bridge, created by the first call (thread-safe).
Bridge& State();
int GetMode();
zq6k::Vfs* Get();
std::atomic<uint64_t>* Stats();
void ShadowMap(uint32_t guest_handle, uint32_t native_handle);
uint32_t ShadowLookup(uint32_t guest_handle);
uint32_t ShadowTake(uint32_t guest_handle);
void AddPending(PendingRead read);
void NoteUnclaimed(std::string_view path);

}  // namespace zq6rt::hooks::vfsbridge
