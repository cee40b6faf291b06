#include "diagnostics/graphics_state.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "diagnostics/d3d_device.h"
#include "gpu/registers.h"
#include "os/guest_bytes.h"
#include "os/json_text.h"
#include "os/zq6os.h"

namespace zq6gfx::d3d {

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

namespace {

// ---- guest memory --------------------------------------------------------------------------------------
// Addresses are 64-bit sums of guest values: whatever the game passes, nothing is read outside guest
// addresses [0, 2^32). A word that would reach past the top reads as 0.
constexpr uint64_t kGuestEnd = uint64_t{1} << 32;

uint32_t Word(const uint8_t* base, uint64_t address) {
  return address + 4 <= kGuestEnd ? zq6k::mem::LoadBE<uint32_t>(base + address) : 0;
}
uint16_t Half(const uint8_t* base, uint64_t address) {
  return address + 2 <= kGuestEnd ? zq6k::mem::LoadBE<uint16_t>(base + address) : 0;
}
uint8_t Byte(const uint8_t* base, uint64_t address) { return address < kGuestEnd ? base[address] : 0; }

namespace reg = zq6gpu::reg;
constexpr uint32_t kFetchRegisterFirst = reg::kFetchConstants;
constexpr uint32_t kFetchRegisterLast = reg::kFetchConstants + reg::kFetchConstantWords - 1;
constexpr uint32_t kOpDraw = 0x22, kOpSegmentJump = 0x3F;
constexpr uint64_t kDrawRangeLimit = 0x8000, kResolveRangeLimit = 0x100000, kDebugListBytes = 1600;
constexpr uint32_t kResolveLineEvery = 4001;
constexpr size_t kMaxExamples = 16, kExampleChars = 219, kMismatchChars = 199, kTextsPerCheck = 3;

// One PM4 packet header as this model reads it.
struct Packet {
  uint32_t header;
  uint32_t type() const { return header >> 30; }
  uint32_t count() const { return (header >> 16) & 0x3FFF; }  // n: n + 1 data words follow (types 0 and 3)
  uint32_t opcode() const { return (header >> 8) & 0x7F; }
  uint64_t bytes() const {
    switch (type()) {
      case 1: return 12;
      case 2: return 4;
      default: return 8 + 4 * uint64_t{count()};
    }
  }
  // Address of the last word of a type-0 or type-3 packet at p.
  uint64_t last_word(uint64_t p) const { return p + 4 + 4 * uint64_t{count()}; }
};

// ---- tables --------------------------------------------------------------------------------------------

struct Format {
  uint32_t code;
  const char* name;
  uint32_t bits;
};
constexpr Format kFormats[] = {
    {2, "8", 8},           {3, "1_5_5_5", 16},     {4, "5_6_5", 16},
    {6, "8_8_8_8", 32},    {7, "2_10_10_10", 32},  {10, "8_8", 16},
    {16, "10_11_11", 32},  {17, "11_11_10", 32},   {18, "DXT1", 4},
    {19, "DXT2_3", 8},     {20, "DXT4_5", 8},      {22, "24_8", 32},
    {23, "24_8_FLOAT", 32}, {24, "16", 16},        {25, "16_16", 32},
    {26, "16_16_16_16", 64}, {30, "16_FLOAT", 16}, {31, "16_16_FLOAT", 32},
    {32, "16_16_16_16_FLOAT", 64}, {33, "32", 32}, {34, "32_32", 64},
    {35, "32_32_32_32", 128}, {36, "32_FLOAT", 32}, {37, "32_32_FLOAT", 64},
    {38, "32_32_32_32_FLOAT", 128}, {49, "DXN", 8},
};
const Format* FindFormat(uint32_t code) {
  for (const Format& f : kFormats) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

constexpr const char* kKindNames[kKindCount] = {"vertex_buffers", "index_buffers", "textures", "surfaces",
                                                "declarations"};

bool IsDraw(Api api) {
  return api == Api::DrawVertices || api == Api::DrawIndexedVertices || api == Api::DrawIndexedVerticesUP ||
         api == Api::BeginVertices;
}
// Index into the "by_function" counters.
int DrawIndex(Api api) { return static_cast<int>(api) - static_cast<int>(Api::DrawVertices); }
// The inline draws supply stream 0 (vertex slot 95) in the call itself.
bool IsInline(Api api) { return api == Api::DrawIndexedVerticesUP || api == Api::BeginVertices; }

void DeriveTexture(Entry& e) {
  e.pitch = (e.header[0] >> 17) & 0x3FE0;
  e.tiled = static_cast<uint8_t>(e.header[0] >> 31);
  e.format = e.header[1] & 0x3F;
  e.width = (e.header[2] & 0x1FFF) + 1;
  e.height = ((e.header[2] >> 13) & 0x1FFF) + 1;
}

// ---- process-wide state --------------------------------------------------------------------------------

std::array<std::atomic<uint64_t>, kCheckCount> g_checks{};
std::array<std::atomic<uint64_t>, kCheckCount> g_mismatches{};
std::atomic<uint32_t> g_next_thread{0};
thread_local bool t_numbered = false;
thread_local uint32_t t_number = 0;

uint32_t ThreadNumber() {
  if (!t_numbered) {
    t_number = g_next_thread.fetch_add(1, std::memory_order_relaxed);
    t_numbered = true;
  }
  return t_number;
}

void Line(const char* text) { std::fprintf(stderr, "%s\n", text); }

// ZQ6_D3D_VERIFY_DEBUG as a count of draws to dump: a base-10 number, 0 when unset.
uint64_t ReadDebugCount() {
  const char* value = std::getenv("ZQ6_D3D_VERIFY_DEBUG");
  if (!value) return 0;
  char line[256];
  const size_t length = std::strlen(value);
  bool digits = length > 0;
  for (size_t i = 0; i < length; ++i) digits = digits && value[i] >= '0' && value[i] <= '9';
  if (!digits) {
    std::snprintf(line, sizeof line, "D3DGFX ZQ6_D3D_VERIFY_DEBUG=\"%.64s\" is not a base-10 number: no draw is dumped",
                  value);
    Line(line);
    return 0;
  }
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
  static uint64_t s_debug = ReadDebugCount();
  return s_debug;
}

// "<ZQ6_D3D_REPORT>.debug" opened for appending, or null with a line the first time it cannot be.
FILE* OpenDebugFile() {
  const char* report = std::getenv("ZQ6_D3D_REPORT");
  if (!report) return nullptr;
  const std::string path = std::string(report) + ".debug";
  std::string why;
  FILE* file = zq6os::OpenStream(path, "a", &why);
  if (!file) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      const std::string line = "D3DGFX cannot open " + path + ": " + (errno == EINVAL ? why : std::strerror(errno)) +
                               "; the debug output meant for it is lost";
      Line(line.c_str());
    }
  }
  return file;
}

// ---- the report writer ---------------------------------------------------------------------------------

class Json {
 public:
  explicit Json(FILE* file) : file_(file) {}

