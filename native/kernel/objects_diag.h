// What watches the native objects while the game runs:
// - the operation ring: the last 6000 event, semaphore and wait operations, printed once on standard error
//   by the first operation at or after ZQ6_OBJECTS_RING seconds from start (off when that is unset, not a
//   number or not above 0);
// - the slow-wait log: a native wait that outlasts ZQ6_OBJECTS_SLOW seconds (read at the first wait; off
//   the same way) is logged once, at that time, by its own thread through the wait's alarm: the wait goes on
//   uncut, listed for its objects;
// - the objects report: every 10 s a THREADS and an OBJECTS line on standard error, and the JSON file
//   ZQ6_OBJECTS_REPORT names (read once) rewritten whole; started with the native objects selection.
// The ring and its mutex are never destroyed: a guest thread may record an operation while the process
// exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/hooks_objects.h"
#include "kernel/sync/objects.h"

namespace zq6rt::hooks::detail {

// One recorded operation.
struct RingEntry {
  double time = 0;  // seconds since start
  uint32_t pcr = 0;
  uint32_t object = 0;
  int32_t before = 0;  // what the caller passes: the state or count before, or the state waited on
  int32_t after = 0;   // the object's signal state when the entry was made
  uint8_t type = 0;
  char name[12] = {};  // at most 11 characters
  uint64_t arg = 0;
};

// Builds an entry with the object's type and state read from its header now; the name is cut to 11.
RingEntry MakeRingEntry(const uint8_t* base, double time, uint32_t pcr, const char* name, uint32_t object,
                        int32_t before, uint64_t arg);

// The newest kCapacity entries; printed to `out` once, by the first entry whose time is at or after
// dump_at (never when dump_at is not above 0, which also records nothing).
class OperationRing {
 public:
  static constexpr size_t kCapacity = 6000;

  OperationRing(double dump_at, std::FILE* out) : dump_at_(dump_at), out_(out) {}
  bool on() const { return dump_at_ > 0; }
  void Record(const RingEntry& entry);

 private:
  void DumpLocked();

  const double dump_at_;
  std::FILE* const out_;
  std::mutex mutex_;
  std::vector<RingEntry> entries_;
  size_t oldest_ = 0;  // once full: the entry to overwrite next
  bool dumped_ = false;
};

// Whether the process's ring is on (ZQ6_OBJECTS_RING above 0, read at load).
bool RingOn();
// The process's ring: records the operation when ZQ6_OBJECTS_RING turned it on (one comparison when off).
void RingRecord(const uint8_t* base, uint32_t pcr, const char* name, uint32_t object, int32_t before,
                uint64_t arg);

// A diagnostic switch in seconds: the variable read with strtod when set and not empty, else 0.
double SecondsFromEnvironment(const char* name);

// The slow-wait threshold in 100 ns units (0: off), read at the first call.
uint64_t SlowWaitSlice();

// "OBJECTS SLOW WAIT ..." with up to four of the objects, line feed included.
std::string SlowWaitLine(const uint8_t* base, const char* export_name, uint32_t pcr, uint32_t lr,
                         const uint32_t* objects, uint32_t count);

// One pass of the objects report at T = seconds: the THREADS and OBJECTS lines, and the JSON line.
std::string ObjectsReportLines(int seconds, const uint64_t threads[6], const zq6k::sync::ObjectCounters& objects,
                               const ObjectTableCounters& table);
std::string ObjectsReportJson(int seconds, const uint64_t threads[6], const zq6k::sync::ObjectCounters& objects,
                              const ObjectTableCounters& table);

// Replaces the JSON file at path with a pass's line as one step; a failure is told once per cause.
void WriteObjectsReport(const std::string& path, const std::string& json);

// Starts the detached report thread.
void StartObjectsReport();

}  // namespace zq6rt::hooks::detail
