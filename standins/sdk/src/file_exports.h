// The runtime's files: the game's drives and the content folders the game mounts, over host folders.
//
// Mounts: "game:", "d:" and "\Device\Cdrom0" (also behind "\??\") on the game data root, read-only;
// a content root ("save:") on its package's folder, read-write, from XamContentCreateEx until
// XamContentClose. A package's folder is
//   <user data root>/content/<title id, 8 hex digits>/<content type, 8 hex digits>/<file name>/
// Names match case-insensitively, the exact case first. No path reaches outside its mount's folder:
// ".." above the root and a NUL inside the name answer 0xC0000033, and every host lookup is made
// beneath the mount's folder (a symlink that leads out is a missing file).
//
// Test aids: REX_TEST_FILE_READ_DELAY_MS=<ms> makes reads that carry an event or a status block and
// have bytes to move asynchronous: 0x103 is stored in the status block and returned, and a worker
// completes the read after the delay (bytes, Status and Information, then the read's event);
// REX_TEST_FILE_READ_DELAY_COUNT=<n> delays only the first n of them. REX_TEST_FILE_FAULT answers wrong
// on purpose: "bytes" flips one byte of each read, "count" reports one byte fewer, "size" gives the end
// of file one more in size queries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "kernel_exports.h"

namespace rex::kernel {

// The folders the runtime was built over.
void SetFileRoots(const std::filesystem::path& game_data_root, const std::filesystem::path& user_data_root);
// The loaded title's id, for the content folders.
void SetFileTitleId(uint32_t title_id);

// Whether a content root is mounted on this package folder now.
bool IsContentMounted(const std::filesystem::path& folder);

// Closes a file handle of the runtime; false when the handle is not one of its files.
bool CloseFileHandle(uint32_t handle);

// NtCreateFile, NtOpenFile, NtReadFile, NtWriteFile, NtQueryInformationFile, NtSetInformationFile,
// XamContentCreateEx and XamContentClose.
std::span<const ExportAnswer> FileExportAnswers();

}  // namespace rex::kernel
