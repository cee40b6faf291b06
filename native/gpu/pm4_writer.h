// Writing PM4 packets from host code: big-endian dwords into a ring (or a flat buffer, which is a ring
// that is never filled to its end). Used by the tests, the benchmarks and the demo game module, so every
// packet encoding exists once, in gpu/pm4.h. Header-only, no dependency but the C++ library.
//
//   pm4::Writer w(ring, ring_bytes, write_pointer_dwords);
//   w.SetRegister(reg::kScratch0, 7);
//   w.Swap(front, 1280, 720);
//   publish(w.write_pointer());
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "gpu/pm4.h"

namespace zq6gpu::pm4 {

class Writer {
 public:
  // `size` bytes at `data` (a multiple of 4); writing starts at dword `position` and wraps at the end.
  Writer(uint8_t* data, size_t size, uint32_t position = 0)
      : data_(data), dwords_(static_cast<uint32_t>(size / 4)), position_(dwords_ ? position % dwords_ : 0) {}

  // The dword index the next word goes to: the write pointer to publish.
  uint32_t write_pointer() const { return position_; }
  // Dwords written since construction (wrapping does not reset it).
  uint64_t written() const { return written_; }

  // One raw big-endian dword.
  Writer& Word(uint32_t value) {
    const uint32_t be = __builtin_bswap32(value);
    std::memcpy(data_ + size_t{position_} * 4, &be, 4);
    if (++position_ == dwords_) position_ = 0;
    ++written_;
    return *this;
  }
  Writer& Words(const uint32_t* values, size_t count) {
    for (size_t i = 0; i < count; ++i) Word(values[i]);
    return *this;
  }
  Writer& Words(std::initializer_list<uint32_t> values) { return Words(values.begin(), values.size()); }

  // Type 0: values to consecutive registers from `first_register` (or all to it with `one_register`).
  Writer& Registers(uint32_t first_register, std::initializer_list<uint32_t> values, bool one_register = false) {
    Word(Type0(first_register, static_cast<uint32_t>(values.size()), one_register));
    return Words(values);
  }
  Writer& Registers(uint32_t first_register, const uint32_t* values, size_t count) {
    Word(Type0(first_register, static_cast<uint32_t>(count)));
    return Words(values, count);
  }
  Writer& SetRegister(uint32_t index, uint32_t value) { return Registers(index, {value}); }
  // Type 1: two registers in one packet.
  Writer& RegisterPair(uint32_t register_a, uint32_t value_a, uint32_t register_b, uint32_t value_b) {
    return Word(Type1(register_a, register_b)).Word(value_a).Word(value_b);
  }
  // Type 2: a filler dword.
  Writer& Filler() { return Word(kType2); }

  // Type 3 with its payload as given.
  Writer& Packet3(uint32_t opcode, std::initializer_list<uint32_t> payload, bool predicated = false) {
    Word(Type3(opcode, static_cast<uint32_t>(payload.size()), predicated));
    return Words(payload);
  }
  Writer& Packet3(uint32_t opcode, const uint32_t* payload, size_t count, bool predicated = false) {
    Word(Type3(opcode, static_cast<uint32_t>(count), predicated));
    return Words(payload, count);
  }