  void Prefix(const char* name) {
    if (!open_.empty()) {
      if (!open_.back()) std::fputc(',', file_);
      open_.back() = false;
      NewLine();
    }
    if (name) std::fprintf(file_, "%s: ", zq6os::JsonString(name).c_str());
  }
  void Open(const char* name = nullptr) {
    Prefix(name);
    std::fputc('{', file_);
    open_.push_back(true);
  }
  void Close() {
    open_.pop_back();
    NewLine();
    std::fputc('}', file_);
  }
  void U(const char* name, uint64_t value) {
    Prefix(name);
    std::fprintf(file_, "%lu", static_cast<unsigned long>(value));
  }
  void F(const char* name, double value) {
    Prefix(name);
    std::fprintf(file_, "%.2f", value);
  }
  void B(const char* name, bool value) {
    Prefix(name);
    std::fputs(value ? "true" : "false", file_);
  }
  void S(const char* name, const std::string& text) {
    Prefix(name);
    std::fputs(zq6os::JsonString(text).c_str(), file_);
  }

 private:
  void NewLine() {
    std::fputc('\n', file_);
    for (size_t i = 0; i < open_.size(); ++i) std::fputs("  ", file_);
  }

  FILE* file_;
  std::vector<bool> open_;  // per open object: no member written yet
};

}  // namespace

// ---- free functions ------------------------------------------------------------------------------------

const char* KindName(uint8_t kind) { return kind < kKindCount ? kKindNames[kind] : "?"; }

const char* TextureFormatName(uint32_t code) {
  const Format* f = FindFormat(code);
  return f ? f->name : "other";
}

uint32_t BitsPerPixel(uint32_t code) {
  const Format* f = FindFormat(code);
  return f ? f->bits : 0;
}

int ReadHeaderImpl(const uint8_t* base, Entry& e) {
  e.common = Word(base, e.address);
  const uint32_t type = e.common & 0xF;
  switch (e.kind) {
    case Kind::kVertexBuffer:
      if (type != 1) return 1;
      e.header[0] = Word(base, uint64_t{e.address} + 0x18);
      e.header[1] = Word(base, uint64_t{e.address} + 0x1C);
      return (e.header[0] & 3) == 3 && e.header[0] >= 4 && (e.header[1] & 0x03FFFFFC) != 0 ? 0 : 2;
    case Kind::kIndexBuffer:
      if (type != 2) return 1;
      e.header[0] = Word(base, uint64_t{e.address} + 0x18);
      e.header[1] = Word(base, uint64_t{e.address} + 0x1C);
      return e.header[0] != 0 && e.header[1] != 0 ? 0 : 2;
    case Kind::kTexture:
      if (type != 3 && (type < 11 || type > 14)) return 1;
      for (uint32_t i = 0; i < 6; ++i) e.header[i] = Word(base, uint64_t{e.address} + 0x1C + 4 * i);
      DeriveTexture(e);
      return (e.header[0] & 3) == 2 ? 0 : 2;
    case Kind::kSurface:
      if (type != 4) return 1;
      for (uint32_t i = 0; i < 6; ++i) e.header[i] = Word(base, uint64_t{e.address} + 0x18 + 4 * i);
      return 0;
    case Kind::kDeclaration:
      return type == 5 ? 0 : 1;
  }
  return 1;
}

// ---- the model -----------------------------------------------------------------------------------------

GraphicsState::GraphicsState(bool verify) : verify_(verify) {
  for (int i = 0; i < kCheckCount; ++i) {
    g_checks[i].store(0, std::memory_order_relaxed);
    g_mismatches[i].store(0, std::memory_order_relaxed);
  }
}

GraphicsState::Device& GraphicsState::Dev(uint32_t device) {
  if (cached_device_ && cached_device_key_ == device) return *cached_device_;
  cached_device_ = &devices_[device];
  cached_device_key_ = device;
  return *cached_device_;
}

Entry* GraphicsState::Create(const uint8_t* base, uint32_t address, Kind kind) {
  if (!IsGuestAddress(address)) return nullptr;
  KindCounters& k = c_.kinds[static_cast<int>(kind)];
  Entry fresh;
  fresh.kind = kind;
  fresh.address = address;
  if (ReadHeaderImpl(base, fresh) != 0) {
    ++k.invalid_header;
    return nullptr;
  }
  auto [it, inserted] = resources_.try_emplace(address);
  if (!inserted) ++k.address_reused;
  ++k.created_through_hooks;
  it->second = fresh;
  IndexTexture(it->second);
  return &it->second;
}

