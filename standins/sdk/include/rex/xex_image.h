// The console's executable image (XEX2) as the runtime reads it: the header with its optional header
// fields, and the image bytes that follow the header. Every field of the file is big-endian.
//
// File layout read here:
//   0x00 magic "XEX2"                 0x04 module flags
//   0x08 offset of the image bytes    0x0C reserved
//   0x10 offset of the security info  0x14 number of optional headers
//   0x18 optional headers: pairs of (key, value). The low byte of a key is the size of its data in
//        32-bit words: 0 or 1 keeps the value inline, larger sizes (and 0xFF: sized data) make the value
//        the file offset of the data.
// The image bytes run from their offset to the end of the file and are loaded at the image base,
// unpacked (this runtime takes no compressed or encrypted images).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rex::xex {

inline constexpr uint32_t kMagic = 0x58455832;  // "XEX2"

// Optional header keys.
inline constexpr uint32_t kKeyEntryPoint = 0x00010100;
inline constexpr uint32_t kKeyImageBaseAddress = 0x00010201;
inline constexpr uint32_t kKeyDefaultStackSize = 0x00020200;
inline constexpr uint32_t kKeyTlsInfo = 0x00020104;
inline constexpr uint32_t kKeyExecutionInfo = 0x00040006;

struct TlsInfo {
  uint32_t slot_count = 0;
  uint32_t raw_data_address = 0;
  uint32_t data_size = 0;
  uint32_t raw_data_size = 0;
};

struct Header {
  uint32_t module_flags = 0;
  uint32_t entry_point = 0;
  uint32_t image_base = 0;
  uint32_t default_stack_size = 0;  // 0: not given
  uint32_t title_id = 0;            // 0: no execution info
  TlsInfo tls;
  uint32_t image_offset = 0;        // where the image bytes start in the file
};

// The header of a whole file, or none (with a reason in *error) when the file is not an image of
// this layout: wrong magic, a field or header table beyond the end of the file, image bytes missing.
std::optional<Header> ParseHeader(std::span<const uint8_t> file, std::string* error);

}  // namespace rex::xex