  Writer& Nop(uint32_t payload_dwords = 1) {
    Word(Type3(op::kNop, payload_dwords));
    for (uint32_t i = 0; i < payload_dwords; ++i) Word(0);
    return *this;
  }
  Writer& RegRmw(uint32_t control, uint32_t and_mask, uint32_t or_mask) {
    return Packet3(op::kRegRmw, {control, and_mask, or_mask});
  }
  // SET_CONSTANT: `type` selects the block (0 ALU, 1 fetch, 2 bool, 3 loop, 4 context).
  Writer& SetConstant(uint32_t type, uint32_t offset, const uint32_t* values, size_t count) {
    Word(Type3(op::kSetConstant, static_cast<uint32_t>(count + 1)));
    Word((type << 16) | (offset & 0x7FF));
    return Words(values, count);
  }
  Writer& SetConstant(uint32_t type, uint32_t offset, std::initializer_list<uint32_t> values) {
    return SetConstant(type, offset, values.begin(), values.size());
  }
  // SET_SHADER_CONSTANTS: values to registers from `first_register`.
  Writer& SetShaderConstants(uint32_t first_register, const uint32_t* values, size_t count) {
    Word(Type3(op::kSetShaderConstants, static_cast<uint32_t>(count + 1)));
    Word(first_register & 0xFFFF);
    return Words(values, count);
  }
  Writer& LoadAluConstant(uint32_t address, uint32_t type, uint32_t offset, uint32_t count) {
    return Packet3(op::kLoadAluConstant, {address, (type << 16) | (offset & 0x7FF), count});
  }
  // IM_LOAD: `type` 0 vertex, 1 pixel.
  Writer& ImLoad(uint32_t type, uint32_t address, uint32_t dwords) {
    return Packet3(op::kImLoad, {(address & kWordAddressMask) | (type & 3), dwords});
  }
  Writer& ImLoadImmediate(uint32_t type, const uint32_t* microcode, size_t count) {
    Word(Type3(op::kImLoadImmediate, static_cast<uint32_t>(count + 2)));
    Word(type & 3).Word(static_cast<uint32_t>(count));
    return Words(microcode, count);
  }
  // DRAW_INDX_2 with auto-generated indices.
  Writer& DrawAuto(uint32_t primitive, uint32_t count) {
    return Packet3(op::kDrawIndx2, {DrawInitiator(primitive, IndexSource::kAuto, count)});
  }
  // DRAW_INDX from an index buffer of `count` indices; `endian` goes to bits 30-31 of the size word.
  Writer& DrawIndexed(uint32_t viz_id, uint32_t primitive, uint32_t count, uint32_t index_base, bool indices32,
                      uint32_t endian = 0) {
    return Packet3(op::kDrawIndx, {viz_id, DrawInitiator(primitive, IndexSource::kIndexBuffer, count, indices32),
                                   index_base, (endian << 30) | (count & 0xFFFFFF)});
  }
  Writer& VizQuery(uint32_t control) { return Packet3(op::kVizQuery, {control}); }
  Writer& IndirectBuffer(uint32_t address, uint32_t dwords) {
    return Packet3(op::kIndirectBuffer, {address, dwords & 0xFFFFF});
  }
  // WAIT_REG_MEM: info bits 0-2 the compare function, bit 4 poll memory (else a register).
  Writer& WaitRegMem(uint32_t info, uint32_t target, uint32_t reference, uint32_t mask, uint32_t wait) {
    return Packet3(op::kWaitRegMem, {info, target, reference, mask, wait});
  }
  Writer& MemWrite(uint32_t address, std::initializer_list<uint32_t> values) {
    Word(Type3(op::kMemWrite, static_cast<uint32_t>(values.size() + 1)));
    return Word(address).Words(values);
  }
  Writer& RegToMem(uint32_t index, uint32_t address) { return Packet3(op::kRegToMem, {index, address}); }
  // COND_WRITE: info bits 0-2 compare, bit 4 poll memory, bit 8 write memory.
  Writer& CondWrite(uint32_t info, uint32_t poll, uint32_t reference, uint32_t mask, uint32_t write,
                    uint32_t value) {
    return Packet3(op::kCondWrite, {info, poll, reference, mask, write, value});
  }
  Writer& EventWrite(uint32_t event) { return Packet3(op::kEventWrite, {event}); }
  Writer& EventWriteShd(uint32_t event, uint32_t address, uint32_t value) {
    return Packet3(op::kEventWriteShd, {event, address, value});
  }
  Writer& EventWriteExt(uint32_t event, uint32_t address) { return Packet3(op::kEventWriteExt, {event, address}); }
  Writer& EventWriteZpd(uint32_t event) { return Packet3(op::kEventWriteZpd, {event}); }
  Writer& SetBinMask(uint64_t mask) {
    return Packet3(op::kSetBinMask, {static_cast<uint32_t>(mask >> 32), static_cast<uint32_t>(mask)});
  }
  Writer& SetBinSelect(uint64_t select) {
    return Packet3(op::kSetBinSelect, {static_cast<uint32_t>(select >> 32), static_cast<uint32_t>(select)});
  }
  Writer& Interrupt(uint32_t cpu_mask) { return Packet3(op::kInterrupt, {cpu_mask}); }
  Writer& Swap(uint32_t front, uint32_t width, uint32_t height, bool predicated = false) {
    return Packet3(op::kXeSwap, {kSwapMagic, front, width, height}, predicated);
  }

 private:
  uint8_t* data_;
  uint32_t dwords_;
  uint32_t position_;
  uint64_t written_ = 0;
};

}  // namespace zq6gpu::pm4