Entry* GraphicsState::Bind(const uint8_t* base, uint32_t address, Kind kind) {
  if (address == 0) return nullptr;
  KindCounters& k = c_.kinds[static_cast<int>(kind)];
  if (!IsGuestAddress(address)) {
    ++k.invalid_header;
    return nullptr;
  }
  auto known = resources_.find(address);
  if (known != resources_.end() && known->second.kind == kind) {
    const uint32_t common = Word(base, address);
    if ((common & 0xF) == (known->second.common & 0xF)) {
      known->second.common = common;
      return &known->second;
    }
  }
  Entry fresh;
  fresh.kind = kind;
  fresh.address = address;
  switch (ReadHeaderImpl(base, fresh)) {
    case 0: break;
    case 1: ++k.wrong_type_when_bound; return nullptr;
    default: ++k.invalid_header; return nullptr;
  }
  if (known != resources_.end()) ++k.address_reused;
  ++k.adopted_when_first_bound;
  Entry& stored = resources_[address];
  stored = fresh;
  IndexTexture(stored);
  return &stored;
}

void GraphicsState::IndexTexture(Entry& entry) {
  if (entry.kind != Kind::kTexture) return;
  textures_by_base_[PhysicalAddress(entry.header[1]) & 0x3FFFF000] = &entry;
}

void GraphicsState::RefreshTexture(const uint8_t* base, Entry& entry) {
  uint32_t words[6];
  for (uint32_t i = 0; i < 6; ++i) words[i] = Word(base, uint64_t{entry.address} + 0x1C + 4 * i);
  if (std::equal(words, words + 6, entry.header)) return;
  std::copy(words, words + 6, entry.header);
  DeriveTexture(entry);
  ++entry.header_changes;
  ++c_.texture_header_changes_seen_at_draw;
  IndexTexture(entry);
}

void GraphicsState::OnPipeline(uint32_t device, const PipelineInfo& info) {
  std::lock_guard lock(mutex_);
  Dev(device).pipeline = info;
}

void GraphicsState::OnCall(uint8_t* base, const Call& call) {
  std::lock_guard lock(mutex_);
  const auto index = static_cast<uint32_t>(call.api);
  const bool known_api = index < kApiCount;
  if (known_api) ++c_.calls[index];
  const uint32_t thread = ThreadNumber();
  ++thread_calls_[thread];
  if (!known_api) return;
  if (IsDraw(call.api)) draw_thread_mask_ |= 1u << (thread % 32);

  const uint32_t* a = call.args;
  switch (call.api) {
    case Api::SetVertexDeclaration: {
      Device& d = Dev(a[0]);
      d.declaration = a[1];
      d.declaration_entry = Bind(base, a[1], Kind::kDeclaration);
      break;
    }
    case Api::SetFVF: {
      Device& d = Dev(a[0]);
      d.declaration = Word(base, uint64_t{a[0]} + D3DDevice::Declaration::kOffset);
      d.declaration_entry = Bind(base, d.declaration, Kind::kDeclaration);
      break;
    }
    case Api::CreateVertexDeclaration: {
      if (call.result == 0) break;
      Entry* e = Create(base, call.result, Kind::kDeclaration);
      if (e && IsGuestAddress(a[0])) {
        uint32_t n = 0;
        while (n < 32 && Half(base, uint64_t{a[0]} + 12 * n) != 0x00FF) ++n;
        e->elements = n;
      }
      break;
    }
    case Api::CreateVertexBuffer:
      if (call.result) Create(base, call.result, Kind::kVertexBuffer);
      break;
    case Api::CreateIndexBuffer:
      if (call.result) Create(base, call.result, Kind::kIndexBuffer);
      break;
    case Api::CreateTexture:
      if (call.result) Create(base, call.result, Kind::kTexture);
      break;
    case Api::CreateSurface:
      if (call.result) Create(base, call.result, Kind::kSurface);
      break;
    case Api::CreateTextureHeader:
    case Api::EndVertices:
      break;
    case Api::SetStreamSource: {
      Device& d = Dev(a[0]);
      if (a[1] > 15) break;
      Stream& s = d.streams[a[1]];
      s.buffer = a[2];
      s.offset = a[3];
      s.stride = a[4];
      ++c_.vertex_stream_binds;
      if (a[2] == 0) ++c_.vertex_stream_null_binds;
      s.entry = Bind(base, a[2], Kind::kVertexBuffer);
      break;
    }
    case Api::SetIndices: {
      Device& d = Dev(a[0]);
      d.index_buffer = a[1];
      ++c_.index_buffer_binds;
      if (a[1] == 0) ++c_.index_buffer_null_binds;
      d.index_buffer_entry = Bind(base, a[1], Kind::kIndexBuffer);
      break;
    }
    case Api::SetTexture: {
      Device& d = Dev(a[0]);
      if (a[1] > 25) break;
      Sampler& s = d.samplers[a[1]];
      s.texture = a[2];
      ++c_.texture_binds;
      if (a[2] == 0) {
        ++c_.texture_null_binds;
        s.entry = nullptr;
      } else {
        s.entry = Bind(base, a[2], Kind::kTexture);
      }
      break;
    }
    case Api::SetSamplerState:
      ++sampler_state_calls_[call.function];
      break;
    case Api::SetRenderTarget: {
      Device& d = Dev(a[0]);
      if (a[1] > 3) break;
      d.render_targets[a[1]] = a[2];
      d.render_target_entries[a[1]] = Bind(base, a[2], Kind::kSurface);
      ++c_.render_target_binds;
      if (a[2] != 0) render_target_set_.insert(a[2]);
      break;
    }
    case Api::SetDepthStencilSurface: {
      Device& d = Dev(a[0]);
      d.depth_stencil = a[1];
      d.depth_stencil_entry = Bind(base, a[1], Kind::kSurface);
      ++c_.depth_stencil_binds;
      if (a[1] != 0) depth_stencil_set_.insert(a[1]);
      break;
    }
    case Api::Resolve:
      OnResolve(base, Dev(a[0]), call);
      break;
    case Api::Clear:
      ++c_.clears_total;
      ++clear_flags_[a[3]];  // (device, rect count, rects, flags, colour, z)
      break;
    case Api::Swap:
      OnSwap(base, Dev(a[0]), call);
      break;
    case Api::DrawVertices:
    case Api::DrawIndexedVertices:
    case Api::DrawIndexedVerticesUP:
    case Api::BeginVertices:
      OnDraw(base, Dev(a[0]), call);
      break;
    case Api::LockVertexBuffer:
    case Api::LockIndexBuffer:
    case Api::TextureLevelAddress: {
      Kind kind = Kind::kTexture;
      if (call.api == Api::LockVertexBuffer) {
        kind = Kind::kVertexBuffer;
        ++c_.vertex_buffer_locks;
        vertex_buffers_locked_.insert(a[0]);
      } else if (call.api == Api::LockIndexBuffer) {
        kind = Kind::kIndexBuffer;
        ++c_.index_buffer_locks;
        index_buffers_locked_.insert(a[0]);
      } else {
        ++c_.texture_level_address_queries;
        textures_queried_.insert(a[0]);
      }
      if (Entry* e = Bind(base, a[0], kind)) ++e->locks;
      break;
    }
  }
}

