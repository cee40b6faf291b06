// The renderer's pipelines on the device: the shader modules of the open pack (and the built-in and debug
// ones), the driver's pipeline cache with its folder and two files, and the table (pipeline_table.h) that
// decides when a draw waits and what is built ahead of time. The decisions that need no device are in
// pipeline_table.h and pipeline_desc.h.
//
// Threads: everything belongs to the renderer's thread, except GetShaderModule and BuildPipeline, which the
// table's compile pool and ahead-of-time thread call too (the module cache has its own mutex).
#pragma once

#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/shader_cache.h"
#include "render/context.h"
#include "render/pipeline_desc.h"
#include "render/pipeline_table.h"
#include "render/stats.h"

namespace zq6render {

// Keys GetShaderModule answers with the built-in modules (shaders the game loads without a container).
inline constexpr uint64_t kClearColorVertKey = 0xB171000000000001ull;
inline constexpr uint64_t kRect2dVertKey = 0xB171000000000002ull;
inline constexpr uint64_t kPassthroughFragKey = 0xB171000000000003ull;

// What the pipeline cache takes from the renderer: the device, the open shader pack (a reload replaces it,
// with the ahead-of-time builder stopped), the statistics it counts into (shader misses, pipelines created)
// and the frame counter (the draws' wait budget is per frame).
struct PipelineCacheLinks {
  zq6vk::Context& ctx;
  const std::unique_ptr<zq6gfx::ShaderCache>& pack;
  RenderStats& stats;
  const std::atomic<uint64_t>& frame;
};

class PipelineCache {
 public:
  explicit PipelineCache(PipelineCacheLinks links) : links_(links) {}
  PipelineCache(const PipelineCache&) = delete;
  PipelineCache& operator=(const PipelineCache&) = delete;

  // At the device's start: makes the built-in modules (false when one cannot be made; nothing else is then
  // done) and the debug modules ZQ6_RENDER_DEBUG asks for, then chooses the folder (`configured`, else the
  // switches, else the user's cache folder), reads both files and makes the table, whose pipelines use
  // `layout`.
  bool Create(const std::string& configured, VkPipelineLayout layout, uint32_t render_debug);
  // Writes the driver's cache and pipelines.list into the folder (nothing when it is off).
  void SavePipelineFiles();
  // The ahead-of-time builder (and the compile pool); its stop saves both files.
  void StartAheadOfTimeBuilder();
  void StopAheadOfTimeBuilder();
  // Stops the builder and destroys every pipeline; the table goes.
  void DestroyPipelines();
  // At the device's end: the pipelines, every module and the driver's cache.
  void Destroy();
  // Any thread; null when creation failed.
  VkPipeline BuildPipeline(const PipelineDesc& d);
  // The draw's pipeline, or null when the draw goes without it (not ready within the frame's budget, or
  // its build failed). Fills the modules from the hashes.
  VkPipeline GetPipeline(PipelineDesc& d);

  // The module of a pack entry (or a built-in key); null when it is not in the pack with that stage, or
  // cannot be made. `flags` (may be null) receives the entry's flags word when the entry was found.
  VkShaderModule GetShaderModule(uint64_t hash, zq6gfx::ShaderStage stage, uint32_t* flags);
  // Why a record of pipelines.list could not come from a draw with the open shader pack (a shader hash of
  // the other stage, an attribute the vertex shader reads as another type, an input it reads that no
  // attribute gives), or null. Shaders the pack does not hold are no reason: that pipeline is just not
  // built ahead of time. `inputs` keeps what each vertex shader reads, for the records that follow.
  const char* ListedRecordProblem(const PipelineDesc& d, std::unordered_map<uint64_t, VertexInputKinds>* inputs);
  // The dependent-stream mask of a pack entry (0 when it is not in the pack), remembered per hash.
  uint32_t DependentMask(uint64_t hash);
  // After the pack was replaced: its masks and the misses already told are forgotten (modules are kept).
  void ForgetPack();

  // Shader modules.
  std::mutex module_mutex;  // guards modules and reported_missing
  std::unordered_map<uint64_t, VkShaderModule> modules;
  std::unordered_set<uint64_t> reported_missing;
  std::unordered_map<uint64_t, uint32_t> dependent_masks;  // renderer thread
  std::array<VkShaderModule, 3> builtin_modules{};          // clear colour, rect 2D, passthrough
  VkShaderModule debug_flat = VK_NULL_HANDLE;
  VkShaderModule debug_tex0 = VK_NULL_HANDLE;
  VkShaderModule debug_tex1 = VK_NULL_HANDLE;
  // Pipelines: the driver's cache, the table (made by Create) and the two files' folder ("" when off).
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  std::unique_ptr<PipelineTable> pipelines;
  std::string pipeline_folder;

 private:
  bool CreateModules();
  bool OpenPipelineCache(const std::string& configured);

  PipelineCacheLinks links_;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  uint32_t render_debug_ = 0;
};

// A pipeline of a vertex and a fragment shader (entry points "main") that draws triangle lists from one
// vertex binding into one colour attachment of `format` by dynamic rendering: no depth, one sample,
// nothing culled, the viewport and scissor set while recording.
struct ColourPipelineDesc {
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule fragment = VK_NULL_HANDLE;
  VkVertexInputBindingDescription binding{};
  std::span<const VkVertexInputAttributeDescription> attributes;
  VkPipelineColorBlendAttachmentState blend{};
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkPipelineLayout layout = VK_NULL_HANDLE;
};
// VK_NULL_HANDLE when the device refuses it.
VkPipeline CreateColourPipeline(VkDevice device, const ColourPipelineDesc& d);

// SPIR-V `words` (count words) with an Invariant decoration after the first BuiltIn Position decoration;
// empty when there is none or the module cannot be walked. Never reads past `count`.
std::vector<uint32_t> MakePositionInvariant(const uint32_t* words, size_t count);

}  // namespace zq6render
