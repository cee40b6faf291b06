// The game's file calls: NtCreateFile, NtReadFile, NtQueryInformationFile, NtSetInformationFile and
// NtClose, answered by the native file system or handed to the SDK runtime as the bridge's mode says
// (kernel/vfs_bridge.h).
//
// - Native mode: an open with FILE_OPEN, none of the write-type access bits, under "d:", "game:" or
//   "\Device\Cdrom0", of a file (not a folder) is answered natively, a missing file included; its
//   handle (0x7E000000 + 4n) is read with pread straight into guest memory, queried (classes 5, 6, 14
//   and 34), positioned (class 14 of NtSetInformationFile) and closed natively. Every other call goes to
//   the SDK.
// - Shadow mode: the SDK answers every call; claimed opens, reads and size queries are repeated natively
//   and compared, and the differences counted in the bridge's report.
// - In every mode: a read on an SDK handle whose event is a native event is handed to the SDK without
//   the event, and the native event is set when the read completes; NtClose offers a handle to the native
//   objects first; the intro video can be hidden (ZQ6_SKIP_INTRO_VIDEO set and not beginning with "0").
// - Guest records that leave the 4 GiB guest space answer 0xC000000D and nothing is touched; a buffer
//   shorter than an information record answers 0xC0000004 and nothing is written.
#pragma once

#include <cstdint>

namespace zq6rt::hooks::detail {

inline constexpr uint32_t kFileWriteAccess = 0x40010106;  // GENERIC_WRITE, DELETE and the write-data bits
inline constexpr uint32_t kFileOpen = 1;                  // create disposition FILE_OPEN
inline constexpr uint32_t kFileOpened = 1;                // Information of a successful FILE_OPEN

// Whether ZQ6_SKIP_INTRO_VIDEO hides the intro video: set and not beginning with "0".
bool HideIntroVideo(const char* environment);

}  // namespace zq6rt::hooks::detail