void GraphicsState::OnDraw(const uint8_t* base, Device& d, const Call& call) {
  draws_total_.fetch_add(1, std::memory_order_relaxed);
  ++c_.draws_by_function[DrawIndex(call.api)];
  ++draws_this_frame_;
  if (call.api == Api::BeginVertices) {
    ++c_.inline_vertex_draws;
    c_.inline_vertex_bytes += uint64_t{call.args[2]} * call.args[3];
  }

  bool complete = false;
  if (!d.pipeline.valid) {
    ++c_.missing_pipeline;
  } else {
    complete = d.declaration_entry != nullptr;
    if (!complete) ++c_.missing_vertex_declaration;

    if (const FetchUsage* vs = d.pipeline.vs_usage.get()) {
      for (uint32_t slot = 0; slot < 96; ++slot) {
        if (!((vs->vertex_mask[slot / 32] >> (slot % 32)) & 1)) continue;
        ++c_.vertex_fetch_slots_read;
        if (slot < 80) {
          ++c_.vertex_fetch_slots_not_a_stream;
          continue;
        }
        if (slot == 95 && IsInline(call.api)) continue;
        if (Entry* e = d.streams[95 - slot].entry) {
          ++e->uses;
        } else {
          ++c_.missing_vertex_stream;
          complete = false;
        }
      }
    }

    if (call.api == Api::DrawIndexedVertices) {
      if (d.index_buffer_entry) {
        ++d.index_buffer_entry->uses;
      } else {
        ++c_.missing_index_buffer;
        complete = false;
      }
    }

    const uint32_t textures = (d.pipeline.vs_usage ? d.pipeline.vs_usage->texture_mask : 0) |
                              (d.pipeline.ps_usage ? d.pipeline.ps_usage->texture_mask : 0);
    for (uint32_t t = 0; t < 32; ++t) {
      if (!((textures >> t) & 1)) continue;
      ++c_.texture_fetch_slots_read;
      if (t >= 26) {
        ++c_.texture_fetch_slots_beyond_samplers;
        continue;
      }
      if (Entry* e = d.samplers[t].entry) {
        RefreshTexture(base, *e);
        ++e->uses;
        continue;
      }
      const uint64_t constant = uint64_t{call.args[0]} + D3DDevice::kFetchShadow + 24 * t;
      const uint32_t word0 = Word(base, constant), word1 = Word(base, constant + 4);
      if ((word0 & 3) == 2) {
        auto it = textures_by_base_.find(word1 & 0xFFFFF000);
        if (it != textures_by_base_.end() && it->second->kind == Kind::kTexture) {
          ++c_.sampler_pointer_null_but_gpu_constant_still_the_previous_texture;
          ++it->second->uses;
          continue;
        }
      }
      ++c_.missing_texture;
      if ((word0 & 3) != 2) ++c_.missing_texture_where_gpu_constant_is_also_invalid;
      if (missing_texture_examples_.size() < kMaxExamples) {
        char text[kExampleChars + 1];
        std::snprintf(text, sizeof text, "%s sampler %u texture pointer %08X ps %016lX vs %016lX frame %lu",
                      ApiName(call.api), t, d.samplers[t].texture, static_cast<unsigned long>(d.pipeline.ps_hash),
                      static_cast<unsigned long>(d.pipeline.vs_hash), static_cast<unsigned long>(c_.frames));
        missing_texture_examples_.emplace_back(text);
      }
      complete = false;
    }
  }

  if (d.render_target_entries[0]) {
    if (complete) draws_complete_.fetch_add(1, std::memory_order_relaxed);
  } else {
    ++c_.without_color_target_depth_only;
    if (d.depth_stencil_entry) {
      if (complete) draws_complete_.fetch_add(1, std::memory_order_relaxed);
    } else {
      ++c_.missing_render_target;
    }
  }

  if (verify_) Verify(base, d, call);
}

void GraphicsState::OnResolve(const uint8_t* base, Device& d, const Call& call) {
  ++c_.resolves_total;
  ++resolves_this_frame_;
  ++resolve_flags_[call.args[1]];
  if (d.render_target_entries[0]) ++c_.resolves_with_render_target_bound;
  Entry* e = nullptr;
  if (call.args[3] != 0 && (e = Bind(base, call.args[3], Kind::kTexture)) != nullptr) {
    ++c_.resolves_to_registered_texture;
    ++e->uses;
    resolve_destination_set_.insert(call.args[3]);
  }
  if (verify_) VerifyResolve(base, call, e);
}

