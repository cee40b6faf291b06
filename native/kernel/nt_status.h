// The console's status values (NTSTATUS) that the host's kernel exports, file system, objects, threads and
// audio answer the game with. Each value is declared here once; the demo game module checks the same ones.
// Header-only, no dependency but the C++ library.
#pragma once

#include <cstdint>

namespace zq6k::status {

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kTimeout = 0x102;
inline constexpr uint32_t kPending = 0x103;
inline constexpr uint32_t kUnsuccessful = 0xC0000001;
inline constexpr uint32_t kInvalidInfoClass = 0xC0000003;
inline constexpr uint32_t kInfoLengthMismatch = 0xC0000004;
inline constexpr uint32_t kInvalidHandle = 0xC0000008;
inline constexpr uint32_t kInvalidParameter = 0xC000000D;
inline constexpr uint32_t kEndOfFile = 0xC0000011;
inline constexpr uint32_t kNoMemory = 0xC0000017;
inline constexpr uint32_t kAccessDenied = 0xC0000022;
inline constexpr uint32_t kNameInvalid = 0xC0000033;        // a NUL byte inside a path component
inline constexpr uint32_t kNameNotFound = 0xC0000034;       // last component missing, or the open failed
inline constexpr uint32_t kPathNotFound = 0xC000003A;       // no mount, or a folder on the way missing
inline constexpr uint32_t kSemaphoreLimitExceeded = 0xC0000047;
inline constexpr uint32_t kThreadIsTerminating = 0xC000004B;
inline constexpr uint32_t kInsufficientResources = 0xC000009A;  // every native file handle issued
inline constexpr uint32_t kMemoryNotAllocated = 0xC00000A0;
inline constexpr uint32_t kFileIsDirectory = 0xC0000103;
inline constexpr uint32_t kIoDevice = 0xC0000185;           // fstat or pread failed

}  // namespace zq6k::status
