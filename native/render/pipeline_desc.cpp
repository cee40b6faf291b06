/*
 * Turns a PipelineDesc into its fixed-layout little-endian record and back, refusing on the way
 * back any record whose values no draw produces, and frames those records into the pipelines.list
 * file. ParsePipelineList walks a list through Deserialize and can pass each decoded description
 * to a caller's check, such as VertexInputMismatch against the kinds that ReadVertexInputKinds
 * reads from the shader. CacheBlobMismatch matches the driver's cache blob to the device before
 * CreatePipelineCacheWithRetry hands it over, and LoadFile and SaveFile move both files.
 * DescribeFixedFunction unpacks the guest's raster, depth and blend words into Vulkan state
 * through BlendFactor and BlendOp.
 */
#include "render/pipeline_desc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "os/zq6os.h"
#include "render/formats.h"

namespace zq6render {
namespace {

// Writes the low byte first whatever the host's byte order, so a record has the same bytes on
// every machine; 0x11223344 appends 44 33 22 11.
void Put32(std::string& s, uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  s.append(b, 4);
}

// Low word first, matching Get64.
void Put64(std::string& s, uint64_t v) {
  Put32(s, uint32_t(v));
  Put32(s, uint32_t(v >> 32));
}

// Inverse of Put32; the caller must already have checked that four bytes are there.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t(Get32(p + 4)) << 32; }

// The topologies a draw can ask for; Deserialize refuses every other value, point lists included.
bool DrawnTopology(uint32_t t) {
  return t == VK_PRIMITIVE_TOPOLOGY_LINE_LIST || t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP ||
         t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST || t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP ||
         t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
}

// The colour target formats (and 0 for depth-only draws).
bool TargetFormat(uint32_t f) {
  switch (f) {
    case 0:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
      return true;
    default:
      return false;
  }
}

// Every format the vertex assembler gives an attribute, with its size in bytes (0: never given): the
// vertex-format table under any flags, the 32-bit integers read as floats, and the constant inputs.
struct AttributeFormats {
  // Indexed by VkFormat value. A format whose enumeration value is 256 or more cannot be stored
  // here, so it reads as size 0 and is refused.
  std::array<uint8_t, 256> size{};
  AttributeFormats() {
    // Every one of the 64 codes under all 8 combinations of the three flag bits; a format given by
    // several combinations keeps the size from the last of them.
    for (uint32_t code = 0; code < 64; ++code) {
      for (uint32_t flags = 0; flags < 8; ++flags) {
        uint32_t bytes = 0;
        const VkFormat f = xenos::VertexVkFormat(code, flags & 1, flags & 2, flags & 4, &bytes);
        if (f != VK_FORMAT_UNDEFINED && uint32_t(f) < size.size()) size[f] = uint8_t(bytes);
      }
    }
    // Set after the table is walked, so these sizes hold whatever the table gave for the same
    // formats.
    size[VK_FORMAT_R32_SFLOAT] = 4;
    size[VK_FORMAT_R32G32_SFLOAT] = 8;
    size[VK_FORMAT_R32G32B32A32_SFLOAT] = 16;
    size[VK_FORMAT_R32G32B32A32_UINT] = 16;
  }
  // A value past the table gives 0 rather than reading out of range.
  uint32_t operator()(uint32_t f) const { return f < size.size() ? size[f] : 0; }
};

// A constant input: a four-word vector at its place in the constant block (at most 8 of them).
constexpr uint32_t kConstantInputBytes = 16, kMaxConstantInputs = 8;
// The largest stride a fetch gives: 255 dwords.
constexpr uint32_t kMaxStride = 255 * 4;

// Only strips and fans may restart; Deserialize refuses restart on lists.
bool RestartTopology(uint32_t t) {
  return t == VK_PRIMITIVE_TOPOLOGY_LINE_STRIP || t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP ||
         t == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
}

// Only the 32-bit integer formats of one to four components give an integer kind; every other
// format, whatever its type, counts as float for VertexInputMismatch.
InputKind FormatKind(uint32_t format) {
  switch (format) {
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
      return InputKind::kUint;
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32_SINT:
    case VK_FORMAT_R32G32B32A32_SINT:
      return InputKind::kSint;
    default:
      return InputKind::kFloat;  // normalised, scaled and float formats
  }
}

}  // namespace

// The field order here fixes the offsets Deserialize reads: 16 bytes of hashes and 14 words make
// the 72-byte head, so the two functions must change together. Module handles are not written, so
// descriptions that differ only in their modules share a key.
std::string Serialize(const PipelineDesc& d) {
  std::string s;
  // The exact final size: 72 bytes, plus 12 per binding, plus 16 per attribute; 2 bindings and 3
  // attributes give 144.
  s.reserve(kPipelineRecordHead + 12 * d.bindings.size() + 16 * d.attributes.size());
  Put64(s, d.vs_hash);
  Put64(s, d.ps_hash);
  // The trailing 0u pads the head out to 72 bytes.
  for (uint32_t v : {d.vs_spec, d.ps_spec, d.samples, uint32_t(d.rect_list), uint32_t(d.primitive_restart), d.topology,
                     d.color_format, d.color_write_mask, d.blend_control, d.depth_control, d.raster_control,
                     uint32_t(d.bindings.size()), uint32_t(d.attributes.size()), 0u}) {
    Put32(s, v);
  }
  for (const auto& b : d.bindings) {
    Put32(s, b.binding);
    Put32(s, b.stride);
    Put32(s, b.inputRate);
  }
  for (const auto& a : d.attributes) {
    Put32(s, a.location);
    Put32(s, a.binding);
    Put32(s, a.format);
    Put32(s, a.offset);
  }
  return s;
}

// Checks in order: head length, counts, full length, head values, then each binding and each
// attribute. A null `out` only validates, which ParsePipelineList relies on when it has no check
// to run.
size_t Deserialize(const uint8_t* p, size_t n, PipelineDesc* out, const char** reason) {
  const char* why = nullptr;
  // Every refusal goes through here, so `reason` is set exactly when 0 is returned.
  const auto refuse = [&](const char* what) {
    why = what;
    if (reason) *reason = why;
    return size_t{0};
  };
  if (n < kPipelineRecordHead) return refuse("record cut short");
  // The counts sit at bytes 60 and 64, after two 8-byte hashes and eleven words. They are bounded
  // before the length is computed, which caps it at 72 + 12·16 + 16·32 = 776 bytes.
  const uint32_t b = Get32(p + 60), a = Get32(p + 64);
  if (b > kMaxRecordBindings) return refuse("more than 16 bindings");
  if (a > kMaxRecordAttributes) return refuse("more than 32 attributes");
  const size_t length = kPipelineRecordHead + 12 * size_t(b) + 16 * size_t(a);
  if (n < length) return refuse("record cut short");

  PipelineDesc d;
  d.vs_hash = Get64(p);
  d.ps_hash = Get64(p + 8);
  d.vs_spec = Get32(p + 16);
  d.ps_spec = Get32(p + 20);
  const uint32_t samples = Get32(p + 24);
  // Any count other than 2 or 4, 0 included, is read as 1 rather than refused.
  d.samples = (samples == 2 || samples == 4) ? samples : 1;
  d.rect_list = Get32(p + 28) != 0;
  d.primitive_restart = Get32(p + 32) != 0;
  d.topology = Get32(p + 36);
  d.color_format = Get32(p + 40);
  d.color_write_mask = Get32(p + 44);
  d.blend_control = Get32(p + 48);
  d.depth_control = Get32(p + 52);
  d.raster_control = Get32(p + 56);
  if (!DrawnTopology(d.topology)) return refuse("a topology no draw uses");
  if (d.primitive_restart && !RestartTopology(d.topology)) return refuse("primitive restart of a list");
  // With the restart check above, this also means a rectangle list never has primitive restart.
  if (d.rect_list && d.topology != VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST) {
    return refuse("a rectangle list drawn as another topology");
  }
  if (!TargetFormat(d.color_format)) return refuse("a colour format no target has");
  if (d.color_write_mask > 0xF) return refuse("a write mask above 0xF");
  if (d.raster_control > 0x1FFF) return refuse("a raster word above 0x1FFF");

  uint32_t bindings_seen = 0;
  // Every binding is read before any attribute, so an attribute can look up its binding's stride
  // here.
  std::array<uint32_t, kMaxRecordBindings> stride_of{};  // by binding number
  const uint8_t* q = p + kPipelineRecordHead;
  d.bindings.resize(b);
  for (auto& binding : d.bindings) {
    // Checked as plain words before they become enumerations.
    const uint32_t number = Get32(q), rate = Get32(q + 8);
    binding.binding = number;
    binding.stride = Get32(q + 4);
    q += 12;
    // b distinct numbers, all below b, must be exactly 0..b-1 in some order. For b = 3, {2,0,1}
    // passes, while {0,0,1} and {0,1,3} are refused.
    if (number >= b || (bindings_seen >> number & 1)) return refuse("a bad binding number");
    if (rate != VK_VERTEX_INPUT_RATE_VERTEX) return refuse("a bad input rate");
    if (binding.stride % 4 != 0 || binding.stride > kMaxStride) return refuse("a stride no fetch gives");
    // Only binding b-1, which holds the constant inputs, may have stride 0; with b = 2, binding 0
    // at stride 0 is refused.
    if (binding.stride == 0 && number != b - 1) return refuse("a stride of 0 on a binding of vertex data");
    binding.inputRate = VK_VERTEX_INPUT_RATE_VERTEX;
    bindings_seen |= 1u << number;
    stride_of[number] = binding.stride;
  }
  // Built on the first call and shared by every later call.
  static const AttributeFormats attribute_format;
  uint32_t locations_seen = 0;
  d.attributes.resize(a);
  for (auto& attribute : d.attributes) {
    const uint32_t format = Get32(q + 8);
    attribute.location = Get32(q);
    attribute.binding = Get32(q + 4);
    attribute.offset = Get32(q + 12);
    q += 16;
    // Locations are limited to 0..15, each used at most once.
    if (attribute.location > 15 || (locations_seen >> attribute.location & 1)) return refuse("a bad location");
    if (attribute.binding >= b) return refuse("an attribute of a missing binding");
    const uint32_t size = attribute_format(format);
    if (size == 0) return refuse("an attribute format no fetch produces");
    const uint32_t stride = stride_of[attribute.binding];
    // Stride 0 marks the constant-input binding. There every attribute must be a four-word vector
    // at offset 0, 16, … 112, one of the eight slots; offsets 8 and 128 are refused.
    if (stride == 0) {
      const bool vector = format == VK_FORMAT_R32G32B32A32_SFLOAT || format == VK_FORMAT_R32G32B32A32_UINT;
      if (!vector || attribute.offset % kConstantInputBytes != 0 ||
          attribute.offset >= kConstantInputBytes * kMaxConstantInputs) {
        return refuse("a constant input outside its block");
      }
    } else if (attribute.offset > stride || size > stride - attribute.offset) {
      return refuse("an attribute beyond its binding's stride");
    }
    // Converted only after every check, so the enumeration only ever holds a format the table
    // gives.
    attribute.format = VkFormat(format);
    locations_seen |= 1u << attribute.location;
  }
  // Moved out last, so a refused record leaves `*out` untouched.
  if (out) *out = std::move(d);
  return length;
}

// Reading stops at the first refused record instead of skipping it: Deserialize gives no length
// for a refused record, so the next one cannot be found. Records before it are kept.
PipelineList ParsePipelineList(std::span<const uint8_t> bytes, const RecordCheck& check) {
  PipelineList list;
  if (bytes.size() < 16) {
    // Empty input, such as a missing file, is no error: no keys and no reason.
    list.stopped = bytes.empty() ? nullptr : "shorter than its header";
    return list;
  }
  if (std::memcmp(bytes.data(), kPipelineListMagic, 8) != 0) {
    list.stopped = "not a pipeline list";
    return list;
  }
  // Taken only as an upper bound; reading also stops at the end of the bytes.
  list.header_count = Get32(bytes.data() + 8);
  std::unordered_set<std::string_view> seen;  // views of the file's own bytes
  size_t at = 16;
  for (uint32_t i = 0; i < list.header_count; ++i) {
    // Ending exactly at a record boundary gets its own reason; a partial record left over is
    // refused by Deserialize as cut short.
    if (at == bytes.size()) {
      list.stopped = "fewer records than the header counts";
      break;
    }
    const char* reason = nullptr;
    PipelineDesc d;
    // The description is decoded only when there is a check to give it to.
    const size_t length = Deserialize(bytes.data() + at, bytes.size() - at, check ? &d : nullptr, &reason);
    if (length == 0) {
      list.stopped = reason;
      break;
    }
    if (check) {
      if (const char* problem = check(d)) {
        list.stopped = problem;
        break;
      }
    }
    // The key is the record's bytes as stored, so a list built from these keys reproduces the
    // records byte for byte.
    const std::string_view key(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
    ++list.records_read;
    // Views into `bytes` find repeats without copying. Only a first occurrence is copied into
    // `keys`, which keeps file order; records_read counts repeats too.
    if (seen.insert(key).second) list.keys.emplace_back(key);
  }
  return list;
}

// Walks the instructions once, noting each int, float and vector type's kind, each Input pointer's
// pointee, each Location decoration and each Input variable. Variables are resolved only
// afterwards, because decorations come before the ids they name.
bool ReadVertexInputKinds(const uint32_t* words, size_t count, VertexInputKinds* out) {
  // Cleared first, so every false return leaves `out` all kNone.
  out->fill(InputKind::kNone);
  // The header is five words; words[0] must be the SPIR-V magic number.
  if (!words || count < 5 || words[0] != 0x07230203u) return false;
  // Ids are below the header's bound; keep the tables to a sane size for a hostile bound.
  const uint32_t bound = words[3];
  // The bound sizes three tables of `bound` entries each, so it is capped at 4,194,304 ids.
  if (bound == 0 || bound > (1u << 22)) return false;
  constexpr uint32_t kOpTypeInt = 21, kOpTypeFloat = 22, kOpTypeVector = 23, kOpTypePointer = 32, kOpVariable = 59,
                     kOpDecorate = 71, kDecorationLocation = 30, kStorageInput = 1;
  std::vector<InputKind> type_kind(bound, InputKind::kNone);  // scalar and vector types
  std::vector<uint32_t> pointee(bound, UINT32_MAX);            // input pointers: the type they point to
  std::vector<uint32_t> location(bound, UINT32_MAX);
  std::vector<std::pair<uint32_t, uint32_t>> inputs;  // (variable, pointer type)
  for (size_t i = 5; i < count;) {
    // The first word of each instruction holds its opcode in the low 16 bits and its word count in
    // the high 16 bits.
    const uint32_t op = words[i] & 0xFFFF, n = words[i] >> 16;
    // A zero count would never advance, and a count past the end would read beyond `count`; either
    // one ends the walk as malformed.
    if (n == 0 || n > count - i) return false;
    const uint32_t* w = words + i;
    const auto id_ok = [&](uint32_t id) { return id < bound; };
    // Word 3 of OpTypeInt is the signedness; nonzero gives kSint.
    if (op == kOpTypeInt && n >= 4 && id_ok(w[1])) {
      type_kind[w[1]] = w[3] ? InputKind::kSint : InputKind::kUint;
    } else if (op == kOpTypeFloat && n >= 3 && id_ok(w[1])) {
      type_kind[w[1]] = InputKind::kFloat;
    } else if (op == kOpTypeVector && n >= 4 && id_ok(w[1]) && id_ok(w[2])) {
      // A vector takes its component's kind; a component id not yet seen gives kNone.
      type_kind[w[1]] = type_kind[w[2]];
    } else if (op == kOpTypePointer && n >= 4 && id_ok(w[1]) && w[2] == kStorageInput) {
      pointee[w[1]] = w[3];
    } else if (op == kOpVariable && n >= 4 && w[3] == kStorageInput && id_ok(w[2])) {
      inputs.emplace_back(w[2], w[1]);
    } else if (op == kOpDecorate && n >= 4 && w[2] == kDecorationLocation && id_ok(w[1])) {
      location[w[1]] = w[3];
    }
    i += n;
  }
  // Variables without a Location keep UINT32_MAX and are skipped, as are locations 32 and up.
  // Pointees that are not int, float or vector types stay kNone.
  for (const auto& [variable, pointer] : inputs) {
    if (pointer >= bound || pointee[pointer] >= bound) continue;
    const uint32_t at = location[variable];
    if (at < out->size()) (*out)[at] = type_kind[pointee[pointer]];
  }
  return true;
}

// Two passes: each attribute at a location the shader reads must have that location's kind, and
// then each location the shader reads must be given by some attribute.
const char* VertexInputMismatch(const PipelineDesc& d, const VertexInputKinds& kinds) {
  uint32_t given = 0;  // locations below 32
  for (const auto& a : d.attributes) {
    const InputKind read = a.location < kinds.size() ? kinds[a.location] : InputKind::kNone;
    // A shader reading an int vector at location 3, fed by VK_FORMAT_R8G8B8A8_UNORM (kFloat), is
    // refused. An attribute at a location the shader does not read (kNone) passes.
    if (read != InputKind::kNone && read != FormatKind(a.format)) return "an attribute type the shader does not read";
    if (a.location < kinds.size()) given |= 1u << a.location;
  }
  for (uint32_t location = 0; location < kinds.size(); ++location) {
    if (kinds[location] != InputKind::kNone && !(given >> location & 1)) return "a shader input no attribute gives";
  }
  return nullptr;
}

// Writes the 16-byte head ParsePipelineList expects (magic, count, a zero word), then the keys
// unchanged. Each key must already be a record from Serialize.
std::string BuildPipelineList(std::span<const std::string> keys) {
  std::string s(kPipelineListMagic, 8);
  Put32(s, uint32_t(keys.size()));
  Put32(s, 0);
  for (const auto& k : keys) s += k;
  return s;
}

// Reads the Vulkan pipeline cache header: length, version, vendor id, device id, then the 16-byte
// cache UUID, 32 bytes in all.
const char* CacheBlobMismatch(std::span<const uint8_t> blob, const VkPhysicalDeviceProperties& device) {
  if (blob.empty()) return nullptr;
  if (blob.size() < 32) return "shorter than its header";
  const uint32_t header_length = Get32(blob.data());
  // The length must cover at least that header and must not run past the blob.
  if (header_length < 32 || header_length > blob.size()) return "a bad header length";
  if (Get32(blob.data() + 4) != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) return "another header version";
  if (Get32(blob.data() + 8) != device.vendorID) return "another vendor";
  if (Get32(blob.data() + 12) != device.deviceID) return "another device";
  if (std::memcmp(blob.data() + 16, device.pipelineCacheUUID, VK_UUID_SIZE) != 0) return "another driver build";
  return nullptr;
}

// `cache` is reset before the retry so a failed call leaves no value behind. An empty blob is
// tried only once, since a retry would repeat the same call.
VkPipelineCache CreatePipelineCacheWithRetry(const CreateCacheFn& create, std::span<const uint8_t> blob) {
  VkPipelineCache cache = VK_NULL_HANDLE;
  if (create(blob.empty() ? nullptr : blob.data(), blob.size(), &cache) == VK_SUCCESS) return cache;
  cache = VK_NULL_HANDLE;
  if (!blob.empty() && create(nullptr, 0, &cache) == VK_SUCCESS) return cache;
  return VK_NULL_HANDLE;
}

// Reads in 64 KiB chunks until the end; a read error empties the result, so a partial file is
// never returned.
std::vector<uint8_t> LoadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  // The pipeline cache and list stay some MiB; a larger file is refused whole.
  constexpr uint64_t kPipelineFileBytes = uint64_t(256) << 20;
  FILE* f = zq6os::OpenStream(path, "rb", nullptr, kPipelineFileBytes);
  if (!f) return bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) bytes.clear();
  return bytes;
}

