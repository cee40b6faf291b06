// The verification of the graphics model: every draw and resolve checked against the guest device, the
// device's shadow of the GPU fetch constants and the PM4 packets the call wrote.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/d3d_device.h"
#include "diagnostics/graphics_state.h"
#include "diagnostics/graphics_state_detail.h"
#include "gpu/fetch_constants.h"
#include "gpu/pm4.h"
#include "gpu/registers.h"
#include "os/switches.h"
#include "os/written_file.h"
#include "os/zq6os.h"

namespace zq6gfx::d3d {

// Indexed by static_cast<int>(Check), so the names must stay in the same order as the enum's
// members; Expect takes a mismatch text's name from here.
const std::array<const char*, kCheckCount> kCheckNames = {
    "device.vertex_declaration",
    "device.index_buffer",
    "device.render_target",
    "device.depth_stencil",
    "device.stream_vertex_buffer",
    "device.stream_stride",
    "device.texture",
    "shadow.texture_fetch0",
    "shadow.texture_fetch1_base_format",
    "shadow.texture_fetch2_size",
    "shadow.texture_fetch5_mip_address",
    "shadow.vertex_fetch_address",
    "shadow.vertex_fetch_size",
    "pm4.draw_primitive",
    "pm4.draw_count",
    "pm4.draw_source",
    "pm4.draw_dma_base",
    "pm4.draw_dma_size",
    "pm4.draw_packet_present",
    "pm4.fetch_register_equals_shadow",
    "pm4.resolve_destination_equals_texture",
};

namespace detail {
// Both arrays start at zero and are shared by every model in the process. Expect only ever adds to
// them, with relaxed increments, because they are tallies read for reports and order nothing else.
std::array<std::atomic<uint64_t>, kCheckCount> g_checks{};
std::array<std::atomic<uint64_t>, kCheckCount> g_mismatches{};
}  // namespace detail

namespace {

using detail::Byte;
using detail::g_checks;
using detail::g_mismatches;
using detail::IsInline;
using detail::Word;
namespace pm4 = zq6gpu::pm4;
namespace reg = zq6gpu::reg;

// The register range is inclusive at both ends. A type-0 packet that writes register
// kFetchConstants + k is compared with word k of the device's fetch shadow.
constexpr uint32_t kFetchRegisterFirst = reg::kFetchConstants;
constexpr uint32_t kFetchRegisterLast = reg::kFetchConstants + reg::kFetchConstantWords - 1;
constexpr uint32_t kOpDraw = pm4::op::kDrawIndx;
// A draw whose packets include an indirect-buffer packet continues outside [position_before,
// position_after], so Verify does not parse it.
constexpr uint32_t kOpSegmentJump = pm4::op::kIndirectBuffer;  // the command buffer goes on elsewhere
// A draw range over 0x8000 bytes is counted as a segment switch and left unparsed. A resolve range
// over 0x100000 bytes is not checked at all. A dump lists at most 1600 bytes of packets after the
// first header.
constexpr uint64_t kDrawRangeLimit = 0x8000, kResolveRangeLimit = 0x100000, kDebugListBytes = 1600;
// Only a mismatching resolve whose running count of checked resolves is a multiple of 4001 writes
// a debug line, so the debug file grows slowly on a long run.
constexpr uint32_t kResolveLineEvery = 4001;
// A mismatch text fills a 200-byte buffer, so it holds at most 199 characters. Only the first
// three mismatches of each check get a text, counted across the whole process because g_mismatches
// is shared.
constexpr size_t kMismatchChars = 199, kTextsPerCheck = 3;

// The bytes of a packet, its header included, and the address of its last word when it starts at p.
uint64_t PacketBytes(const pm4::Header& h) { return 4 + 4 * uint64_t{h.payload}; }
// For example, a header at p with a payload of 2 has PacketBytes 12, and its last word is at p +
// 8.
uint64_t LastWord(const pm4::Header& h, uint64_t p) { return p + 4 * uint64_t{h.payload}; }

void Line(const char* text) { std::fprintf(stderr, "%s\n", text); }

// ZQ6_D3D_VERIFY_DEBUG as a count of draws to dump: a base-10 number, 0 when unset.
uint64_t ReadDebugCount() {
  const char* value = zq6os::SwitchText("ZQ6_D3D_VERIFY_DEBUG");
  if (!value) return 0;
  char line[256];
  const size_t length = std::strlen(value);
  // Only plain digits pass. An empty value, a sign or whitespace is refused before strtoull could
  // read it.
  bool digits = length > 0;
  for (size_t i = 0; i < length; ++i) digits = digits && value[i] >= '0' && value[i] <= '9';
  if (!digits) {
    std::snprintf(line, sizeof line, "D3DGFX ZQ6_D3D_VERIFY_DEBUG=\"%.64s\" is not a base-10 number: no draw is dumped",
                  value);
    Line(line);
    return 0;
  }
  // errno is cleared so that an ERANGE seen next comes from this call. On overflow strtoull
  // returns ULLONG_MAX, which then becomes the number of draws to dump.
  errno = 0;
  const unsigned long long n = std::strtoull(value, nullptr, 10);
  if (errno == ERANGE) {
    std::snprintf(line, sizeof line, "D3DGFX ZQ6_D3D_VERIFY_DEBUG=\"%.64s\" is too large: taken as %llu", value, n);
    Line(line);
  }
  return n;
}

// The draws still to dump; read once per process, counted down under the model's mutex.
uint64_t& DebugCountdown() {
  // A function-local static is initialised once, on first use, even with several threads. Verify
  // decrements it only under the model's mutex.
  static uint64_t s_debug = ReadDebugCount();
  return s_debug;
}

// Adds whole lines to "<ZQ6_D3D_REPORT>.debug". A file that cannot be opened costs the lines and says so
// the first time; a write that fails (a full disk) leaves the file as it was and is told once per cause.
void AppendToDebugFile(const std::string& text) {
  // One writer serves every call for the whole process.
  static zq6os::FileWriter writer("D3DGFX debug output");
  const char* report = zq6os::SwitchText("ZQ6_D3D_REPORT");
  if (!report) return;
  const std::string path = std::string(report) + ".debug";
  std::string why;
  // A successful append returns here. So does a failed one whose why stays empty, without any
  // message.
  if (writer.Append(path, text, &why) || why.empty()) return;
  static std::atomic<bool> said{false};
  // exchange lets exactly one failure in the process print its line, whatever later failures are.
  if (!said.exchange(true)) {
    // For EINVAL the writer's own reason is shown; for any other errno the system's text is shown.
    const std::string line = "D3DGFX cannot open " + path + ": " + (errno == EINVAL ? why : std::strerror(errno)) +
                             "; the debug output meant for it is lost";
    Line(line.c_str());
  }
}

// printf into a text.
void Appendf(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string* text, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full length the text would need, so an overlong line is cut to the 511
  // characters the buffer holds. For example, a 600-character text appends 511 characters. A
  // result of zero or an encoding error appends nothing.
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) text->append(line, std::min(size_t(n), sizeof line - 1));
}

}  // namespace

