// The graphics model's reports: the summary line and the JSON object.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/graphics_state.h"
#include "diagnostics/graphics_state_detail.h"
#include "gpu/fetch_constants.h"
#include "os/json_text.h"

namespace zq6gfx::d3d {

using detail::g_checks;
using detail::g_mismatches;

// The report's JSON, written member by member with two spaces of indentation per open object.
class detail::ReportJson {
 public:
  // Writes to the caller's file without owning it. The stack starts empty, so the outermost Open
  // writes neither a comma nor a key.
  explicit ReportJson(FILE* file) : file_(file) {}

  // Runs before every member. Inside an object it writes a comma before each member after the
  // first, clears that object's first-member flag and starts a new indented line, then writes the
  // quoted key if there is one. For example Open(); U("a", 1); U("b", 2); Close() gives a brace,
  // "a": 1, and "b": 2 on lines indented by two spaces, then a closing brace at the margin.
  void Prefix(const char* name) {
    if (!open_.empty()) {
      if (!open_.back()) std::fputc(',', file_);
      open_.back() = false;
      NewLine();
    }
    if (name) std::fprintf(file_, "%s: ", zq6os::JsonString(name).c_str());
  }
  // Only the outermost object is meant to be nameless; a nested Open without a name would write a
  // bare object with no key.
  void Open(const char* name = nullptr) {
    Prefix(name);
    std::fputc('{', file_);
    open_.push_back(true);
  }
  // Pops before the line break, so the closing brace lines up with the indentation of its opening
  // line. An object with no members still comes out as a brace, a line break and a brace. Each
  // Open needs exactly one Close.
  void Close() {
    open_.pop_back();
    NewLine();
    std::fputc('}', file_);
  }
  // Every integer goes through unsigned long for the %lu conversion.
  void U(const char* name, uint64_t value) {
    Prefix(name);
    std::fprintf(file_, "%lu", static_cast<unsigned long>(value));
  }
  // Always two decimals: 75 prints as 75.00.
  void F(const char* name, double value) {
    Prefix(name);
    std::fprintf(file_, "%.2f", value);
  }
  void B(const char* name, bool value) {
    Prefix(name);
    std::fputs(value ? "true" : "false", file_);
  }
  // The value is escaped and quoted by JsonString, the same way keys are.
  void S(const char* name, const std::string& text) {
    Prefix(name);
    std::fputs(zq6os::JsonString(text).c_str(), file_);
  }
  // "by_flags": a count per flags value, keyed "0x<flags>".
  void ByFlags(const std::map<uint32_t, uint64_t>& counts) {
    Open("by_flags");
    for (const auto& [flags, n] : counts) {
      // 24 bytes hold "0x" plus any 32-bit value in hex. Flags 5 gives the key "0x5". Keys come
      // out in the map's ascending order.
      char key[24];
      std::snprintf(key, sizeof key, "0x%X", flags);
      U(key, n);
    }
    Close();
  }

 private:
  // Indents two spaces per object still open, so Close must pop before calling it.
  void NewLine() {
    std::fputc('\n', file_);
    for (size_t i = 0; i < open_.size(); ++i) std::fputs("  ", file_);
  }

