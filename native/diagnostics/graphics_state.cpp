/*
 * Builds a model of the game's D3D state from the calls the hooks report and counts how complete
 * each draw is. OnCall is the entry point: under mutex_ it counts the call and its thread, updates
 * the per-device bindings, and passes draws, resolves and swaps to OnDraw, OnResolve and OnSwap.
 * Resources are entries keyed by guest address. Create registers one when a create call returns,
 * and Bind adopts an unknown address when it is first bound; both check the object's header
 * through ReadHeaderImpl. OnPipeline supplies the shader usage that a device's draws are judged
 * by.
 */
#include "diagnostics/graphics_state.h"

#include <algorithm>
#include <cstdio>

#include "diagnostics/d3d_device.h"
#include "diagnostics/graphics_state_detail.h"
#include "gpu/fetch_constants.h"
#include "gpu/texture_formats.h"

namespace zq6gfx::d3d {

namespace {

using detail::Half;
using detail::Word;

// At most 16 missing-texture examples are kept, each up to 219 characters plus its terminator.
constexpr size_t kMaxExamples = 16, kExampleChars = 219;

// ---- tables --------------------------------------------------------------------------------------------

// The texture format codes the report names (the GPU's names and sizes); every other code is "other".
constexpr uint32_t kNamedFormats[] = {2,  3,  4,  6,  7,  10, 16, 17, 18, 19, 20, 22, 23,
                                      24, 25, 26, 30, 31, 32, 33, 34, 35, 36, 37, 38, 49};
// A linear search of the listed codes. Both the name and the size lookups go through it, so an
// unlisted code never reaches the format table.
bool Named(uint32_t code) {
  return std::find(std::begin(kNamedFormats), std::end(kNamedFormats), code) != std::end(kNamedFormats);
}

constexpr const char* kKindNames[kKindCount] = {"vertex_buffers", "index_buffers", "textures", "surfaces",
                                                "declarations"};

// A texture's header holds its fetch constant.
void DeriveTexture(Entry& e) {
  // Caches pitch, tiling, format and size from the six header words so they are not decoded again
  // later.
  const zq6gpu::TextureFetch f = zq6gpu::DecodeTextureFetch(e.header);
  e.pitch = f.PitchTexels();
  e.tiled = static_cast<uint8_t>(f.tiled);
  e.format = f.format;
  e.width = f.width;
  e.height = f.height;
}

// ---- process-wide state --------------------------------------------------------------------------------

std::atomic<uint32_t> g_next_thread{0};
// A separate flag is needed because 0 is itself a valid thread number.
thread_local bool t_numbered = false;
thread_local uint32_t t_number = 0;

// Numbers each host thread on its first call, 0, 1, 2 and so on in order of arrival. Relaxed order
// is enough because only the uniqueness of the numbers matters.
uint32_t ThreadNumber() {
  if (!t_numbered) {
    t_number = g_next_thread.fetch_add(1, std::memory_order_relaxed);
    t_numbered = true;
  }
  return t_number;
}

}  // namespace

// ---- free functions ------------------------------------------------------------------------------------

const char* KindName(uint8_t kind) { return kind < kKindCount ? kKindNames[kind] : "?"; }

// Unlisted codes report "other", and BitsPerPixel gives 0 for them, which the report treats as 32.
const char* TextureFormatName(uint32_t code) { return Named(code) ? zq6gpu::TextureFormatOf(code).name : "other"; }

uint32_t BitsPerPixel(uint32_t code) { return Named(code) ? zq6gpu::TextureFormatBits(code) : 0; }

// Returns 0 for a valid header, 1 when the type in the low four bits of the object's first word
// does not fit the kind, and 2 when the type fits but the header words do not. Offsets are added
// in 64 bits so an address near the top cannot wrap. A declaration is judged by its type alone,
// and a type-4 surface is always valid.
int ReadHeaderImpl(const uint8_t* base, Entry& e) {
  e.common = Word(base, e.address);
  const uint32_t type = e.common & 0xF;
  switch (e.kind) {
    case Kind::kVertexBuffer:
      if (type != 1) return 1;
      e.header[0] = Word(base, uint64_t{e.address} + 0x18);
      e.header[1] = Word(base, uint64_t{e.address} + 0x1C);
      {
        // A vertex buffer's header holds its fetch constant.
        const zq6gpu::VertexFetch f = zq6gpu::DecodeVertexFetch(e.header[0], e.header[1]);
        // A vertex buffer needs a vertex fetch constant with a nonzero address and a nonzero size.
        return f.type == zq6gpu::kFetchTypeVertex && f.address != 0 && f.size != 0 ? 0 : 2;
      }
    case Kind::kIndexBuffer:
      if (type != 2) return 1;
      e.header[0] = Word(base, uint64_t{e.address} + 0x18);
      e.header[1] = Word(base, uint64_t{e.address} + 0x1C);
      // Both index-buffer words must be nonzero.
      return e.header[0] != 0 && e.header[1] != 0 ? 0 : 2;
    case Kind::kTexture:
      // Texture types are 3 and 11 through 14. DeriveTexture runs before the fetch-type test, so a
      // rejected header still fills the derived fields of this scratch entry.
      if (type != 3 && (type < 11 || type > 14)) return 1;
      for (uint32_t i = 0; i < 6; ++i) e.header[i] = Word(base, uint64_t{e.address} + 0x1C + 4 * i);
      DeriveTexture(e);
      return zq6gpu::DecodeTextureFetch(e.header).type == zq6gpu::kFetchTypeTexture ? 0 : 2;
    case Kind::kSurface:
      if (type != 4) return 1;
      for (uint32_t i = 0; i < 6; ++i) e.header[i] = Word(base, uint64_t{e.address} + 0x18 + 4 * i);
      return 0;
    case Kind::kDeclaration:
      return type == 5 ? 0 : 1;
  }
  // Reached only for a kind value outside the enum.
  return 1;
}

// ---- the model -----------------------------------------------------------------------------------------

GraphicsState::GraphicsState(bool verify) : verify_(verify) {
  // The per-check counters are process-wide, so constructing a model zeroes them, including any
  // counts left by an earlier model.
  for (int i = 0; i < kCheckCount; ++i) {
    detail::g_checks[i].store(0, std::memory_order_relaxed);
    detail::g_mismatches[i].store(0, std::memory_order_relaxed);
  }
}

GraphicsState::Device& GraphicsState::Dev(uint32_t device) {
  // A one-entry cache lets consecutive calls on the same device skip the lookup. An unknown device
  // is default-constructed by operator[].
  if (cached_device_ && cached_device_key_ == device) return *cached_device_;
  cached_device_ = &devices_[device];
  cached_device_key_ = device;
  return *cached_device_;
}

Entry* GraphicsState::Create(const uint8_t* base, uint32_t address, Kind kind) {
  // Rejects addresses outside guest memory before reading any header.
  if (!IsGuestAddress(address)) return nullptr;
  KindCounters& k = c_.kinds[static_cast<int>(kind)];
  Entry fresh;
  fresh.kind = kind;
  fresh.address = address;
  // A wrong type and a bad header both count as invalid_header here. Nothing is inserted, and any
  // existing entry at that address is kept.
  if (ReadHeaderImpl(base, fresh) != 0) {
    ++k.invalid_header;
    return nullptr;
  }
  auto [it, inserted] = resources_.try_emplace(address);
  // A create at a known address replaces the old entry whole, resetting its uses, locks and header
  // changes, and counts address_reused.
  if (!inserted) ++k.address_reused;
  ++k.created_through_hooks;
  it->second = fresh;
  IndexTexture(it->second);
  return &it->second;
}

Entry* GraphicsState::Bind(const uint8_t* base, uint32_t address, Kind kind) {
  // A null bind returns nothing and counts nothing; the callers count null binds themselves.
  if (address == 0) return nullptr;
  KindCounters& k = c_.kinds[static_cast<int>(kind)];
  if (!IsGuestAddress(address)) {
    ++k.invalid_header;
    return nullptr;
  }
  auto known = resources_.find(address);
  // Fast path: an entry of the same kind whose type nibble is unchanged is kept, and only its
  // first word is refreshed. Texture headers are reread at draw time by RefreshTexture.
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
  // A failed read leaves any earlier entry in the map but returns null, so the caller records the
  // binding as missing.
  switch (ReadHeaderImpl(base, fresh)) {
    case 0: break;
    case 1: ++k.wrong_type_when_bound; return nullptr;
    default: ++k.invalid_header; return nullptr;
  }
  // Replacing an entry of another kind, or one whose type nibble changed, counts as reuse of the
  // address.
  if (known != resources_.end()) ++k.address_reused;
  ++k.adopted_when_first_bound;
  Entry& stored = resources_[address];
  stored = fresh;
  IndexTexture(stored);
  return &stored;
}

void GraphicsState::IndexTexture(Entry& entry) {
  if (entry.kind != Kind::kTexture) return;
  // Keyed by the physical 4 KiB page of the texture's data address (header word 1), so OnDraw can
  // find a texture from a raw fetch constant. A later key for the same page overwrites the earlier
  // one.
  textures_by_base_[PhysicalAddress(entry.header[1]) & 0x3FFFF000] = &entry;
}

void GraphicsState::RefreshTexture(const uint8_t* base, Entry& entry) {
  uint32_t words[6];
  for (uint32_t i = 0; i < 6; ++i) words[i] = Word(base, uint64_t{entry.address} + 0x1C + 4 * i);
  // An unchanged header causes no counts and no reindexing.
  if (std::equal(words, words + 6, entry.header)) return;
  std::copy(words, words + 6, entry.header);
  DeriveTexture(entry);
  // Counted both on the entry and in total, because a draw is where a header change gets noticed.
  ++entry.header_changes;
  ++c_.texture_header_changes_seen_at_draw;
  IndexTexture(entry);
}

void GraphicsState::OnPipeline(uint32_t device, const PipelineInfo& info) {
  std::lock_guard lock(mutex_);
  // Draw checks read this pipeline; every draw on a device that never received one counts as
  // missing_pipeline.
  Dev(device).pipeline = info;
}

void GraphicsState::OnCall(uint8_t* base, const Call& call) {
  std::lock_guard lock(mutex_);
  const auto index = static_cast<uint32_t>(call.api);
  // Api values out of range still count toward their thread but go no further.
  const bool known_api = index < kApiCount;
  if (known_api) ++c_.calls[index];
  const uint32_t thread = ThreadNumber();
  ++thread_calls_[thread];
  if (!known_api) return;
  // Thread numbers of 32 and above share a bit with their number mod 32; thread 33 sets bit 1.
  if (detail::IsDraw(call.api)) draw_thread_mask_ |= 1u << (thread % 32);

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
      // SetFVF passes no declaration, so the declaration the device now holds is read from its
      // memory.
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
      // Stream indices above 15 are ignored and not counted.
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
      // Sampler indices above 25 are ignored, matching OnDraw's treatment of fetch slots 26 and
      // up.
      if (a[1] > 25) break;
      Sampler& s = d.samplers[a[1]];
      s.texture = a[2];
      ++c_.texture_binds;
      if (a[2] == 0) {
        ++c_.texture_null_binds;
        // A null texture clears the sampler, so later draws fall back to the GPU constant for that
        // slot.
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
      // Render-target slots above 3 are ignored. A null target leaves no entry, which OnDraw reads
      // as having no colour target.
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
      // The locked or queried resource is a[0]. Its lock count rises only when it binds as the
      // expected kind.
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
  ++c_.draws_by_function[detail::DrawIndex(call.api)];
  ++draws_this_frame_;
  // Inline draws count args[2] times args[3] bytes, multiplied in 64 bits.
  if (call.api == Api::BeginVertices) {
    ++c_.inline_vertex_draws;
    c_.inline_vertex_bytes += uint64_t{call.args[2]} * call.args[3];
  }

  bool complete = false;
  // Without a pipeline nothing else is checked, and the draw cannot be complete.
  if (!d.pipeline.valid) {
    ++c_.missing_pipeline;
  } else {
    complete = d.declaration_entry != nullptr;
    if (!complete) ++c_.missing_vertex_declaration;

    if (const FetchUsage* vs = d.pipeline.vs_usage.get()) {
      // Fetch slots 0 to 79 are not streams. Slot 80 + k reads stream 15 - k, so slot 95 is stream
      // 0 and slot 80 is stream 15. An inline draw supplies slot 95 itself.
      for (uint32_t slot = 0; slot < 96; ++slot) {
        if (!((vs->vertex_mask[slot / 32] >> (slot % 32)) & 1)) continue;
        ++c_.vertex_fetch_slots_read;
        if (slot < 80) {
          ++c_.vertex_fetch_slots_not_a_stream;
          continue;
        }
        if (slot == 95 && detail::IsInline(call.api)) continue;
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

    // A texture slot read by both shader stages is counted once.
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
        // Rereads the header first so a format or size change since binding is noticed.
        RefreshTexture(base, *e);
        ++e->uses;
        continue;
      }
      // With no texture bound to the sampler, reads the device's shadow copy of fetch constant t
      // (24 bytes per slot). If its low two bits are 2 and its data page matches a registered
      // texture, the draw counts as using that texture. The kind test guards against an entry that
      // has since been replaced by another kind at the same address.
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
        // Records the texture pointer that was passed to SetTexture even when it failed to bind.
        std::snprintf(text, sizeof text, "%s sampler %u texture pointer %08X ps %016lX vs %016lX frame %lu",
                      ApiName(call.api), t, d.samplers[t].texture, static_cast<unsigned long>(d.pipeline.ps_hash),
                      static_cast<unsigned long>(d.pipeline.vs_hash), static_cast<unsigned long>(c_.frames));
        missing_texture_examples_.emplace_back(text);
      }
      complete = false;
    }
  }

  // A draw counts as complete only with colour target 0 or, failing that, a depth-stencil surface.
  // A draw with neither counts as missing_render_target and never as complete.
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

  // Verification runs after all counting, on every draw, whether complete or not.
  if (verify_) Verify(base, d, call);
}

void GraphicsState::OnResolve(const uint8_t* base, Device& d, const Call& call) {
  ++c_.resolves_total;
  ++resolves_this_frame_;
  // args[1] is counted as the flags and args[3] as the destination texture. A destination that
  // does not bind as a texture leaves e null for VerifyResolve.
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
  // The front buffer goes into the set even when it does not bind as a texture, and a null one
  // adds 0.
  front_buffer_set_.insert(call.args[1]);
  if (Bind(base, call.args[1], Kind::kTexture)) ++c_.swaps_front_buffer_registered;
  // The per-frame draw and resolve counts feed the maxima and are reset here, so calls made before
  // the first swap count toward the first frame.
  if (draws_this_frame_ == 0) ++c_.frames_without_draws;
  c_.draws_per_frame_max = std::max(c_.draws_per_frame_max, draws_this_frame_);
  c_.resolves_per_frame_max = std::max(c_.resolves_per_frame_max, resolves_this_frame_);
  draws_this_frame_ = resolves_this_frame_ = 0;
}

}  // namespace zq6gfx::d3d
