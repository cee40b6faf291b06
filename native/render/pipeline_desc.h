// What a graphics pipeline is made of, and the two files that carry pipelines across runs.
//
// A `PipelineDesc` is everything a draw's pipeline depends on; its serialised record is also its lookup
// key. `pipelines.list` holds the records of every pipeline a game used, in first-use order, so that the
// next start can build them again before the game needs them; `pipeline_cache.bin` is the driver's own
// cache blob, handed back to it unchanged. Everything here is pure (no device, no threads) apart from
// LoadFile and SaveFile.
//
// pipelines.list: "ZQ6PLST2" (8 bytes), u32 record count, u32 0, the records back to back.
// A record (little-endian): vs_hash u64, ps_hash u64, vs_spec, ps_spec, samples, rect_list, restart,
// topology, colour format, write mask, blend word, depth word, raster word, binding count b, attribute
// count a, 0 (u32 each; 72 bytes), then b x {binding, stride, rate} and a x {location, binding, format,
// offset} (u32 each).
#pragma once

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zq6render {

struct PipelineDesc {
  uint64_t vs_hash = 0;
  uint64_t ps_hash = 0;  // 0: no pixel shader
  VkShaderModule vs_module = VK_NULL_HANDLE;  // not part of the key: looked up from the hashes
  VkShaderModule ps_module = VK_NULL_HANDLE;
  uint32_t vs_spec = 0;  // specialization constant 0 of each stage
  uint32_t ps_spec = 0;
  uint32_t samples = 1;  // 1, 2 or 4
  bool rect_list = false;  // a converted rectangle list: never culled
  bool primitive_restart = false;
  uint32_t topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  uint32_t color_format = 0;  // VkFormat of the colour attachment; 0 for none
  uint32_t color_write_mask = 0xF;
  uint32_t blend_control = 0;  // the guest's blend word of render target 0; 0: blending off
  uint32_t depth_control = 0;  // the guest's depth-control word
  uint32_t raster_control = 0;  // the guest's primitive-setup word & 0x1FFF
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;
};

inline constexpr size_t kPipelineRecordHead = 72;
inline constexpr uint32_t kMaxRecordBindings = 16;
inline constexpr uint32_t kMaxRecordAttributes = 32;
inline constexpr char kPipelineListMagic[8] = {'Z', 'Q', '6', 'P', 'L', 'S', 'T', '2'};

// The record of `d`, which is also its key.
std::string Serialize(const PipelineDesc& d);
inline std::string PipelineKey(const PipelineDesc& d) { return Serialize(d); }

// Reads one record from the first `n` bytes into `out` (modules null); returns its length, or 0 when the
// bytes hold no record this renderer could have written: too short, too many bindings or attributes, or
// values no draw produces (a topology, colour or attribute format outside those the draw path uses,
// primitive restart of a list, a rectangle list drawn as anything but triangles, binding numbers
// repeated or not below the binding count, a stride that is no multiple of 4 or above 1020 bytes (255
// dwords), a stride of 0 on any binding but the last (the constant inputs'), an attribute that does not
// fit in its binding's stride or a constant input that is not a four-word vector of its block, locations
// above 15 or repeated, a write mask above 0xF, a raster word above 0x1FFF). Such records are refused
// rather than handed to the driver. `reason` (may be null) receives what was wrong.
size_t Deserialize(const uint8_t* bytes, size_t n, PipelineDesc* out, const char** reason = nullptr);

// What a vertex shader reads at each input location, from its SPIR-V: an attribute's format must give
// that kind there (float for normalised, scaled and float formats).
enum class InputKind : uint8_t { kNone, kFloat, kSint, kUint };
using VertexInputKinds = std::array<InputKind, 32>;
// False (and `out` all kNone) when the words are no SPIR-V module that can be walked.
bool ReadVertexInputKinds(const uint32_t* words, size_t count, VertexInputKinds* out);
// Null when every location the shader reads is given by an attribute of the kind it reads there
// (attributes at locations it does not read are free); else why not.
const char* VertexInputMismatch(const PipelineDesc& d, const VertexInputKinds& kinds);

// A check of a whole record against what only the device knows (the shader pack): null to accept, else
// the reason for refusing it.
using RecordCheck = std::function<const char*(const PipelineDesc&)>;

// The keys of a `pipelines.list`, in file order without repeats. Reading stops at the header's count, at
// the end of the bytes or at the first refused record (by Deserialize, or by `check` when given); a file
// shorter than 16 bytes or with another magic gives none.
struct PipelineList {
  std::vector<std::string> keys;
  uint32_t header_count = 0;   // as the header says
  size_t records_read = 0;     // records accepted (repeats included)
  const char* stopped = nullptr;  // why reading ended early; null when every announced record was read
};
PipelineList ParsePipelineList(std::span<const uint8_t> bytes, const RecordCheck& check = {});
// The file for `keys` (each a record), in their order.
std::string BuildPipelineList(std::span<const std::string> keys);

// Why the driver blob does not belong to this device (its Vulkan header: length, version, vendor, device,
// cache UUID), or null when it does. An empty blob is fine.
const char* CacheBlobMismatch(std::span<const uint8_t> blob, const VkPhysicalDeviceProperties& device);

// The driver's cache made with the blob as its initial data, and again without data when the driver
// refuses it (a blob it cannot use must not cost the cache); null when both fail.
using CreateCacheFn = std::function<VkResult(const void* data, size_t size, VkPipelineCache* out)>;
VkPipelineCache CreatePipelineCacheWithRetry(const CreateCacheFn& create, std::span<const uint8_t> blob);

// The whole file, or nothing when it cannot be read.
std::vector<uint8_t> LoadFile(const std::string& path);
// Replaces `path` as one step (zq6os::ReplaceFile, unsynced: a cache): a failed write leaves `path` as it
// was and no temporary file beside it. False on failure, with `reason` (when given) saying why, naming the
// file.
bool SaveFile(const std::string& path, const void* bytes, size_t n, std::string* reason = nullptr);

// The pipeline-cache folder: "" (files off) when `env_switch` (ZQ6_PIPELINE_CACHE, may be null) is "off" or
// "0"; else the configured folder, else `env_dir` (ZQ6_PIPELINE_CACHE_DIR, may be null) when not empty,
// else `cache_dir` (the user's cache folder; "" leaves the files off).
std::string ChoosePipelineCacheFolder(const std::string& configured, const char* env_switch, const char* env_dir,
                                      const std::string& cache_dir);

// Compile threads for `hardware_threads`: 2 up to 8, then a third of them, at most 6.
uint32_t CompilePoolSize(uint32_t hardware_threads);

// The fixed-function state BuildPipeline gives Vulkan for a description (pointers left out).
struct FixedFunction {
  VkPrimitiveTopology topology;
  bool primitive_restart;
  VkCullModeFlags cull;
  VkFrontFace front_face;
  bool depth_bias;
  VkSampleCountFlagBits samples;
  VkPipelineDepthStencilStateCreateInfo depth_stencil;  // sType set, no pNext
  uint32_t color_attachments;  // 0 or 1
  VkPipelineColorBlendAttachmentState blend;
  std::array<VkDynamicState, 7> dynamic_states;
};
FixedFunction DescribeFixedFunction(const PipelineDesc& d);

// The guest's blend factors (5 bits) and blend functions (3 bits).
VkBlendFactor BlendFactor(uint32_t code);
VkBlendOp BlendOp(uint32_t code);

}  // namespace zq6render