void GraphicsState::OnSwap(const uint8_t* base, Device&, const Call& call) {
  ++c_.frames;
  front_buffer_set_.insert(call.args[1]);
  if (Bind(base, call.args[1], Kind::kTexture)) ++c_.swaps_front_buffer_registered;
  if (draws_this_frame_ == 0) ++c_.frames_without_draws;
  c_.draws_per_frame_max = std::max(c_.draws_per_frame_max, draws_this_frame_);
  c_.resolves_per_frame_max = std::max(c_.resolves_per_frame_max, resolves_this_frame_);
  draws_this_frame_ = resolves_this_frame_ = 0;
}

// ---- verification --------------------------------------------------------------------------------------

void GraphicsState::Expect(int check, uint64_t value, uint64_t expected, uint32_t detail) {
  g_checks[check].fetch_add(1, std::memory_order_relaxed);
  ++v_.checks;
  if (value == expected) return;
  const uint64_t nth = g_mismatches[check].fetch_add(1, std::memory_order_relaxed) + 1;
  verify_mismatches_.fetch_add(1, std::memory_order_relaxed);
  if (nth > kTextsPerCheck) return;
  char text[kMismatchChars + 1];
  std::snprintf(text, sizeof text, "%s: tracked/emitted %08lX, expected %08lX (detail %u)", kCheckNames[check],
                static_cast<unsigned long>(value), static_cast<unsigned long>(expected), detail);
  first_mismatches_.emplace_back(text);
}