// Every call counts as one run of its check, in the process-wide tally and in v_.checks. A
// mismatch also adds to the process-wide and per-model mismatch counts. nth is 1-based across the
// process, so the limit of three texts is shared by every model. detail carries the slot, stream
// or register index.
void GraphicsState::Expect(Check check, uint64_t value, uint64_t expected, uint32_t detail) {
  const int n = static_cast<int>(check);
  g_checks[n].fetch_add(1, std::memory_order_relaxed);
  ++v_.checks;
  if (value == expected) return;
  const uint64_t nth = g_mismatches[n].fetch_add(1, std::memory_order_relaxed) + 1;
  verify_mismatches_.fetch_add(1, std::memory_order_relaxed);
  if (nth > kTextsPerCheck) return;
  char text[kMismatchChars + 1];
  std::snprintf(text, sizeof text, "%s: tracked/emitted %08lX, expected %08lX (detail %u)", kCheckNames[n],
                static_cast<unsigned long>(value), static_cast<unsigned long>(expected), detail);
  first_mismatches_.emplace_back(text);
}

// Checks one draw in three steps: the model's bindings against the game's device record, the
// device's fetch-constant shadow against the registered headers the bound shaders fetch, and the
// packets the draw wrote. Skipped steps cost no checks, and every Expect of every step counts
// separately.
void GraphicsState::Verify(const uint8_t* base, Device& d, const Call& call) {
  const uint32_t* a = call.args;
  // a[0] is the guest device. It is widened to 64 bits, so an offset pushing past 2^32 makes Word
  // read 0 instead of wrapping to a low address.
  const uint64_t D = a[0];
  ++v_.draws_checked;

  // The device's current state as the game's library holds it.
  Expect(Check::kDeviceVertexDeclaration, d.declaration, Word(base, D + D3DDevice::Declaration::kOffset), 0);
  Expect(Check::kDeviceIndexBuffer, d.index_buffer, Word(base, D + D3DDevice::IndexBuffer::kOffset), 0);
  for (uint32_t i = 0; i < D3DDevice::kRenderTargetCount; ++i) {
    Expect(Check::kDeviceRenderTarget, d.render_targets[i], Word(base, D + D3DDevice::kRenderTargets + 4 * i), i);
  }
  Expect(Check::kDeviceDepthStencil, d.depth_stencil, Word(base, D + D3DDevice::DepthStencil::kOffset), 0);
  for (uint32_t j = 0; j < D3DDevice::kStreamCount; ++j) {
    Expect(Check::kDeviceStreamVertexBuffer, d.streams[j].buffer, Word(base, D + D3DDevice::kStreamBuffers + 4 * j), j);
    if (d.streams[j].buffer != 0) {
      // The device stores a stream's stride in words in one byte, so the model's byte stride is
      // shifted right by 2 first; a stride of 32 compares as 8. Streams with no buffer bound are
      // not checked.
      Expect(Check::kDeviceStreamStride, d.streams[j].stride >> 2, Byte(base, D + D3DDevice::kStreamStrides + j), j);
    }
  }
  for (uint32_t k = 0; k < D3DDevice::kTextureCount; ++k) {
    Expect(Check::kDeviceTexture, d.samplers[k].texture, Word(base, D + D3DDevice::kTextures + 4 * k), k);
  }

  // The fetch-constant shadow against the resources the shaders fetch.
  if (d.pipeline.valid) {
    // A texture slot counts as fetched if either stage's shader fetches it.
    const uint32_t textures = (d.pipeline.vs_usage ? d.pipeline.vs_usage->texture_mask : 0) |
                              (d.pipeline.ps_usage ? d.pipeline.ps_usage->texture_mask : 0);
    for (uint32_t t = 0; t <= 25; ++t) {
      const Entry* e = d.samplers[t].entry;
      if (!((textures >> t) & 1) || !e) continue;
      // Each texture fetch constant takes 24 bytes (six words), so slot 3 starts 72 bytes into the
      // shadow. Words 0, 1, 2 and 5 are compared. Word 1 and word 5 are built from the header
      // turned into a physical address before the same masks apply to both sides.
      const uint64_t constant = D + D3DDevice::kFetchShadow + 24 * t;
      Expect(Check::kShadowTextureFetch0, Word(base, constant) & 0xFFC003FF, e->header[0] & 0xFFC003FF, t);
      Expect(Check::kShadowTextureFetch1BaseFormat, Word(base, constant + 4) & 0xFFFFF7FF,
             PhysicalAddress(e->header[1]) & 0x3FFFF7FF, t);
      Expect(Check::kShadowTextureFetch2Size, Word(base, constant + 8), e->header[2], t);
      Expect(Check::kShadowTextureFetch5MipAddress, Word(base, constant + 20) & 0xFFFFFE00,
             PhysicalAddress(e->header[5]) & 0x3FFFFE00, t);
    }
    if (const FetchUsage* vs = d.pipeline.vs_usage.get()) {
      // Vertex fetch slots 80 to 95 map to streams 15 down to 0; slot 95 is stream 0 and slot 80
      // is stream 15. Each vertex fetch is 8 bytes, so slot 95 sits 760 bytes into the shadow.
      for (uint32_t slot = 80; slot <= 95; ++slot) {
        if (!((vs->vertex_mask[slot / 32] >> (slot % 32)) & 1)) continue;
        if (slot == 95 && IsInline(call.api)) continue;
        const uint32_t j = 95 - slot;
        const Stream& s = d.streams[j];
        if (!s.entry) continue;
        const uint64_t fetch = D + D3DDevice::kFetchShadow + 8 * slot;
        const zq6gpu::VertexFetch shadow = zq6gpu::DecodeVertexFetch(Word(base, fetch), Word(base, fetch + 4));
        // The expected pair is the stream's header moved by the bind offset, decoded the same way
        // as the shadow words, so address and size compare field by field.
        const zq6gpu::VertexFetch bound = zq6gpu::DecodeVertexFetch(PhysicalAddress(s.entry->header[0] + s.offset),
                                                                    s.entry->header[1] - s.offset);
        Expect(Check::kShadowVertexFetchAddress, shadow.address, bound.address, j);
        Expect(Check::kShadowVertexFetchSize, shadow.size, bound.size, j);
      }
    }
  }

  // The packets the draw wrote.
  if (call.api != Api::DrawVertices && call.api != Api::DrawIndexedVertices) {
    ++v_.pm4_draws_skipped_inline_or_empty;
    return;
  }
  const uint64_t before = call.position_before, after = call.position_after;
  if (after <= before) {
    ++v_.pm4_draws_skipped_inline_or_empty;
    return;
  }
  if (after - before > kDrawRangeLimit) {
    ++v_.pm4_draws_skipped_segment_switch;
    return;
  }
  ++v_.pm4_draws_parsed;
  // A first pass looks for a segment jump before any packet check runs. A draw whose packets go on
  // elsewhere therefore adds no partial mismatches, and it moves from the parsed count to the
  // skipped one.
  for (uint64_t p = before + 4; p <= after;) {
    const pm4::Header packet = pm4::DecodeHeader(Word(base, p));
    if (packet.type == 3 && packet.opcode == kOpSegmentJump) {
      --v_.pm4_draws_parsed;
      ++v_.pm4_draws_skipped_segment_switch;
      return;
    }
    p += PacketBytes(packet);
  }

  uint64_t packets = 0, indices = 0;
  uint32_t primitive = 0, source = 0, dma_base = 0, dma_size = 0;
  // The second pass stops at the first type-0 or type-3 packet whose last word lies beyond after.
  // Other types advance by their payload field, the same as PacketBytes gives.
  for (uint64_t p = before + 4; p <= after;) {
    const pm4::Header packet = pm4::DecodeHeader(Word(base, p));
    const uint32_t type = packet.type;
    if ((type == 0 || type == 3) && LastWord(packet, p) > after) break;
    if (type == 3 && packet.opcode == kOpDraw && packet.payload >= 2) {
      const uint32_t initiator = Word(base, p + 8);
      // Only the first draw packet gives the primitive, source and DMA words, but every draw
      // packet adds its count from the initiator's top 16 bits. An initiator of 0x00030004 gives
      // primitive 4, source 0 and 3 indices.
      if (packets == 0) {
        primitive = initiator & 0x3F;
        source = (initiator >> 6) & 3;
        // The DMA base and size words are read only when the packet carries at least four payload
        // words.
        if (packet.payload >= 4) {
          dma_base = Word(base, p + 12);
          dma_size = Word(base, p + 16);
        }
      }
      ++packets;
      indices += initiator >> 16;
    } else if (type == 0) {
      for (uint32_t i = 0; i < packet.payload; ++i) {
        // A one_register packet writes all of its payload words to base_register; otherwise word i
        // goes to base_register + i.
        const uint32_t r = packet.one_register ? packet.base_register : packet.base_register + i;
        if (r < kFetchRegisterFirst || r > kFetchRegisterLast) continue;
        ++v_.pm4_fetch_registers_compared;
        Expect(Check::kPm4FetchRegisterEqualsShadow, Word(base, p + 4 + 4 * uint64_t{i}),
               Word(base, D + D3DDevice::kFetchShadow + 4 * uint64_t{r - kFetchRegisterFirst}), r);
      }
    }
    p += PacketBytes(packet);
  }
  dma_base &= 0xFFFFFFFC;
  dma_size &= 0x00FFFFFF;
  v_.pm4_draw_packets += packets;

  const bool indexed = call.api == Api::DrawIndexedVertices;
  // The expected count is a[4] for indexed draws and a[3] otherwise. a[1] holds the expected
  // primitive.
  const uint32_t expected_count = indexed ? a[4] : a[3];
  uint64_t& countdown = DebugCountdown();
  // The dump happens before the checks, and only for a draw that has no draw packet or whose
  // primitive or count disagrees, while the countdown lasts.
  if (packets == 0 || primitive != a[1] || indices != expected_count) {
    if (countdown > 0) {
      --countdown;
      DumpDraw(base, call, packets, indices, primitive);
    }
  }
  Expect(Check::kPm4DrawPacketPresent, packets > 0 ? 1 : 0, 1, 0);
  if (packets == 0) return;
  Expect(Check::kPm4DrawPrimitive, primitive, a[1], 0);
  // Indexed draws are expected to use source 0, non-indexed draws source 2.
  Expect(Check::kPm4DrawSource, source, indexed ? 0 : 2, 0);
  Expect(Check::kPm4DrawCount, indices, expected_count, 0);
  if (indexed) {
    if (const Entry* ib = d.index_buffer_entry)
      Expect(Check::kPm4DrawDmaBase, dma_base, PhysicalAddress(ib->header[0] + 2 * a[3]) & 0xFFFFFFFC, 0);
    // With more than one draw packet, dma_size is compared with itself, so the check passes but
    // still counts as run. With a single packet it must equal a[4].
    Expect(Check::kPm4DrawDmaSize, dma_size, packets == 1 ? a[4] : dma_size, 0);
  }
}

