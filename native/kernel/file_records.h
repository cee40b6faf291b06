// The console's records of the file calls, as the game lays them out in guest memory (big-endian), and
// the guest path of an open.
#pragma once

#include <cstdint>
#include <string>

#include "os/guest_bytes.h"

namespace zq6k::file {

using zq6k::mem::BEField;

struct ObjectAttributes {
  using RootDirectory = BEField<uint32_t, 0x0>;
  using ObjectName = BEField<uint32_t, 0x4>;  // guest address of an AnsiString, 0: none
  using Attributes = BEField<uint32_t, 0x8>;
  static constexpr uint32_t kSize = 12;
};
static_assert(ObjectAttributes::Attributes::kEnd == ObjectAttributes::kSize);

struct AnsiString {
  using Length = BEField<uint16_t, 0x0>;
  using MaximumLength = BEField<uint16_t, 0x2>;
  using Buffer = BEField<uint32_t, 0x4>;
  static constexpr uint32_t kSize = 8;
};
static_assert(AnsiString::Buffer::kEnd == AnsiString::kSize);

struct IoStatusBlock {
  using Status = BEField<uint32_t, 0x0>;
  using Information = BEField<uint32_t, 0x4>;
  static constexpr uint32_t kSize = 8;
};
static_assert(IoStatusBlock::Information::kEnd == IoStatusBlock::kSize);

// FileStandardInformation (class 5).
struct FileStandardInformation {
  static constexpr uint32_t kClass = 5;
  using AllocationSize = BEField<uint64_t, 0>;
  using EndOfFile = BEField<uint64_t, 8>;
  using NumberOfLinks = BEField<uint32_t, 16>;
  using DeletePending = BEField<uint8_t, 20>;
  using Directory = BEField<uint8_t, 21>;
  static constexpr uint32_t kSize = 24;
};
static_assert(FileStandardInformation::Directory::kEnd <= FileStandardInformation::kSize);

// FileInternalInformation (class 6).
struct FileInternalInformation {
  static constexpr uint32_t kClass = 6;
  using IndexNumber = BEField<uint64_t, 0>;
  static constexpr uint32_t kSize = 8;
};
static_assert(FileInternalInformation::IndexNumber::kEnd == FileInternalInformation::kSize);

// FilePositionInformation (class 14).
struct FilePositionInformation {
  static constexpr uint32_t kClass = 14;
  using CurrentByteOffset = BEField<uint64_t, 0>;
  static constexpr uint32_t kSize = 8;
};
static_assert(FilePositionInformation::CurrentByteOffset::kEnd == FilePositionInformation::kSize);

// FileNetworkOpenInformation (class 34).
struct FileNetworkOpenInformation {
  static constexpr uint32_t kClass = 34;
  using CreationTime = BEField<uint64_t, 0>;
  using LastAccessTime = BEField<uint64_t, 8>;
  using LastWriteTime = BEField<uint64_t, 16>;
  using ChangeTime = BEField<uint64_t, 24>;
  using AllocationSize = BEField<uint64_t, 32>;
  using EndOfFile = BEField<uint64_t, 40>;
  using FileAttributes = BEField<uint32_t, 48>;
  using Reserved = BEField<uint32_t, 52>;
  static constexpr uint32_t kSize = 56;
  static constexpr uint32_t kAttributeDirectory = 0x10;
  static constexpr uint32_t kAttributeNormal = 0x80;
};
static_assert(FileNetworkOpenInformation::Reserved::kEnd == FileNetworkOpenInformation::kSize);

// The longest guest path taken from an object name.
inline constexpr uint32_t kMaxGuestPath = 260;

// True when [address, address + size) lies inside the 4 GiB guest space.
inline bool InGuest(uint32_t address, uint64_t size) { return uint64_t(address) + size <= (uint64_t{1} << 32); }

// The guest path of an open: the first min(length, 260) bytes of the object name, as they are; empty
// when there is no name, its length is 0, or a record lies outside the guest space.
std::string GuestPath(const uint8_t* base, uint32_t object_attributes);

// False when the attributes, the name record or the name's bytes leave the guest space.
bool GuestPathInGuest(const uint8_t* base, uint32_t object_attributes);

}  // namespace zq6k::file