void GraphicsState::Verify(const uint8_t* base, Device& d, const Call& call) {
  const uint32_t* a = call.args;
  const uint64_t D = a[0];
  ++v_.draws_checked;

  // The device's current state as the game's library holds it.
  Expect(0, d.declaration, Word(base, D + D3DDevice::Declaration::kOffset), 0);
  Expect(1, d.index_buffer, Word(base, D + D3DDevice::IndexBuffer::kOffset), 0);
  for (uint32_t i = 0; i < 4; ++i) Expect(2, d.render_targets[i], Word(base, D + D3DDevice::kRenderTargets + 4 * i), i);
  Expect(3, d.depth_stencil, Word(base, D + D3DDevice::DepthStencil::kOffset), 0);
  for (uint32_t j = 0; j < 16; ++j) {
    Expect(4, d.streams[j].buffer, Word(base, D + D3DDevice::kStreamBuffers + 4 * j), j);
    if (d.streams[j].buffer != 0) Expect(5, d.streams[j].stride >> 2, Byte(base, D + D3DDevice::kStreamStrides + j), j);
  }
  for (uint32_t k = 0; k < 26; ++k) Expect(6, d.samplers[k].texture, Word(base, D + D3DDevice::kTextures + 4 * k), k);

  // The fetch-constant shadow against the resources the shaders fetch.
  if (d.pipeline.valid) {
    const uint32_t textures = (d.pipeline.vs_usage ? d.pipeline.vs_usage->texture_mask : 0) |
                              (d.pipeline.ps_usage ? d.pipeline.ps_usage->texture_mask : 0);
    for (uint32_t t = 0; t <= 25; ++t) {
      const Entry* e = d.samplers[t].entry;
      if (!((textures >> t) & 1) || !e) continue;
      const uint64_t constant = D + D3DDevice::kFetchShadow + 24 * t;
      Expect(7, Word(base, constant) & 0xFFC003FF, e->header[0] & 0xFFC003FF, t);
      Expect(8, Word(base, constant + 4) & 0xFFFFF7FF, PhysicalAddress(e->header[1]) & 0x3FFFF7FF, t);
      Expect(9, Word(base, constant + 8), e->header[2], t);
      Expect(10, Word(base, constant + 20) & 0xFFFFFE00, PhysicalAddress(e->header[5]) & 0x3FFFFE00, t);
    }
    if (const FetchUsage* vs = d.pipeline.vs_usage.get()) {
      for (uint32_t slot = 80; slot <= 95; ++slot) {
        if (!((vs->vertex_mask[slot / 32] >> (slot % 32)) & 1)) continue;
        if (slot == 95 && IsInline(call.api)) continue;
        const uint32_t j = 95 - slot;
        const Stream& s = d.streams[j];
        if (!s.entry) continue;
        const uint64_t fetch = D + D3DDevice::kFetchShadow + 8 * slot;
        Expect(11, Word(base, fetch) & 0xFFFFFFFC, PhysicalAddress(s.entry->header[0] + s.offset) & 0xFFFFFFFC, j);
        Expect(12, Word(base, fetch + 4) & 0x03FFFFFC, (s.entry->header[1] - s.offset) & 0x03FFFFFC, j);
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
  for (uint64_t p = before + 4; p <= after;) {
    const Packet packet{Word(base, p)};
    if (packet.type() == 3 && packet.opcode() == kOpSegmentJump) {
      --v_.pm4_draws_parsed;
      ++v_.pm4_draws_skipped_segment_switch;
      return;
    }
    p += packet.bytes();
  }

  uint64_t packets = 0, indices = 0;
  uint32_t primitive = 0, source = 0, dma_base = 0, dma_size = 0;
  for (uint64_t p = before + 4; p <= after;) {
    const Packet packet{Word(base, p)};
    const uint32_t type = packet.type();
    if ((type == 0 || type == 3) && packet.last_word(p) > after) break;
    if (type == 3 && packet.opcode() == kOpDraw && packet.count() >= 1) {
      const uint32_t initiator = Word(base, p + 8);
      if (packets == 0) {
        primitive = initiator & 0x3F;
        source = (initiator >> 6) & 3;
        if (packet.count() >= 3) {
          dma_base = Word(base, p + 12);
          dma_size = Word(base, p + 16);
        }
      }
      ++packets;
      indices += initiator >> 16;
    } else if (type == 0) {
      const uint32_t first = packet.header & 0x7FFF;
      const bool one_register = (packet.header >> 15) & 1;
      for (uint32_t i = 0; i <= packet.count(); ++i) {
        const uint32_t r = one_register ? first : first + i;
        if (r < kFetchRegisterFirst || r > kFetchRegisterLast) continue;
        ++v_.pm4_fetch_registers_compared;
        Expect(19, Word(base, p + 4 + 4 * uint64_t{i}),
               Word(base, D + D3DDevice::kFetchShadow + 4 * uint64_t{r - kFetchRegisterFirst}), r);
      }
    }
    p += packet.bytes();
  }
  dma_base &= 0xFFFFFFFC;
  dma_size &= 0x00FFFFFF;
  v_.pm4_draw_packets += packets;

  const bool indexed = call.api == Api::DrawIndexedVertices;
  const uint32_t expected_count = indexed ? a[4] : a[3];
  uint64_t& countdown = DebugCountdown();
  if (packets == 0 || primitive != a[1] || indices != expected_count) {
    if (countdown > 0) {
      --countdown;
      DumpDraw(base, call, packets, indices, primitive);
    }
  }
  Expect(18, packets > 0 ? 1 : 0, 1, 0);
  if (packets == 0) return;
  Expect(13, primitive, a[1], 0);
  Expect(15, source, indexed ? 0 : 2, 0);
  Expect(14, indices, expected_count, 0);
  if (indexed) {
    if (const Entry* ib = d.index_buffer_entry)
      Expect(16, dma_base, PhysicalAddress(ib->header[0] + 2 * a[3]) & 0xFFFFFFFC, 0);
    Expect(17, dma_size, packets == 1 ? a[4] : dma_size, 0);
  }
}

void GraphicsState::DumpDraw(const uint8_t* base, const Call& call, uint64_t packets, uint64_t indices,
                             uint32_t primitive) {
  const bool to_file = std::getenv("ZQ6_D3D_REPORT") != nullptr;
  FILE* out = to_file ? OpenDebugFile() : stderr;
  if (!out) return;
  const uint32_t* a = call.args;
  const uint32_t before = call.position_before, after = call.position_after;
  std::fprintf(out,
               "D3DGFX-DEBUG %s device %08X args %08X %08X %08X %08X %08X range %08X..%08X (%u bytes) draw packets "
               "%lu indices %lu prim %u frame %lu\n",
               ApiName(call.api), a[0], a[1], a[2], a[3], a[4], a[5], before, after, after - before,
               static_cast<unsigned long>(packets), static_cast<unsigned long>(indices), primitive,
               static_cast<unsigned long>(c_.frames));
  const uint64_t end = uint64_t{before} + 4 + kDebugListBytes;
  for (uint64_t p = uint64_t{before} + 4; p <= after && p < end;) {
    const Packet packet{Word(base, p)};
    const uint32_t type = packet.type();
    if (type == 0 || type == 3) {
      std::fprintf(out, "    %08X: %s %02X x%u%s\n", static_cast<uint32_t>(p), type == 0 ? "reg" : "op",
                   type == 0 ? packet.header & 0x7FFF : packet.opcode(), packet.count() + 1, "");
    }
    p += packet.bytes();
  }
  if (to_file) std::fclose(out);
}

void GraphicsState::VerifyResolve(const uint8_t* base, const Call& call, const Entry* e) {
  const uint32_t* a = call.args;
  ++v_.resolves_checked;
  if (!e) return;
  const uint64_t before = call.position_before, after = call.position_after;
  if (after <= before || after - before > kResolveRangeLimit) return;
  for (uint64_t p = before + 4; p <= after;) {
    const Packet packet{Word(base, p)};
    const uint32_t type = packet.type();
    if ((type == 0 || type == 3) && packet.last_word(p) > after) break;
    if (type == 0 && packet.count() >= 1 && (packet.header & 0xFFFF) == reg::kCopyControl) {
      const uint32_t got = Word(base, p + 8);
      const uint32_t expected = PhysicalAddress(e->header[1]) & 0xFFFFF000;
      const uint32_t bpp = BitsPerPixel(e->format) ? BitsPerPixel(e->format) : 32;
      if (a[5] != 0) ++v_.resolves_to_a_mip_level_above_0;
      if (got == expected) {
        ++v_.resolve_destination_exactly_the_texture_base;
      } else if (v_.resolves_checked % kResolveLineEvery == 0 && std::getenv("ZQ6_D3D_VERIFY_DEBUG") &&
                 std::getenv("ZQ6_D3D_REPORT")) {
        if (FILE* out = OpenDebugFile()) {
          // The rectangle is read only where a resource could be; elsewhere its words show as all ones.
          uint32_t rect[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
          if (IsGuestAddress(a[2])) {
            for (uint32_t i = 0; i < 4; ++i) rect[i] = Word(base, uint64_t{a[2]} + 4 * i);
          }
          std::fprintf(out,
                       "RESOLVE flags %X rect(%u,%u,%u,%u) point %08X dest %ux%u fmt %u pitch %u base %08X got %08X "
                       "delta %X args %08X %08X %08X\n",
                       a[1], rect[0], rect[1], rect[2], rect[3], a[4], e->width, e->height, e->format, e->pitch,
                       expected, got, got - expected, a[5], a[6], a[7]);
          std::fclose(out);
        }
      }
      const uint64_t chain = uint64_t{bpp} * e->width * e->height / 8;
      const bool in_chain = a[5] != 0 && got >= expected && got < uint64_t{expected} + 0x1000 + 4 * chain / 3;
      const uint32_t detail =
          IsGuestAddress(a[2])
              ? (Word(base, a[2]) << 16) | (Word(base, uint64_t{a[2]} + 4) & 0xFFFF)
              : 0xFFFFFFFF;
      Expect(20, in_chain ? expected : got, expected, detail);
    }
    p += packet.bytes();
  }
}

// ---- reports -------------------------------------------------------------------------------------------

std::string GraphicsState::SummaryLine(double seconds) {
  std::lock_guard lock(mutex_);
  size_t per_kind[kKindCount] = {};
  for (const auto& [address, e] : resources_) ++per_kind[static_cast<int>(e.kind)];
  char line[640];
  std::snprintf(line, sizeof line,
                "D3DGFX T+%.0fs frames %lu | draws %lu complete %lu (missing: pipeline %lu decl %lu ib %lu vb %lu tex "
                "%lu rt %lu) | resources: tex %zu vb %zu ib %zu surf %zu decl %zu | resolves %lu (to texture %lu) "
                "clears %lu | verify checks %lu mismatches %lu",
                seconds, static_cast<unsigned long>(c_.frames), static_cast<unsigned long>(Draws()),
                static_cast<unsigned long>(CompleteDraws()), static_cast<unsigned long>(c_.missing_pipeline),
                static_cast<unsigned long>(c_.missing_vertex_declaration),
                static_cast<unsigned long>(c_.missing_index_buffer),
                static_cast<unsigned long>(c_.missing_vertex_stream), static_cast<unsigned long>(c_.missing_texture),
                static_cast<unsigned long>(c_.missing_render_target), per_kind[2], per_kind[0], per_kind[1],
                per_kind[3], per_kind[4], static_cast<unsigned long>(c_.resolves_total),
                static_cast<unsigned long>(c_.resolves_to_registered_texture),
                static_cast<unsigned long>(c_.clears_total), static_cast<unsigned long>(v_.checks),
                static_cast<unsigned long>(VerifyMismatches()));
  return line;
}

void GraphicsState::WriteJson(FILE* file, double seconds) {
  std::lock_guard lock(mutex_);
  Json j(file);
  j.Open();
  j.F("seconds", seconds);
  j.B("verify", verify_);
  j.U("frames", c_.frames);

  j.Open("calls");
  for (int i = 0; i < kApiCount; ++i) j.U(ApiName(static_cast<Api>(i)), c_.calls[i]);
  j.Close();

  char key[24];
  j.Open("sampler_state_calls_by_function");
  for (const auto& [function, n] : sampler_state_calls_) {
    std::snprintf(key, sizeof key, "%08X", function);
    j.U(key, n);
  }
  j.Close();

  const uint64_t draws = Draws(), complete = CompleteDraws();
  j.Open("draws");
  j.U("total", draws);
  j.U("complete", complete);
  j.F("complete_percent", draws == 0 ? 100.0 : 100.0 * static_cast<double>(complete) / static_cast<double>(draws));
  j.Open("by_function");
  for (int i = 0; i < 4; ++i) j.U(ApiName(static_cast<Api>(static_cast<int>(Api::DrawVertices) + i)), c_.draws_by_function[i]);
  j.Close();
  j.Open("missing");
  j.U("pipeline", c_.missing_pipeline);
  j.U("vertex_declaration", c_.missing_vertex_declaration);
  j.U("index_buffer", c_.missing_index_buffer);
  j.U("vertex_stream", c_.missing_vertex_stream);
  j.U("texture", c_.missing_texture);
  j.U("render_target", c_.missing_render_target);
  j.Close();
  j.U("without_color_target_depth_only", c_.without_color_target_depth_only);
  j.U("missing_texture_where_gpu_constant_is_also_invalid", c_.missing_texture_where_gpu_constant_is_also_invalid);
  j.U("sampler_pointer_null_but_gpu_constant_still_the_previous_texture",
      c_.sampler_pointer_null_but_gpu_constant_still_the_previous_texture);
  j.Open("missing_texture_examples");
  for (size_t i = 0; i < missing_texture_examples_.size(); ++i) {
    j.S(std::to_string(i).c_str(), missing_texture_examples_[i]);
  }
  j.Close();
  j.U("vertex_fetch_slots_read", c_.vertex_fetch_slots_read);
  j.U("vertex_fetch_slots_not_a_stream", c_.vertex_fetch_slots_not_a_stream);
  j.U("texture_fetch_slots_read", c_.texture_fetch_slots_read);
  j.U("texture_fetch_slots_beyond_samplers", c_.texture_fetch_slots_beyond_samplers);
  j.U("per_frame_max", c_.draws_per_frame_max);
  j.U("frames_without_draws", c_.frames_without_draws);
  j.U("inline_vertex_draws", c_.inline_vertex_draws);
  j.U("inline_vertex_bytes", c_.inline_vertex_bytes);
  std::string threads;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if (!((draw_thread_mask_ >> bit) & 1)) continue;
    if (!threads.empty()) threads += ',';
    threads += std::to_string(bit);
  }
  j.S("draw_threads", threads);
  j.Close();

  j.Open("resources");
  for (int kind = 0; kind < kKindCount; ++kind) {
    const KindCounters& k = c_.kinds[kind];
    uint64_t registered = 0, used = 0, locks = 0, bytes = 0, level0 = 0, header_changes = 0, tiled = 0, elements = 0;
    std::map<std::string, uint64_t> formats, sizes;
    for (const auto& [address, e] : resources_) {
      if (static_cast<int>(e.kind) != kind) continue;
      ++registered;
      if (e.uses) ++used;
      locks += e.locks;
      if (e.kind == Kind::kVertexBuffer) bytes += e.header[1] & 0x03FFFFFC;
      if (e.kind == Kind::kIndexBuffer) bytes += e.header[1];
      if (e.kind == Kind::kTexture) {
        const uint64_t bits = BitsPerPixel(e.format) ? BitsPerPixel(e.format) : 32;
        level0 += bits * e.width * e.height / 8;
        header_changes += e.header_changes;
        tiled += e.tiled ? 1 : 0;
        ++formats[TextureFormatName(e.format)];
        char size[24];
        std::snprintf(size, sizeof size, "%ux%u", e.width, e.height);
        ++sizes[size];
      }
      elements += e.elements;
    }
    j.Open(KindName(static_cast<uint8_t>(kind)));
    j.U("registered", registered);
    j.U("created_through_hooks", k.created_through_hooks);
    j.U("adopted_when_first_bound", k.adopted_when_first_bound);
    j.U("used_by_draws", used);
    j.U("wrong_type_when_bound", k.wrong_type_when_bound);
    j.U("invalid_header", k.invalid_header);
    j.U("address_reused", k.address_reused);
    j.U("lock_events", locks);
    if (kind == static_cast<int>(Kind::kVertexBuffer) || kind == static_cast<int>(Kind::kIndexBuffer)) {
      j.U("bytes", bytes);
    } else if (kind == static_cast<int>(Kind::kTexture)) {
      j.U("level0_bytes_estimate", level0);
      j.U("header_changes", header_changes);
      j.U("tiled", tiled);
      j.Open("formats");
      for (const auto& [name, n] : formats) j.U(name.c_str(), n);
      j.Close();
      std::vector<std::pair<std::string, uint64_t>> ranked(sizes.begin(), sizes.end());
      std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first > y.first;
      });
      if (ranked.size() > 12) ranked.resize(12);
      j.Open("most_common_sizes");
      for (const auto& [size, n] : ranked) j.U(size.c_str(), n);
      j.Close();
    } else if (kind == static_cast<int>(Kind::kDeclaration)) {
      j.U("elements", elements);
    }
    j.Close();
  }
  j.Close();

  j.Open("bindings");
  j.U("vertex_stream_binds", c_.vertex_stream_binds);
  j.U("vertex_stream_null_binds", c_.vertex_stream_null_binds);
  j.U("index_buffer_binds", c_.index_buffer_binds);
  j.U("index_buffer_null_binds", c_.index_buffer_null_binds);
  j.U("texture_binds", c_.texture_binds);
  j.U("texture_null_binds", c_.texture_null_binds);
  j.U("texture_header_changes_seen_at_draw", c_.texture_header_changes_seen_at_draw);
  j.U("render_target_binds", c_.render_target_binds);
  j.U("depth_stencil_binds", c_.depth_stencil_binds);
  j.U("distinct_render_targets", render_target_set_.size());
  j.U("distinct_depth_stencil_surfaces", depth_stencil_set_.size());
  j.Close();

  j.Open("resolves");
  j.U("total", c_.resolves_total);
  j.U("to_registered_texture", c_.resolves_to_registered_texture);
  j.U("with_render_target_bound", c_.resolves_with_render_target_bound);
  j.U("distinct_destination_textures", resolve_destination_set_.size());
  j.U("per_frame_max", c_.resolves_per_frame_max);
  j.Open("by_flags");
  for (const auto& [flags, n] : resolve_flags_) {
    std::snprintf(key, sizeof key, "0x%X", flags);
    j.U(key, n);
  }
  j.Close();
  j.Close();

  j.Open("clears");
  j.U("total", c_.clears_total);
  j.Open("by_flags");
  for (const auto& [flags, n] : clear_flags_) {
    std::snprintf(key, sizeof key, "0x%X", flags);
    j.U(key, n);
  }
  j.Close();
  j.Close();

  j.Open("swaps");
  j.U("total", c_.frames);
  j.U("front_buffer_registered", c_.swaps_front_buffer_registered);
  j.U("distinct_front_buffers", front_buffer_set_.size());
  j.Close();

  j.Open("cpu_access");
  j.U("vertex_buffer_locks", c_.vertex_buffer_locks);
  j.U("distinct_vertex_buffers_locked", vertex_buffers_locked_.size());
  j.U("index_buffer_locks", c_.index_buffer_locks);
  j.U("distinct_index_buffers_locked", index_buffers_locked_.size());
  j.U("texture_level_address_queries", c_.texture_level_address_queries);
  j.U("distinct_textures_queried", textures_queried_.size());
  j.Close();

  j.Open("threads");
  for (const auto& [thread, n] : thread_calls_) j.U(("guest_thread_" + std::to_string(thread)).c_str(), n);
  j.Close();

  j.Open("verify");
  j.U("draws_checked", v_.draws_checked);
  j.U("checks", v_.checks);
  j.U("mismatches", VerifyMismatches());
  j.U("pm4_draws_parsed", v_.pm4_draws_parsed);
  j.U("pm4_draws_skipped_inline_or_empty", v_.pm4_draws_skipped_inline_or_empty);
  j.U("pm4_draw_packets", v_.pm4_draw_packets);
  j.U("pm4_fetch_registers_compared", v_.pm4_fetch_registers_compared);
  j.U("resolves_checked", v_.resolves_checked);
  j.U("pm4_draws_skipped_segment_switch", v_.pm4_draws_skipped_segment_switch);
  j.U("resolve_destination_exactly_the_texture_base", v_.resolve_destination_exactly_the_texture_base);
  j.U("resolves_to_a_mip_level_above_0", v_.resolves_to_a_mip_level_above_0);
  j.Open("by_check");
  for (int check = 0; check < kCheckCount; ++check) {
    j.Open(kCheckNames[check]);
    j.U("checks", g_checks[check].load(std::memory_order_relaxed));
    j.U("mismatches", g_mismatches[check].load(std::memory_order_relaxed));
    j.Close();
  }
  j.Close();
  j.Open("first_mismatches");
  for (size_t i = 0; i < first_mismatches_.size(); ++i) j.S(std::to_string(i).c_str(), first_mismatches_[i]);
  j.Close();
  j.Close();

  j.Close();
  std::fputc('\n', file);
}

}  // namespace zq6gfx::d3d
