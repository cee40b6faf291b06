// The CRC-32 of zlib, PNG and ZIP: the problem report's archives and pictures and the shader pack's blob
// check share it.
#pragma once

#include <cstdint>

// Continues a CRC-32 (reflected polynomial 0xEDB88320, as zlib, PNG and ZIP use it) over len bytes.
// prev is the CRC of the bytes before them, 0 to begin; the result is the CRC of all bytes so far.
uint32_t Zq6Crc32(const void* data, uint64_t len, uint32_t prev);