  FILE* file_;
  std::vector<bool> open_;  // per open object: no member written yet
};

// Takes the model's lock and recounts per_kind from the registered resources on each call.
// per_kind is indexed by Kind value, so the format's order tex, vb, ib, surf, decl reads elements
// 2, 0, 1, 3 and 4. The 640-byte buffer truncates the line rather than overflowing it.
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

// Holds the lock for the whole object, and the Write*Json helpers rely on it being held. Each
// section opens and closes its own object, so the order of calls here is the order in the file. A
// newline follows the final brace.
void GraphicsState::WriteJson(FILE* file, double seconds) {
  std::lock_guard lock(mutex_);
  detail::ReportJson j(file);
  j.Open();
  j.F("seconds", seconds);
  j.B("verify", verify_);
  j.U("frames", c_.frames);

  j.Open("calls");
  // One member per Api value below kApiCount, keyed by its name.
  for (int i = 0; i < kApiCount; ++i) j.U(ApiName(static_cast<Api>(i)), c_.calls[i]);
  j.Close();

  j.Open("sampler_state_calls_by_function");
  // Keyed by the calling function's address as eight upper-case hex digits with leading zeros.
  for (const auto& [function, n] : sampler_state_calls_) {
    char key[24];
    std::snprintf(key, sizeof key, "%08X", function);
    j.U(key, n);
  }
  j.Close();

  WriteDrawsJson(j);
  WriteResourcesJson(j);
  WriteBindingsJson(j);
  WriteVerifyJson(j);

  j.Close();
  std::fputc('\n', file);
}

void GraphicsState::WriteDrawsJson(detail::ReportJson& j) const {
  const uint64_t draws = Draws(), complete = CompleteDraws();
  j.Open("draws");
  j.U("total", draws);
  j.U("complete", complete);
  // With no draws the percentage is reported as 100 instead of dividing by zero. Three complete
  // draws out of four gives 75.00.
  j.F("complete_percent", draws == 0 ? 100.0 : 100.0 * static_cast<double>(complete) / static_cast<double>(draws));
  j.Open("by_function");
  // Assumes the four draw Api values follow DrawVertices consecutively, in the same order as the
  // indices of draws_by_function.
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
  // Examples are keyed by position, from "0" upward, in the order they were recorded.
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
  // Lists the set bits of draw_thread_mask_ in ascending order; a mask of 0b101 gives "0,2".
  std::string threads;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if (!((draw_thread_mask_ >> bit) & 1)) continue;
    if (!threads.empty()) threads += ',';
    threads += std::to_string(bit);
  }
  j.S("draw_threads", threads);
  j.Close();
}

// Rescans every registered resource once per kind, so these totals describe what is registered
// now. The KindCounters fields are running counts since the model started.
void GraphicsState::WriteResourcesJson(detail::ReportJson& j) const {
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
      // A vertex buffer's size comes from its stored fetch constant; an index buffer's size is its
      // second header word.
      if (e.kind == Kind::kVertexBuffer) bytes += zq6gpu::DecodeVertexFetch(e.header[0], e.header[1]).size;
      if (e.kind == Kind::kIndexBuffer) bytes += e.header[1];
      if (e.kind == Kind::kTexture) {
        // Formats with no known size count as 32 bits per pixel; a 256x256 texture at 32 bits is
        // estimated at 262144 bytes. Only level 0 is counted.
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
      // Ranks sizes by count, highest first, and breaks ties by the size text in descending order
      // so equal counts always sort the same way. Only the first 12 are kept.
      std::vector<std::pair<std::string, uint64_t>> ranked(sizes.begin(), sizes.end());
      std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first > y.first;
      });
      if (ranked.size() > 12) ranked.resize(12);
      j.Open("most_common_sizes");
      for (const auto& [size, n] : ranked) j.U(size.c_str(), n);
      j.Close();
    } else if (kind == static_cast<int>(Kind::kDeclaration)) {
      // The sum of the element counts filled in when each declaration was created.
      j.U("elements", elements);
    }
    j.Close();
  }
  j.Close();
}

// Bindings, resolves, clears, swaps, CPU access and the calling threads.
void GraphicsState::WriteBindingsJson(detail::ReportJson& j) const {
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
  // Distinct counts are the sizes of the sets of non-null addresses bound.
  j.U("distinct_render_targets", render_target_set_.size());
  j.U("distinct_depth_stencil_surfaces", depth_stencil_set_.size());
  j.Close();

  j.Open("resolves");
  j.U("total", c_.resolves_total);
  j.U("to_registered_texture", c_.resolves_to_registered_texture);
  j.U("with_render_target_bound", c_.resolves_with_render_target_bound);
  j.U("distinct_destination_textures", resolve_destination_set_.size());
  j.U("per_frame_max", c_.resolves_per_frame_max);
  j.ByFlags(resolve_flags_);
  j.Close();

  j.Open("clears");
  j.U("total", c_.clears_total);
  j.ByFlags(clear_flags_);
  j.Close();

  j.Open("swaps");
  // Each swap counts as one frame.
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
  // The number in each key is the order in which that thread first reported a call, starting at 0.
  for (const auto& [thread, n] : thread_calls_) j.U(("guest_thread_" + std::to_string(thread)).c_str(), n);
  j.Close();
}

void GraphicsState::WriteVerifyJson(detail::ReportJson& j) const {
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
  // Per-check counts come from process-wide atomics, each read on its own with relaxed order. A
  // check's two numbers may therefore not form a matching pair if they are updated while the
  // report is written.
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
}

}  // namespace zq6gfx::d3d
