// The thirteen IRQL, spin-lock, critical-section and TLS exports, answered by zq6k::sync when the sync
// service is selected (flag `sync`, replaced by a non-empty ZQ6_SYNC; exactly "native" selects), else by
// the SDK runtime's exports. The choice is made at the first call of any of them and holds for the
// process; the native choice prints one "SYNC native: " line and starts the sync report thread, which
// prints the critical sections that had to sleep and the spin-lock retries every 10 s (and rewrites the
// JSON file ZQ6_SYNC_REPORT names, read anew each time).
#pragma once

#include <string>

#include "kernel/sync/sync.h"

namespace zq6rt::hooks::detail {

// The selection rule: the setting, replaced by the environment value when that is set and not empty;
// native exactly for "native".
bool SyncSelectsNative(const std::string& setting, const char* environment);

// One pass of the sync report: the standard-error line and the JSON line, each ending in a line feed.
std::string SyncReportLine(double seconds, const zq6k::sync::SyncStats& stats);
std::string SyncReportJson(double seconds, const zq6k::sync::SyncStats& stats);
// Replaces the JSON file at path with the pass's line as one step; a failure is told once per cause.
void WriteSyncReport(const std::string& path, double seconds, const zq6k::sync::SyncStats& stats);

}  // namespace zq6rt::hooks::detail