bool SaveFile(const std::string& path, const void* bytes, size_t n, std::string* reason) {
  // A cache the next run can build again: not synced, but never left cut.
  return zq6os::ReplaceFile(path, std::string_view(static_cast<const char*>(bytes), n), reason,
                            {zq6os::Durability::kCached});
}

std::string ChoosePipelineCacheFolder(const std::string& configured, const char* env_switch, const char* env_dir,
                                      const std::string& cache_dir) {
  // The off switch wins over everything, a configured folder included; "OFF" or "no" do not match.
  if (env_switch && (std::strcmp(env_switch, "off") == 0 || std::strcmp(env_switch, "0") == 0)) return "";
  if (!configured.empty()) return configured;
  if (env_dir && *env_dir) return env_dir;
  return cache_dir;
}

// 2 threads give 2; 8 give 2 (8/3 = 2); 9 give 3; 15 give 5; 24 give 8, capped to 6.
uint32_t CompilePoolSize(uint32_t h) {
  if (h < 3) return 2;
  const uint32_t t = h / 3 >= 3 ? h / 3 : 2;
  return t > 6 ? 6 : t;
}

// Indexed by the 5-bit code: codes 2 and 3 give ONE, like code 1, and codes 17 to 31 fall back to
// ONE.
VkBlendFactor BlendFactor(uint32_t code) {
  static constexpr VkBlendFactor kTable[17] = {
      VK_BLEND_FACTOR_ZERO,
      VK_BLEND_FACTOR_ONE,
      VK_BLEND_FACTOR_ONE,
      VK_BLEND_FACTOR_ONE,
      VK_BLEND_FACTOR_SRC_COLOR,
      VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
      VK_BLEND_FACTOR_SRC_ALPHA,
      VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
      VK_BLEND_FACTOR_DST_COLOR,
      VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
      VK_BLEND_FACTOR_DST_ALPHA,
      VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
      VK_BLEND_FACTOR_CONSTANT_COLOR,
      VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
      VK_BLEND_FACTOR_CONSTANT_ALPHA,
      VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA,
      VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
  };
  return code < 17 ? kTable[code] : VK_BLEND_FACTOR_ONE;
}

