// The SDK runtime's content manager: installs content packages into the user's content folder and
// lists what is installed there.
//
// Installed packs live at <user data root>/content/<TITLE>/<TYPE>/<file name>/ (ids as 8 upper-case hex
// digits), the folder XamContentCreateEx mounts. The display name an install read from the package is
// kept with the pack's folder, as its extended attribute "user.zq6.display_name" (256 bytes of UTF-16BE).
//
// Package layout (big-endian integers), mirrored by standins/tools/make_package.py:
//   0x000  4  magic "CON ", "LIVE" or "PIRS"
//   0x100 256 display name, up to 128 UTF-16BE units, zero-padded
//   0x344  4  content type
//   0x360  4  title id
//   0x370  4  body offset (at least 0x380)
//   body:  4  entry count, then that many 64-byte entries, then the data
//   entry: +0 name (40 bytes, zero-padded; no "/", "\", NUL inside, control bytes, "." or "..")
//          +40 flags (bit 0: folder) +41 three zero bytes
//          +44 parent entry index (0xFFFFFFFF: the pack's root; otherwise an earlier folder entry)
//          +48 data offset (u64, from the file's start)  +56 data size (u64)
// An entry's path from the pack's folder (names joined by "/") is at most 4095 bytes, the longest relative
// path the kernel resolves; no two files' data ranges share a byte, so that the extracted files never
// hold more than the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

namespace rex::system {

class KernelState;

enum class XContentType : uint32_t {
  kSavedGame = 1,
  kMarketplaceContent = 2,
  kPublisher = 3,
};

namespace xam {

// One content record as the SDK keeps it (host byte order apart from the display name).
struct XCONTENT_AGGREGATE_DATA {
  uint32_t device_id = 1;
  uint32_t content_type = 0;
  uint8_t display_name[256] = {};  // up to 128 UTF-16 units, big-endian; no zero when all 128 are used
  uint8_t file_name[42] = {};      // no zero when all 42 bytes are used
  uint8_t padding[2] = {};
  uint32_t title_id = 0;
  uint8_t reserved[16] = {};
};
static_assert(sizeof(XCONTENT_AGGREGATE_DATA) == 328);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, display_name) == 8);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, file_name) == 264);

class ContentManager {
 public:
  // The running title's id is read from the kernel state at each call. The newest content manager is the
  // one the content enumeration exports (XamContentCreateEnumerator, XamEnumerate) list.
  ContentManager(std::filesystem::path user_data_root, const KernelState* kernel_state);
  ~ContentManager();
  ContentManager(const ContentManager&) = delete;
  ContentManager& operator=(const ContentManager&) = delete;

  // Extracts the package at `path` into its own folder named by the package's file name: checks the
  // header and the whole entry table first (in time and memory that follow the package's size), extracts
  // into a fresh staging folder of the type folder (".staging-<pid>-<random>", locked while it is
  // written), syncs, and renames it into place without replacing anything. Staging folders that ended
  // installs left behind (no lock held, their process gone) are removed first. 0 on success; otherwise
  // the staging folder is gone, one warning line names the package and the reason (control bytes of
  // names escaped), and the answer is non-zero.
  int InstallContent(const std::filesystem::path& path);

  // The installed packs of one type of the running title (user and device are ignored; one user).
  std::vector<XCONTENT_AGGREGATE_DATA> ListContent(uint32_t device_id, uint64_t xuid, XContentType type,
                                                   uint32_t max_count);

  // Whether XamContentCreateEx has this pack mounted now.
  bool IsContentOpen(const XCONTENT_AGGREGATE_DATA& data) const;

 private:
  std::filesystem::path user_root_;
  const KernelState* kernel_state_;
  std::mutex mutex_;  // one install at a time
};

// The content manager made last and not yet gone (the one the content enumeration exports list), or null.
ContentManager* CurrentContentManager();

}  // namespace xam
}  // namespace rex::system
