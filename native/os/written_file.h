// Files the system writes for the user to read (reports, dumps, logs and traces), each through the safe
// opens, with its failure (a full disk) told on standard error with the system's reason, once for each
// cause: a report rewritten every ten seconds on a full disk says so once, not every ten seconds.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>

#include "os/zq6os.h"

namespace zq6os {

// Tells the failures of one kind of output: "<what>: <reason>" on standard error, again only when the
// system's reason (the text after the reason's last ": ") changes or after a success. Any thread.
class FailureLine {
 public:
  explicit FailureLine(std::string what) : what_(std::move(what)) {}
  // Gives `ok`; tells `reason` when it is false.
  bool Note(bool ok, const std::string& reason);

 private:
  std::mutex mutex_;
  const std::string what_;
  std::string cause_;  // the cause told last, empty after a success
};

// Writes the files of one purpose whole, telling their failures through a FailureLine: a write that fails
// (a full disk) and a refusal (not a regular file). A file that cannot be made at all (no such folder, no
// permission) is skipped without a word, as an output the user did not set up.
class FileWriter {
 public:
  explicit FileWriter(std::string what, ReplaceOptions options = {})
      : failures_(std::move(what)), options_(options) {}
  // A file built in memory (a report, a dump): replaced as one step (ReplaceFile with the writer's
  // options), never left cut.
  bool Replace(const std::string& path, std::string_view text);
  // One or more whole lines added to the end of a log (AppendToFile). With `unopened`, a file that cannot
  // be opened at all (not made, or refused) is not told here: its reason goes there (errno kept) for the
  // caller's own line; a failed write is told as ever.
  bool Append(const std::string& path, std::string_view text, std::string* unopened = nullptr);

 private:
  // The file could not be made: its open or creation failed for another reason than a full disk.
  static bool Unmade(const std::string& reason, int error);

  FailureLine failures_;
  const ReplaceOptions options_;
};

// A trace written as it goes, kept open: the lines are gathered and handed to the file when a caller
// flushes them or enough have gathered. A write that fails (a full disk) cuts the file back to the end of
// its last whole write, closes it and is told once ("<what>: cannot write <path>: <reason>"); later lines
// are dropped. Not for several threads at once: callers that write from several hold their own lock.
class TraceFile {
 public:
  explicit TraceFile(std::string what) : what_(std::move(what)) {}
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile() { Close(); }

  // Opens the file through the safe open: flags O_TRUNC (a new trace) or O_APPEND (a log that keeps
  // growing). A refusal is told by the safe open, a file that cannot be made is not. False when not open.
  bool Open(const std::string& path, int flags = O_TRUNC);
  bool is_open() const { return fd_ >= 0; }
  // A write failed (and was told); a later Open clears it.
  bool failed() const { return failed_; }
  // Callers hand whole lines, in one call or several.
  void Write(std::string_view text);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void VPrintf(const char* format, va_list args);
  // Hands everything gathered to the file (a process that ends at once loses nothing flushed).
  void Flush();
  void Close();

 private:
  void Fail(size_t done, int error);

  const std::string what_;
  std::string path_;
  std::string pending_;
  int fd_ = -1;
  off_t good_ = 0;  // the file's size after the last whole write
  bool failed_ = false;
};

}  // namespace zq6os
