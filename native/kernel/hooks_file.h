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

// The intro video as the file hooks meet it. Its state and rules are the play aids' intro skip, a floor
// above, which registers its watch when the program loads; without one the hooks only open and close.
struct IntroFileWatch {
  // Step 1 of every open, before anything else, with ZQ6_SKIP_INTRO_VIDEO's switch: true hides the file
  // (the open answers 0xC0000034; nothing is written, counted or handed to the SDK).
  bool (*before_open)(const uint8_t* base, uint32_t object_attributes, bool hide_video);
  // After every open let through, native or SDK, with the final status (NoteIntroOpen).
  void (*after_open)(uint8_t* base, uint32_t object_attributes, uint32_t handle_address, uint32_t status);
  // Step 1 of every close, in every mode, before the handle is closed.
  void (*before_close)(uint32_t handle);
};
// Registers the watch (null: none); the record must outlive every file call.
void SetIntroFileWatch(const IntroFileWatch* watch);

}  // namespace zq6rt::hooks::detail
