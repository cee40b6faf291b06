// The PM4 packet format of the console GPU's command stream: packet headers and the type-3 opcodes (the
// registers they write are named in gpu/registers.h). Header-only and free of any dependency but the C++
// library and the guest's memory constants, so that the host, its tests and the demo game module share one
// copy of every encoding.
//
// The stream is a sequence of big-endian 32-bit words. Each packet is a header word and its payload:
//   type 0: ((values - 1) << 16) | register; bit 15 sends every value to the one register
//   type 1: two registers, A in bits 0-10 and B in bits 11-21, then their two values
//   type 2: no payload (a filler)
//   type 3: 0xC0000000 | ((payload - 1) << 16) | (opcode << 8) | predicate
// A header word of 0 is skipped.
#pragma once

#include <cstdint>

#include "gpu/registers.h"
#include "kernel/mem/arena.h"

namespace zq6gpu::pm4 {

// Guest physical memory (zq6k::mem::kPhysicalMemorySize bytes): every address the stream carries is an
// offset into it.
inline constexpr uint32_t kAddressMask = zq6k::mem::kPhysicalMemorySize - 1;
// Address words whose low two bits carry an endian mode.
inline constexpr uint32_t kWordAddressMask = 0x1FFFFFFC;

// The register file: 0x5003 registers, index 0x5002 the last.
inline constexpr uint32_t kRegisterCount = 0x5003;

// The GPU register window of the guest address space; register = (address & 0xFFFF) / 4.
inline constexpr uint32_t kMmioBase = 0x7FC80000;
inline constexpr uint32_t kMmioSize = 0x10000;

// The magic first payload word of XE_SWAP: the letters "SWAP".
inline constexpr uint32_t kSwapMagic = 0x53574150;

namespace op {
inline constexpr uint32_t kNop = 0x10;
inline constexpr uint32_t kRegRmw = 0x21;
inline constexpr uint32_t kDrawIndx = 0x22;
inline constexpr uint32_t kVizQuery = 0x23;
inline constexpr uint32_t kWaitForIdle = 0x26;
inline constexpr uint32_t kImLoad = 0x27;
inline constexpr uint32_t kImLoadImmediate = 0x2B;
inline constexpr uint32_t kSetConstant = 0x2D;
inline constexpr uint32_t kLoadAluConstant = 0x2F;
inline constexpr uint32_t kDrawIndx2 = 0x36;
inline constexpr uint32_t kIndirectBufferPfd = 0x37;
inline constexpr uint32_t kInvalidateState = 0x3B;
inline constexpr uint32_t kWaitRegMem = 0x3C;
inline constexpr uint32_t kMemWrite = 0x3D;
inline constexpr uint32_t kRegToMem = 0x3E;
inline constexpr uint32_t kIndirectBuffer = 0x3F;
inline constexpr uint32_t kCondWrite = 0x45;
inline constexpr uint32_t kEventWrite = 0x46;
inline constexpr uint32_t kMeInit = 0x48;
inline constexpr uint32_t kSetBinMask = 0x50;
inline constexpr uint32_t kSetBinSelect = 0x51;
inline constexpr uint32_t kInterrupt = 0x54;
inline constexpr uint32_t kSetConstant2 = 0x55;
inline constexpr uint32_t kSetShaderConstants = 0x56;
inline constexpr uint32_t kEventWriteShd = 0x58;
inline constexpr uint32_t kEventWriteExt = 0x5A;
inline constexpr uint32_t kEventWriteZpd = 0x5B;
inline constexpr uint32_t kContextUpdate = 0x5E;
inline constexpr uint32_t kSetBinMaskLo = 0x60;
inline constexpr uint32_t kSetBinMaskHi = 0x61;
inline constexpr uint32_t kSetBinSelectLo = 0x62;
inline constexpr uint32_t kSetBinSelectHi = 0x63;
inline constexpr uint32_t kXeSwap = 0x64;
}  // namespace op


// The register block of SET_CONSTANT and LOAD_ALU_CONSTANT by the type byte (bits 16-23 of the offset/type
// word), or 0 when the type is unknown; the start register is the block + (offset/type & 0x7FF).
constexpr uint32_t ConstantBlock(uint32_t type) {
  switch (type) {
    case 0: return reg::kVertexConstants;
    case 1: return reg::kFetchConstants;
    case 2: return reg::kVertexBooleans;
    case 3: return reg::kLoopConstants;
    case 4: return reg::kSurfaceInfo;  // the context registers
    default: return 0;
  }
}

// Endian modes of memory accesses (the low two bits of an address word).
enum class Endian : uint32_t { kNone = 0, k8in16 = 1, k8in32 = 2, k16in32 = 3 };

constexpr uint32_t SwapWord(uint32_t value, uint32_t mode) {
  switch (mode & 3) {
    case 1: return ((value & 0x00FF00FFu) << 8) | ((value >> 8) & 0x00FF00FFu);
    case 2: return __builtin_bswap32(value);
    case 3: return (value << 16) | (value >> 16);
    default: return value;
  }
}

// Draw initiator fields.
enum class IndexSource : uint32_t { kIndexBuffer = 0, kInline = 1, kAuto = 2 };
constexpr uint32_t DrawInitiator(uint32_t primitive, IndexSource source, uint32_t count, bool indices32 = false) {
  return (primitive & 0x3F) | ((static_cast<uint32_t>(source) & 3) << 6) | (indices32 ? 0x800u : 0u) | (count << 16);
}

// Header words.
constexpr uint32_t Type0(uint32_t first_register, uint32_t values, bool one_register = false) {
  return (((values - 1) & 0x3FFF) << 16) | (one_register ? 0x8000u : 0u) | (first_register & 0x7FFF);
}
constexpr uint32_t Type1(uint32_t register_a, uint32_t register_b) {
  return 0x40000000u | ((register_b & 0x7FF) << 11) | (register_a & 0x7FF);
}
inline constexpr uint32_t kType2 = 0x80000000u;
constexpr uint32_t Type3(uint32_t opcode, uint32_t payload, bool predicated = false) {
  return 0xC0000000u | (((payload - 1) & 0x3FFF) << 16) | ((opcode & 0x7F) << 8) | (predicated ? 1u : 0u);
}

// A header taken apart.
struct Header {
  uint32_t word = 0;
  uint32_t type = 0;            // 0 .. 3
  uint32_t payload = 0;         // payload dwords: type 0 values, type 1 two, type 2 none, type 3 count + 1
  uint32_t base_register = 0;   // type 0
  bool one_register = false;    // type 0, bit 15
  uint32_t register_a = 0;      // type 1
  uint32_t register_b = 0;      // type 1
  uint32_t opcode = 0;          // type 3
  bool predicated = false;      // type 3, bit 0
};

constexpr Header DecodeHeader(uint32_t word) {
  Header h;
  h.word = word;
  h.type = word >> 30;
  switch (h.type) {
    case 0:
      h.payload = ((word >> 16) & 0x3FFF) + 1;
      h.base_register = word & 0x7FFF;
      h.one_register = (word & 0x8000) != 0;
      break;
    case 1:
      h.payload = 2;
      h.register_a = word & 0x7FF;
      h.register_b = (word >> 11) & 0x7FF;
      break;
    case 2:
      break;
    default:
      h.payload = ((word >> 16) & 0x3FFF) + 1;
      h.opcode = (word >> 8) & 0x7F;
      h.predicated = (word & 1) != 0;
      break;
  }
  return h;
}

}  // namespace zq6gpu::pm4