// Codes 0 and 5 to 7 give ADD.
VkBlendOp BlendOp(uint32_t code) {
  switch (code) {
    case 1: return VK_BLEND_OP_SUBTRACT;
    case 2: return VK_BLEND_OP_MIN;
    case 3: return VK_BLEND_OP_MAX;
    case 4: return VK_BLEND_OP_REVERSE_SUBTRACT;
    default: return VK_BLEND_OP_ADD;
  }
}

// Fields it does not set stay zero from `f{}`, blend factors included when blending is off.
FixedFunction DescribeFixedFunction(const PipelineDesc& d) {
  FixedFunction f{};
  f.topology = VkPrimitiveTopology(d.topology);
  f.primitive_restart = d.primitive_restart;
  const bool triangles = d.topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST ||
                         d.topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP ||
                         d.topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
  const uint32_t r = d.raster_control;
  f.cull = VK_CULL_MODE_NONE;
  // Raster bit 0 culls front faces and bit 1 back faces; both bits cull front and back. Lines and
  // rectangle lists are never culled.
  if (triangles && !d.rect_list) {
    f.cull = (r & 1 ? VK_CULL_MODE_FRONT_BIT : 0) | (r & 2 ? VK_CULL_MODE_BACK_BIT : 0);
  }
  // Bit 2 makes the clockwise face the front face.
  f.front_face = r & 4 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  // Either bit 11 or bit 12 turns depth bias on; its values come from dynamic state.
  f.depth_bias = (r & (1u << 11 | 1u << 12)) != 0;
  f.samples = d.samples == 4 ? VK_SAMPLE_COUNT_4_BIT : d.samples == 2 ? VK_SAMPLE_COUNT_2_BIT : VK_SAMPLE_COUNT_1_BIT;

  const uint32_t w = d.depth_control;
  auto& ds = f.depth_stencil;
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // Depth word: bit 0 stencil, bit 1 depth test, bit 2 depth write (only with the test on, since
  // (w & 6) must be 6), bits 4-6 depth compare.
  ds.depthTestEnable = (w >> 1) & 1;
  ds.depthWriteEnable = (w & 6) == 6;
  ds.depthCompareOp = xenos::CompareOp((w >> 4) & 7);
  ds.stencilTestEnable = w & 1;
  // Front stencil: compare in bits 8-10, fail 11-13, pass 14-16, depth-fail 17-19.
  ds.front.failOp = xenos::StencilOp((w >> 11) & 7);
  ds.front.passOp = xenos::StencilOp((w >> 14) & 7);
  ds.front.depthFailOp = xenos::StencilOp((w >> 17) & 7);
  ds.front.compareOp = xenos::CompareOp((w >> 8) & 7);
  // Bit 7 gives back faces their own stencil ops, in the same layout 12 bits higher; w >> 29 needs
  // no mask because only three bits remain.
  if (w & 0x80) {
    ds.back.failOp = xenos::StencilOp((w >> 23) & 7);
    ds.back.passOp = xenos::StencilOp((w >> 26) & 7);
    ds.back.depthFailOp = xenos::StencilOp(w >> 29);
    ds.back.compareOp = xenos::CompareOp((w >> 20) & 7);
  } else {
    ds.back = ds.front;
  }

  // A colour format of 0 means a depth-only pipeline with no colour attachment.
  f.color_attachments = d.color_format != 0 ? 1 : 0;
  const uint32_t c = d.blend_control;
  // Taken as VkColorComponentFlags, R, G, B, A in bits 0-3, which is why Deserialize refuses masks
  // above 0xF.
  f.blend.colorWriteMask = d.color_write_mask;
  f.blend.blendEnable = c != 0;
  if (c != 0) {
    // Blend word: colour source factor in bits 0-4, op in 5-7, destination factor in 8-12; alpha
    // the same at 16-20, 21-23 and 24-28.
    f.blend.srcColorBlendFactor = BlendFactor(c & 0x1F);
    f.blend.colorBlendOp = BlendOp((c >> 5) & 7);
    f.blend.dstColorBlendFactor = BlendFactor((c >> 8) & 0x1F);
    f.blend.srcAlphaBlendFactor = BlendFactor((c >> 16) & 0x1F);
    f.blend.alphaBlendOp = BlendOp((c >> 21) & 7);
    f.blend.dstAlphaBlendFactor = BlendFactor((c >> 24) & 0x1F);
  }
  // Viewport, scissor, blend constants, stencil masks and reference, and depth bias values are set
  // per draw, which is why none of them is part of the record.
  f.dynamic_states = {VK_DYNAMIC_STATE_VIEWPORT,
                      VK_DYNAMIC_STATE_SCISSOR,
                      VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                      VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
                      VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
                      VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                      VK_DYNAMIC_STATE_DEPTH_BIAS};
  return f;
}

}  // namespace zq6render