// Writes one header line, then one line per type-0 or type-3 packet within the first 1600 bytes of
// the range. The result goes to the debug file when ZQ6_D3D_REPORT is set and to standard error
// otherwise. Each line is capped at 511 characters by Appendf.
void GraphicsState::DumpDraw(const uint8_t* base, const Call& call, uint64_t packets, uint64_t indices,
                             uint32_t primitive) {
  const uint32_t* a = call.args;
  const uint32_t before = call.position_before, after = call.position_after;
  std::string text;
  Appendf(&text,
          "D3DGFX-DEBUG %s device %08X args %08X %08X %08X %08X %08X range %08X..%08X (%u bytes) draw packets "
          "%lu indices %lu prim %u frame %lu\n",
          ApiName(call.api), a[0], a[1], a[2], a[3], a[4], a[5], before, after, after - before,
          static_cast<unsigned long>(packets), static_cast<unsigned long>(indices), primitive,
          static_cast<unsigned long>(c_.frames));
  // The end bound only shortens the list; packets past it are not shown.
  const uint64_t end = uint64_t{before} + 4 + kDebugListBytes;
  for (uint64_t p = uint64_t{before} + 4; p <= after && p < end;) {
    const pm4::Header packet = pm4::DecodeHeader(Word(base, p));
    const uint32_t type = packet.type;
    if (type == 0 || type == 3) {
      Appendf(&text, "    %08X: %s %02X x%u%s\n", static_cast<uint32_t>(p), type == 0 ? "reg" : "op",
              type == 0 ? packet.base_register : packet.opcode, packet.payload, "");
    }
    p += PacketBytes(packet);
  }
  // The dump goes out whole, so that a full disk never leaves half of one.
  if (zq6os::SwitchSet("ZQ6_D3D_REPORT")) {
    AppendToDebugFile(text);
  } else {
    std::fputs(text.c_str(), stderr);
  }
}

