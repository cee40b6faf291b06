// zq6os: the system's thin layer over Linux and POSIX. Every function keeps no state, creates no folder
// and may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zq6os {

struct ProcessStats {
  double resident_mib = 0.0;
  double virtual_mib = 0.0;
  int32_t threads = 0;
  int32_t open_fds = 0;
};

// Threads and time.
void InitProcess();
// Names the calling thread with the first 15 bytes of the name (the kernel keeps 16 with the terminator).
void SetCurrentThreadName(std::string_view name);
int CurrentThreadId();
// CPU time of the calling thread in nanoseconds; 0 when the clock cannot be read.
int64_t CurrentThreadCpuNs();
// Background work: nice 10 for the calling thread.
void LowerCurrentThreadPriority();
// Time-critical work: caps RLIMIT_RTTIME at one second, then SCHED_RR 4, else nice -8. Returns what the
// thread got: "real-time round-robin priority 4", "nice -8 (no real-time permission)" or "".
std::string RaiseCurrentThreadForAudio();
// One nanosleep: a signal ends it early and it is not resumed.
void SleepNs(int64_t ns);
void YieldThread();
// Blocks while *word holds expected, at most for timeout_ns; may also return early (wake, signal or
// spuriously), so callers re-check their condition.
void WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns);
void WakeWord(std::atomic<uint32_t>* word, int32_t count);

// Folders, without a trailing "/".
std::string HomeDir();
std::string DataDir();
std::string CacheDir();
std::string ConfigDir();
std::string RuntimeDir();
std::string ExePath();
std::string ExeDir();
bool SameFile(const std::string& a, const std::string& b);

// Files.
// The safe opens: every file the system opens by name goes through them, so that a FIFO, a device, a
// socket or a folder in a file's place can neither block a thread for ever nor feed it without end. A
// refusal sets errno EINVAL (not a regular file) or EFBIG (above the bound) and is told in one line naming
// the path: in `reason` when the caller asks for it (to tell it in its own words, once), otherwise on
// standard error ("FILE refused: <path> is a FIFO, not a regular file"). Any other failure (errno ENOENT
// for nothing at the path) only fills `reason`, so callers keep their own words for a missing file.
//
// Opens a regular file for reading without ever waiting: the open itself does not block (a FIFO without a
// writer), the kind is checked on the open descriptor, which then blocks again as usual. A file larger
// than `limit` bytes is refused as well. Returns the descriptor (close-on-exec) or -1.
int OpenForReading(const std::string& path, std::string* reason = nullptr, uint64_t limit = UINT64_MAX);
// Reads a whole regular file of at most `limit` bytes into `text` (left empty on failure).
bool ReadWholeFile(const std::string& path, uint64_t limit, std::string* text, std::string* reason = nullptr);
// Opens a file for writing with open's `flags` (O_WRONLY or O_RDWR, with O_CREAT, O_EXCL, O_TRUNC or
// O_APPEND) and, for a new file, `mode`. Whatever is already at the path must be a regular file: anything
// else is refused untouched, without waiting for a FIFO's reader; O_TRUNC empties the file only after that
// check. Returns the descriptor (close-on-exec) or -1.
int OpenForWriting(const std::string& path, int flags, unsigned mode = 0666, std::string* reason = nullptr);
// The stdio form of both: "r" reads (with `limit`), "w" writes from empty, "a" appends; "b", "e" and "+"
// after the first letter are accepted as fopen's. nullptr on failure.
std::FILE* OpenStream(const std::string& path, const char* mode, std::string* reason = nullptr,
                      uint64_t limit = UINT64_MAX);
// How far a replace makes sure of its file before it returns. kDurable: the new file and the rename are
// synced to the disk, so that not even a crash of the system (a power cut) leaves the file empty: what the
// user keeps (settings, pictures, problem reports, the shader pack, the reports of a run that may have
// taken the machine down). kCached: still one step for every reader and against the process's own crash,
// but written out by the system in its own time: files made again at will, often (dumps, a trace's
// records), where a sync each would hold up the thread that writes them.
enum class Durability { kDurable, kCached };

