// ZIP archives of stored (uncompressed) entries, and the CRC-32 that ZIP and PNG share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Continues a CRC-32 (reflected polynomial 0xEDB88320, as zlib, PNG and ZIP use it) over len bytes.
// prev is the CRC of the bytes before them, 0 to begin; the result is the CRC of all bytes so far.
uint32_t Zq6Crc32(const void* data, uint64_t len, uint32_t prev);

// Packs files into a ZIP archive at path: each pair is (member name in the archive, path of the file to
// pack), stored byte for byte in list order and stamped with the local time of the call. True when the
// whole archive was written. Nothing is written when a source cannot be read whole or the archive would
// not fit the format (more than 65535 entries, a name longer than 65535 bytes, sizes or offsets past
// 4 GiB); an existing file at path is then left as it was. The archive reaches its name whole or not at all
// (a full disk leaves no cut archive); `reason`, when given, says why it was not written.
bool Zq6WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                 std::string* reason = nullptr);
