// What a Xenos shader's microcode fetches: its vertex fetches (slot, stride, offset, format,
// destination), the texture fetch constants it samples and how often, and its memory exports.
//
// Microcode is an array of 32-bit words in host order (the caller swaps the guest's big-endian words):
// control-flow instructions (48 bits, two per three words) at the start, then ALU and fetch
// instructions (96 bits, three words each) addressed by instruction index (word index = index x 3).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq6gfx::d3d {

// One vertex fetch instruction (w0, w1, w2 its three words).
struct VertexFetch {
  uint16_t instruction;    // its instruction index
  uint8_t slot;            // fetch-constant slot ((w0 >> 20) & 0x1F) x 3 + ((w0 >> 25) & 3); a mini fetch
                           // takes the slot of the last full fetch before it
  uint8_t stride;          // w2 & 0xFF, dwords
  int32_t offset;          // w2 bits 8..30, signed 23-bit, dwords
  uint8_t format;          // (w1 >> 16) & 0x3F
  uint8_t is_signed;       // (w1 >> 12) & 1
  uint8_t integer;         // (w1 >> 13) & 1: 0 normalised, 1 integer
  uint8_t mini;            // (w1 >> 30) & 1
  uint8_t dest_register;   // (w0 >> 12) & 0x3F
  uint16_t dest_swizzle;   // w1 & 0xFFF
};
static_assert(sizeof(VertexFetch) == 16);

struct FetchUsage {
  bool scanned = false;  // the microcode was scanned (non-null and more than 2 words)
  uint32_t texture_mask = 0;  // bit k: texture fetch constant k is sampled
  uint8_t texture_fetch_counts[32] = {};  // fetches per texture constant, saturating at 255
  uint32_t vertex_mask[3] = {};  // bit s (word s / 32): vertex fetch slot s (0..95) is read
  std::vector<VertexFetch> vertex_fetches;  // in scan order
  uint32_t control_flow_count = 0;
  uint32_t fetch_count = 0;
  uint32_t memory_exports = 0;  // ALU instructions that export to memory

  // Vertex fetch slots read.
  int VertexSlotCount() const {
    return std::popcount(vertex_mask[0]) + std::popcount(vertex_mask[1]) + std::popcount(vertex_mask[2]);
  }
};

// Scans `count` words of microcode. Any words are accepted: clauses past the end are cut at the last whole
// instruction, unknown opcodes are ignored. Allocates only the vertex-fetch list.
FetchUsage ScanFetches(const uint32_t* words, size_t count);

}  // namespace zq6gfx::d3d