struct ReplaceOptions {
  Durability durability = Durability::kDurable;
  // A file of the process's own in a folder others may write to (the runtime folder falls back to /tmp):
  // a link at the path is replaced, never followed, and the new file is made with mode 0600 (before the
  // umask) instead of taking the old file's bits; only a folder at the path is refused.
  bool own_file = false;
  // A file the user edits and may protect (the settings file): an existing one the user may not write
  // (its write permission taken away, a read-only mount; root passes as it passes the open) is refused
  // and kept, and where its folder takes no new file, or the file is a mount point of its own (a
  // single-file bind mount, which no rename replaces), but the file itself is writable, the file is
  // rewritten in place: the text over it from the start, padded with line feeds to the file's length,
  // and only then the file cut after the text, so that a reader finds the old content or the new one
  // followed by blank lines at every step, never the new text followed by the old one's end; a write
  // that fails part-way puts the old content back. Only a write that the system itself cuts short in the
  // middle (a kill landing inside the write of a file of several pages) can leave the two mixed.
  bool user_file = false;
  // The most bytes the file's readers take (the settings file's readers stop at 1 MiB): a longer text is
  // refused and the file kept, so that no write leaves a file its next reader would refuse.
  uint64_t max_bytes = UINT64_MAX;
};

// Replaces the content of the file at `path` with `text` as one step: a crash or a full disk leaves either
// the old content or the new, never a cut file. The text goes to a new file in the same folder
// ("<file>.tmp-<pid>-<n>"; every write, the sync and the close checked), which is then renamed over the
// file. The old file's permission bits are kept; a symbolic link stays and its target is replaced.
// Refused, leaving everything as it was: a folder, a FIFO or device (through the safe open), an existing
// file that cannot be read (its content could not have been carried over), and with `user_file` one that
// cannot be written. On failure the temporary file
// is removed and `reason` (when given) says why (errno tells the system's reason). Temporary files of
// earlier replaces whose writer is gone (a process killed mid-write) are removed first; those of a live
// process are left alone. `options` changes the sync and the handling of links and bits (above).
bool ReplaceFile(const std::string& path, std::string_view text, std::string* reason = nullptr,
                 ReplaceOptions options = {});
// Adds `text` (whole lines) to the end of the file at `path`, made when missing, through the safe open. A
// write that fails (a full disk) cuts the file back to what it held, unless another writer added to it in
// between, so that no cut line is left; `reason` (when given) then says why, and errno.
bool AppendToFile(const std::string& path, std::string_view text, std::string* reason = nullptr);
// Writes `text` to fd, resuming after a signal or a short write; returns the bytes written, fewer on a
// failure (errno then tells it).
size_t WriteFully(int fd, std::string_view text);

// Process.
bool QueryProcessStats(ProcessStats* out);
void SetEnv(const char* name, const char* value, bool overwrite);
int CurrentProcessId();
// The arguments joined by blanks, ending with a blank; "" when /proc/self/cmdline cannot be opened.
std::string CommandLine();
// Five lines (OS, kernel, session, CPU, RAM) for problem reports.
std::string DescribeSystem();

// Pure pieces of the above, kept apart so that their rules can be checked on any text.
// The folder part of an executable path: "" when there is no slash or the only slash is the first byte.
std::string ExeDirOf(std::string_view path);
// The PRETTY_NAME of an os-release text with every double quote removed, "?" when there is none.
std::string PrettyNameOf(std::string_view os_release);
// The value of the first line that begins with key: the text from the second byte after its first ":"
// (untrimmed), the whole line when it holds no ":", "?" when no line begins with key.
std::string FirstValueOf(std::string_view text, std::string_view key);

}  // namespace zq6os

// Child processes.
#include "os/process.h"