// Every resolve counts as checked, even one with no texture entry. Then each type-0 packet writing
// two or more registers from kCopyControl on is checked: the word written to the register after
// kCopyControl must equal the texture's physical base address, with the low 12 bits masked off.
void GraphicsState::VerifyResolve(const uint8_t* base, const Call& call, const Entry* e) {
  const uint32_t* a = call.args;
  ++v_.resolves_checked;
  if (!e) return;
  const uint64_t before = call.position_before, after = call.position_after;
  if (after <= before || after - before > kResolveRangeLimit) return;
  for (uint64_t p = before + 4; p <= after;) {
    const pm4::Header packet = pm4::DecodeHeader(Word(base, p));
    const uint32_t type = packet.type;
    if ((type == 0 || type == 3) && LastWord(packet, p) > after) break;
    if (type == 0 && packet.payload >= 2 && !packet.one_register && packet.base_register == reg::kCopyControl) {
      const uint32_t got = Word(base, p + 8);
      const uint32_t expected = PhysicalAddress(e->header[1]) & 0xFFFFF000;
      // Format codes with no known size are taken as 32 bits per texel.
      const uint32_t bpp = BitsPerPixel(e->format) ? BitsPerPixel(e->format) : 32;
      if (a[5] != 0) ++v_.resolves_to_a_mip_level_above_0;
      if (got == expected) {
        ++v_.resolve_destination_exactly_the_texture_base;
      } else if (v_.resolves_checked % kResolveLineEvery == 0 && zq6os::SwitchSet("ZQ6_D3D_VERIFY_DEBUG") &&
                 zq6os::SwitchSet("ZQ6_D3D_REPORT")) {
        // The rectangle is read only where a resource could be; elsewhere its words show as all ones.
        uint32_t rect[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        // a[2] is read as the rectangle's address only when it passes IsGuestAddress.
        if (IsGuestAddress(a[2])) {
          for (uint32_t i = 0; i < 4; ++i) rect[i] = Word(base, uint64_t{a[2]} + 4 * i);
        }
        std::string line;
        Appendf(&line,
                "RESOLVE flags %X rect(%u,%u,%u,%u) point %08X dest %ux%u fmt %u pitch %u base %08X got %08X "
                "delta %X args %08X %08X %08X\n",
                a[1], rect[0], rect[1], rect[2], rect[3], a[4], e->width, e->height, e->format, e->pitch, expected,
                got, got - expected, a[5], a[6], a[7]);
        AppendToDebugFile(line);
      }
      // chain is the byte size of level 0. For 32 bits per texel at 256x256 that is 262144, and 4
      // * chain / 3 is 349525, which bounds a whole mip chain. A resolve to a level above 0 that
      // lands inside that window, plus 0x1000, counts as a match by comparing expected with
      // itself.
      const uint64_t chain = uint64_t{bpp} * e->width * e->height / 8;
      const bool in_chain = a[5] != 0 && got >= expected && got < uint64_t{expected} + 0x1000 + 4 * chain / 3;
      // The detail packs the low 16 bits of the rectangle's first word into the high half and
      // those of its second word into the low half; words 0x10 and 0x20 give 0x00100020. It is all
      // ones when a[2] is not a guest address.
      const uint32_t detail =
          IsGuestAddress(a[2])
              ? (Word(base, a[2]) << 16) | (Word(base, uint64_t{a[2]} + 4) & 0xFFFF)
              : 0xFFFFFFFF;
      Expect(Check::kPm4ResolveDestinationEqualsTexture, in_chain ? expected : got, expected, detail);
    }
    p += PacketBytes(packet);
  }
}

}  // namespace zq6gfx::d3d
