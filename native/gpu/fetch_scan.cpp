#include "gpu/fetch_scan.h"

namespace zq6gfx::d3d {
namespace {

struct ExecClause {
  uint32_t address;   // instruction index of its first instruction
  uint32_t count;     // instructions
  uint32_t sequence;  // two bits per instruction from the low end; the lower one set: a fetch
};

// Control-flow opcodes that execute a clause of ALU and fetch instructions.
bool IsExec(uint32_t opcode) { return (opcode >= 1 && opcode <= 6) || opcode == 13 || opcode == 14; }

constexpr uint32_t kVertexFetch = 0;
constexpr uint32_t kTextureFetch = 1;
constexpr uint32_t kTextureFetchNoCount = 19;
constexpr uint32_t kNoSlot = 0xFFFFFFFF;
constexpr uint32_t kMaxVertexSlot = 95;

int32_t SignExtend23(uint32_t v) { return int32_t((v & 0x7FFFFF) ^ 0x400000) - 0x400000; }

// Memory exports write to export registers 32..60 with a non-empty mask.
bool ExportsToMemory(uint32_t w0) {
  if (!(w0 & (1u << 15))) return false;
  const auto in_range = [](uint32_t reg) { return reg >= 32 && reg <= 60; };
  const bool vector = ((w0 >> 16) & 0xF) != 0 && in_range(w0 & 0x3F);
  const bool scalar = ((w0 >> 20) & 0xF) != 0 && in_range((w0 >> 8) & 0x3F);
  return vector || scalar;
}

}  // namespace

FetchUsage ScanFetches(const uint32_t* words, size_t count) {
  FetchUsage usage;
  if (!words || count <= 2) return usage;

  // Control flow: the first exec clause that starts past 0 marks where the instructions begin.
  std::vector<ExecClause> clauses;
  uint64_t bound = uint64_t(count) * 4;  // bytes
  const auto add_clause = [&](uint32_t address, uint32_t n, uint32_t sequence) {
    clauses.push_back({address, n, sequence});
    if (address != 0 && uint64_t(address) * 12 < bound) bound = uint64_t(address) * 12;
  };
  for (size_t i = 0; i + 3 <= count; i += 3) {
    const uint32_t w0 = words[i], w1 = words[i + 1], w2 = words[i + 2];
    usage.control_flow_count += 2;
    if (IsExec((w1 >> 12) & 0xF)) add_clause(w0 & 0xFFF, (w0 >> 12) & 7, (w0 >> 16) & 0xFFF);
    if (IsExec(w2 >> 28)) {
      const uint32_t v = (w2 << 16) | (w1 >> 16);
      add_clause(v & 0xFFF, (v >> 12) & 7, w2 & 0xFFF);
    }
    if ((uint64_t(i) + 3) * 4 + 12 > bound) break;
  }

  uint32_t last_slot = kNoSlot;  // of the last full vertex fetch, kept across clauses
  for (const ExecClause& clause : clauses) {
    for (uint32_t j = 0; j < clause.count; ++j) {
      const uint64_t index = uint64_t(clause.address) + j;
      if (index * 3 + 3 > count) break;
      const uint32_t* w = words + index * 3;
      if (!((clause.sequence >> (2 * j)) & 1)) {
        if (ExportsToMemory(w[0])) ++usage.memory_exports;
        continue;
      }
      ++usage.fetch_count;
      const uint32_t opcode = w[0] & 0x1F;
      if (opcode == kVertexFetch) {
        const bool mini = (w[1] >> 30) & 1;
        if (!mini) {
          last_slot = ((w[0] >> 20) & 0x1F) * 3 + ((w[0] >> 25) & 3);
        } else if (last_slot == kNoSlot) {
          continue;  // a mini fetch without a full one before it has no slot
        }
        VertexFetch f{};
        f.instruction = uint16_t(index);
        f.slot = uint8_t(last_slot);
        f.stride = uint8_t(w[2] & 0xFF);
        f.offset = SignExtend23(w[2] >> 8);
        f.format = uint8_t((w[1] >> 16) & 0x3F);
        f.is_signed = uint8_t((w[1] >> 12) & 1);
        f.integer = uint8_t((w[1] >> 13) & 1);
        f.mini = uint8_t(mini);
        f.dest_register = uint8_t((w[0] >> 12) & 0x3F);
        f.dest_swizzle = uint16_t(w[1] & 0xFFF);
        if (last_slot <= kMaxVertexSlot) usage.vertex_mask[last_slot / 32] |= 1u << (last_slot % 32);
        usage.vertex_fetches.push_back(f);
      } else if (opcode == kTextureFetch || opcode == kTextureFetchNoCount) {
        const uint32_t slot = (w[0] >> 20) & 0x1F;
        usage.texture_mask |= 1u << slot;
        if (opcode == kTextureFetch && usage.texture_fetch_counts[slot] != 255) ++usage.texture_fetch_counts[slot];
      }
    }
  }
  usage.scanned = true;
  return usage;
}

}  // namespace zq6gfx::d3d
