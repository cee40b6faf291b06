// The pipeline cache on the device (pipeline_cache.h): the shader modules, the folder and the two files,
// Vulkan pipeline creation from a description; and the colour pipelines of the renderer's own passes.
#include "render/pipeline_cache.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "os/switches.h"
#include "os/zq6os.h"
#include "render/renderer.h"
#include "render/renderer_impl.h"

// The renderer's own shaders, compiled at build time.
#include "render_shaders/clear_color.vert.h"
#include "render_shaders/debug_flat.frag.h"
#include "render_shaders/debug_tex0.frag.h"
#include "render_shaders/debug_tex1.frag.h"
#include "render_shaders/passthrough.frag.h"
#include "render_shaders/rect_2d.vert.h"

namespace zq6render {

namespace {

// Bits tested against render_debug_: each of the first three makes CreateModules build one extra
// fragment module, and the last keeps the pack's vertex modules as they are, without the invariant
// Position decoration that GetShaderModule would add.
constexpr uint32_t kDebugFlat = 0x10, kDebugTex0 = 0x80, kDebugTex1 = 0x200, kDebugNoInvariance = 0x400;

// `bytes` is the code size in bytes, not in words. Any creation failure comes back as
// VK_NULL_HANDLE, so callers test a single value.
VkShaderModule MakeModule(VkDevice device, const uint32_t* words, size_t bytes) {
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = bytes;
  info.pCode = words;
  VkShaderModule module = VK_NULL_HANDLE;
  if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) return VK_NULL_HANDLE;
  return module;
}

// The pack's SPIR-V is outside input: a module that is not even a well-formed instruction stream (the
// magic, a 5-word header, instructions that fit) is refused before the driver sees it.
bool SpirvWalks(const uint32_t* words, size_t count) {
  // 0x07230203 is the SPIR-V magic number. The header is five words, so a module of fewer than
  // five words cannot even hold it.
  if (!words || count < 5 || words[0] != 0x07230203u) return false;
  for (size_t i = 5; i < count;) {
    // The first word of each SPIR-V instruction holds its length in words in the upper 16 bits and
    // its opcode in the lower 16.
    const uint32_t word_count = words[i] >> 16;
    // A zero length would loop for ever, and a length past the end would read outside the buffer.
    // For example, with count 8 and i 5, a length of 4 is refused because only 3 words remain.
    if (word_count == 0 || word_count > count - i) return false;
    i += word_count;
  }
  return true;
}

// `sizeof words` is the array's size in bytes (N * 4), which is what the pointer overload expects;
// a 100-word shader passes 400.
template <size_t N>
VkShaderModule MakeModule(VkDevice device, const uint32_t (&words)[N]) {
  return MakeModule(device, words, sizeof words);
}

}  // namespace

// layout_ and render_debug_ are stored first because CreateModules reads render_debug_ and
// BuildPipeline reads layout_. Only a missing built-in module makes this return false;
// OpenPipelineCache's result is not checked here.
bool PipelineCache::Create(const std::string& configured, VkPipelineLayout layout, uint32_t render_debug) {
  layout_ = layout;
  render_debug_ = render_debug;
  if (!CreateModules()) return false;
  OpenPipelineCache(configured);
  return true;
}

bool PipelineCache::CreateModules() {
  const VkDevice device = links_.ctx.device;
  // The order must follow the key order: GetShaderModule indexes this array by hash minus
  // kClearColorVertKey for every key up to kPassthroughFragKey.
  builtin_modules = {MakeModule(device, kClearColorVert), MakeModule(device, kRect2dVert),
                     MakeModule(device, kPassthroughFrag)};
  for (VkShaderModule m : builtin_modules) {
    if (!m) return false;
  }
  // The debug modules are optional: a failed one stays null and does not fail CreateModules.
  if (render_debug_ & kDebugFlat) debug_flat = MakeModule(device, kDebugFlatFrag);
  if (render_debug_ & kDebugTex0) debug_tex0 = MakeModule(device, kDebugTex0Frag);
  if (render_debug_ & kDebugTex1) debug_tex1 = MakeModule(device, kDebugTex1Frag);
  return true;
}

bool PipelineCache::OpenPipelineCache(const std::string& configured) {
  zq6vk::Context& ctx = links_.ctx;
  // An empty folder turns the files off: nothing is read here, and SavePipelineFiles writes
  // nothing.
  pipeline_folder =
      ChoosePipelineCacheFolder(configured, zq6os::SwitchText("ZQ6_PIPELINE_CACHE"),
                                zq6os::SwitchText("ZQ6_PIPELINE_CACHE_DIR"), zq6os::CacheDir());
  std::vector<uint8_t> blob;
  size_t blob_bytes = 0;  // as read, also when the blob is then refused
  PipelineList list;
  if (!pipeline_folder.empty()) {
    std::error_code ignored;
    // Errors are ignored; a folder that cannot be made shows up as empty loads and as a failed
    // save reported by SaveAndSay.
    std::filesystem::create_directories(pipeline_folder, ignored);
    blob = LoadFile(pipeline_folder + "/pipeline_cache.bin");
    blob_bytes = blob.size();
    // Shared by every record of the list, so each vertex shader's inputs are read once however
    // many records name it.
    std::unordered_map<uint64_t, VertexInputKinds> inputs;
    list = ParsePipelineList(LoadFile(pipeline_folder + "/pipelines.list"),
                             [&](const PipelineDesc& d) { return ListedRecordProblem(d, &inputs); });
    // A non-null `stopped` holds the reason parsing ended early; the records read before it are
    // still kept.
    if (list.stopped) {
      std::fprintf(stderr, "RENDER pipelines.list: %zu of %u records used, the rest ignored (%s)\n", list.records_read,
                   list.header_count, list.stopped);
    }
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(ctx.physical_device, &properties);
    // A blob made by another device or driver is dropped rather than handed to
    // vkCreatePipelineCache; blob_bytes still reports the size that was read.
    if (const char* mismatch = CacheBlobMismatch(blob, properties)) {
      std::fprintf(stderr, "RENDER pipeline_cache.bin: %s; the blob is ignored and the cache starts empty\n",
                   mismatch);
      blob.clear();
    }
  }
  const VkDevice device = ctx.device;
  // The lambda captures only the device handle, so the helper can call it with whatever data and
  // size it chooses for each attempt.
  pipeline_cache = CreatePipelineCacheWithRetry(
      [device](const void* data, size_t size, VkPipelineCache* out) {
        VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
        info.initialDataSize = size;
        info.pInitialData = data;
        return vkCreatePipelineCache(device, &info, nullptr, out);
      },
      blob);

  // The environment switches are applied first, so they cannot override pool_threads or
  // list_enabled, which are set afterwards.
  PipelineSettings settings;
  ApplyPipelineEnvironment(zq6os::SwitchText("ZQ6_PIPELINE_ASYNC"), zq6os::SwitchText("ZQ6_PIPELINE_WAIT_MS"),
                           &settings);
  settings.pool_threads = CompilePoolSize(std::thread::hardware_concurrency());
  // Any debug bit turns the list off as well as a missing folder, so pipelines built with debug
  // shaders are never recorded.
  settings.list_enabled = !pipeline_folder.empty() && render_debug_ == 0;
  PipelineTable::Hooks hooks;
  // The hooks capture `this`, so the table must go before this cache does; DestroyPipelines resets
  // it.
  hooks.build = [this](const PipelineDesc& d) { return BuildPipeline(d); };
  // A record with ps_hash 0 needs only its vertex module. Returning false for any other missing
  // module makes the table skip that pipeline instead of building it with a null stage.
  hooks.find_modules = [this](PipelineDesc& d) {
    d.vs_module = GetShaderModule(d.vs_hash, zq6gfx::ShaderStage::kVertex, nullptr);
    d.ps_module = d.ps_hash ? GetShaderModule(d.ps_hash, zq6gfx::ShaderStage::kPixel, nullptr) : VK_NULL_HANDLE;
    return d.vs_module && (d.ps_hash == 0 || d.ps_module);
  };
  hooks.save = [this] { SavePipelineFiles(); };
  pipelines = std::make_unique<PipelineTable>(settings, std::move(hooks));
  // The keys must be set before StartAheadThread; the log line below reads the listed_at_start
  // counter this fills.
  pipelines->SetListedKeys(std::move(list.keys));

  std::fprintf(stderr, "RENDER pipeline cache: %s (driver blob %zu KB, %zu pipelines listed)\n",
               pipeline_folder.empty() ? "off" : pipeline_folder.c_str(), blob_bytes / 1024,
               size_t(pipelines->counters().listed_at_start.load()));
  // The table and its hooks exist even when the driver cache could not be made; false only tells
  // the caller about the cache.
  return pipeline_cache != VK_NULL_HANDLE;
}

namespace {

// A pipeline file that cannot be saved keeps its old content; the line says why.
void SaveAndSay(const std::string& path, const void* bytes, size_t n) {
  // SaveFile fills `reason` only on failure, and the failure is reported but never fatal.
  std::string reason;
  if (!SaveFile(path, bytes, n, &reason)) std::fprintf(stderr, "RENDER pipeline cache: not saved: %s\n", reason.c_str());
}

}  // namespace

// This runs from the save hook, on the ahead-of-time thread or when that thread stops. It uses
// Vulkan's two-call query: the first call gets the size, and the second fills the buffer and sets
// `size` to the bytes actually written. An empty blob is never written over the old file.
void PipelineCache::SavePipelineFiles() {
  if (pipeline_folder.empty() || !pipeline_cache || !pipelines) return;
  const zq6vk::Context& ctx = links_.ctx;
  size_t size = 0;
  if (vkGetPipelineCacheData(ctx.device, pipeline_cache, &size, nullptr) == VK_SUCCESS && size != 0) {
    std::vector<uint8_t> data(size);
    if (vkGetPipelineCacheData(ctx.device, pipeline_cache, &size, data.data()) == VK_SUCCESS && size != 0) {
      SaveAndSay(pipeline_folder + "/pipeline_cache.bin", data.data(), size);
    }
  }
  // The list is written even when the blob was not, because its keys come from the table, not from
  // the driver.
  const std::string list = BuildPipelineList(pipelines->ListedKeys());
  SaveAndSay(pipeline_folder + "/pipelines.list", list.data(), list.size());
}

void PipelineCache::StartAheadOfTimeBuilder() {
  if (pipelines) pipelines->StartAheadThread();
}

void PipelineCache::StopAheadOfTimeBuilder() {
  if (pipelines) pipelines->StopAheadThread();
}

// The threads stop first, which also runs the final save while pipeline_cache still exists. Then
// every pipeline is destroyed before the table is reset, as its destructor requires.
void PipelineCache::DestroyPipelines() {
  if (!pipelines) return;
  pipelines->StopAheadThread();
  for (VkPipeline p : pipelines->TakeAllPipelines()) vkDestroyPipeline(links_.ctx.device, p, nullptr);
  pipelines.reset();
}

// Modules are filled only when missing, so a description reused across draws looks them up once. A
// failed lookup leaves them null, and BuildPipeline then refuses the build. links_.frame lets the
// table keep each frame's wait within the budget.
VkPipeline PipelineCache::GetPipeline(PipelineDesc& d) {
  if (!pipelines) return VK_NULL_HANDLE;
  if (!d.vs_module) d.vs_module = GetShaderModule(d.vs_hash, zq6gfx::ShaderStage::kVertex, nullptr);
  if (!d.ps_module && d.ps_hash) d.ps_module = GetShaderModule(d.ps_hash, zq6gfx::ShaderStage::kPixel, nullptr);
  return pipelines->Get(d, links_.frame);
}

VkPipeline PipelineCache::BuildPipeline(const PipelineDesc& d) {
  const FixedFunction f = DescribeFixedFunction(d);

  // A single specialization constant: id 0, offset 0, 4 bytes, taken from vs_spec for the vertex
  // stage and ps_spec for the fragment stage.
  VkSpecializationMapEntry constant0{0, 0, 4};
  VkSpecializationInfo vs_constants{1, &constant0, 4, &d.vs_spec};
  VkSpecializationInfo ps_constants{1, &constant0, 4, &d.ps_spec};
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = d.vs_module;
  stages[0].pName = "main";
  stages[0].pSpecializationInfo = &vs_constants;
  // The fragment stage copies the vertex stage's sType and entry point "main", then changes only
  // the stage, the module and its constants.
  stages[1] = stages[0];
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = d.ps_module;
  stages[1].pSpecializationInfo = &ps_constants;

  VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  input.vertexBindingDescriptionCount = uint32_t(d.bindings.size());
  input.pVertexBindingDescriptions = d.bindings.data();
  input.vertexAttributeDescriptionCount = uint32_t(d.attributes.size());
  input.pVertexAttributeDescriptions = d.attributes.data();
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = f.topology;
  assembly.primitiveRestartEnable = f.primitive_restart;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // A count of one with no pointers works because the viewport and scissor must come from
  // f.dynamic_states at draw time.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = f.cull;
  raster.frontFace = f.front_face;
  raster.depthBiasEnable = f.depth_bias;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = f.samples;
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = f.color_attachments;
  blend.pAttachments = &f.blend;
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = uint32_t(f.dynamic_states.size());
  dynamic.pDynamicStates = f.dynamic_states.data();
  const VkFormat color_format = VkFormat(d.color_format);
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  // A color_format of 0 (VK_FORMAT_UNDEFINED) means the pipeline has no colour attachment, so the
  // count drops to zero.
  rendering.colorAttachmentCount = d.color_format ? 1 : 0;
  rendering.pColorAttachmentFormats = &color_format;
  rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
  rendering.stencilAttachmentFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  // Without a pixel module only the vertex stage is passed, and stages[1] is ignored.
  info.stageCount = d.ps_module ? 2 : 1;
  info.pStages = stages;
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &f.depth_stencil;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The counter is raised before the checks, so failed builds and builds with no vertex module are
  // counted too.
  links_.stats.pipelines_created.fetch_add(1);
  // The null check short-circuits, so the driver never sees a stage with a null module.
  if (!d.vs_module ||
      vkCreateGraphicsPipelines(links_.ctx.device, pipeline_cache, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
    std::fprintf(stderr, "RENDER pipeline creation failed\n");
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

// Built-in keys map straight into builtin_modules with zero flags. Pack hashes that are missing,
// or that belong to the other stage, are reported once each through reported_missing until
// ForgetPack. A found module is cached in `modules` under module_mutex, but it is created outside
// the lock, so two threads may both create one and the loser destroys its copy.
VkShaderModule PipelineCache::GetShaderModule(uint64_t hash, zq6gfx::ShaderStage stage, uint32_t* flags) {
  if (hash >= kClearColorVertKey && hash <= kPassthroughFragKey) {
    if (flags) *flags = 0;
    return builtin_modules[hash - kClearColorVertKey];
  }
  const std::unique_ptr<zq6gfx::ShaderCache>& shader_cache = links_.pack;
  if (!shader_cache) return VK_NULL_HANDLE;
  const zq6gfx::ShaderCache::Lookup entry = shader_cache->Find(hash);
  const bool pixel = stage == zq6gfx::ShaderStage::kPixel;
  if (!entry.found || entry.pixel != pixel) {
    std::lock_guard lock(module_mutex);
    if (reported_missing.insert(hash).second) {
      links_.stats.shader_misses.fetch_add(1, std::memory_order_relaxed);
      std::fprintf(stderr, "RENDER shader %016llX (%s) is not in the cache\n", (unsigned long long)hash,
                   pixel ? "ps" : "vs");
    }
    return VK_NULL_HANDLE;
  }
  if (flags) *flags = entry.flags;
  {
    std::lock_guard lock(module_mutex);
    if (auto it = modules.find(hash); it != modules.end()) return it->second;
  }

  VkShaderModule module;
  {
    SlowTimer timer("shader module", hash);
    // The size is in bytes, so the word count is size / 4; a malformed stream returns null and is
    // not cached, so a later call tries again.
    if (!SpirvWalks(entry.words, entry.size / 4)) return VK_NULL_HANDLE;
    std::vector<uint32_t> invariant;
    // An empty result, meaning a malformed stream or no Position decoration, falls back to the
    // pack's words unchanged.
    if (!pixel && !(render_debug_ & kDebugNoInvariance)) invariant = MakePositionInvariant(entry.words, entry.size / 4);
    // MakeModule takes bytes, so the rewritten module's size is its word count times 4.
    module = invariant.empty() ? MakeModule(links_.ctx.device, entry.words, entry.size)
                               : MakeModule(links_.ctx.device, invariant.data(), invariant.size() * 4);
  }
  if (!module) return VK_NULL_HANDLE;
  std::lock_guard lock(module_mutex);
  const auto [it, inserted] = modules.emplace(hash, module);
  if (!inserted) vkDestroyShaderModule(links_.ctx.device, module, nullptr);  // another thread won the race
  return it->second;
}

const char* PipelineCache::ListedRecordProblem(const PipelineDesc& d,
                                                std::unordered_map<uint64_t, VertexInputKinds>* inputs) {
  // The stage of a hash: the built-in keys by their use, the pack's entries by their flag.
  enum class Stage { kUnknown, kVertex, kPixel };
  // Words are returned only for vertex shaders whose code is at hand: the two built-in vertex keys
  // and pack entries. The built-in pixel key and unknown hashes return none.
  const auto stage_of = [this](uint64_t hash, const uint32_t** words, size_t* count) {
    *words = nullptr;
    *count = 0;
    if (hash == kClearColorVertKey) {
      *words = kClearColorVert;
      *count = std::size(kClearColorVert);
      return Stage::kVertex;
    }
    if (hash == kRect2dVertKey) {
      *words = kRect2dVert;
      *count = std::size(kRect2dVert);
      return Stage::kVertex;
    }
    if (hash == kPassthroughFragKey) return Stage::kPixel;
    const std::unique_ptr<zq6gfx::ShaderCache>& shader_cache = links_.pack;
    if (!shader_cache) return Stage::kUnknown;
    const zq6gfx::ShaderCache::Lookup entry = shader_cache->Find(hash);
    if (!entry.found) return Stage::kUnknown;
    *words = entry.words;
    *count = entry.size / 4;
    return entry.pixel ? Stage::kPixel : Stage::kVertex;
  };
  const uint32_t* words = nullptr;
  size_t count = 0;
  const Stage vs = stage_of(d.vs_hash, &words, &count);
  // An unknown vertex hash is not refused here; the record is kept, and find_modules refuses it
  // later when the module cannot be found.
  if (vs == Stage::kPixel) return "a vertex shader hash that names a pixel shader";
  if (d.ps_hash) {
    const uint32_t* ps_words = nullptr;
    size_t ps_count = 0;
    if (stage_of(d.ps_hash, &ps_words, &ps_count) == Stage::kVertex) return "a pixel shader hash that names a vertex shader";
  }
  // Only a known vertex shader can be checked against the record's vertex inputs.
  if (vs != Stage::kVertex) return nullptr;
  // `fresh` is true only for the first record naming this vertex hash, so its inputs are read once
  // and reused.
  auto [it, fresh] = inputs->try_emplace(d.vs_hash);
  // A module that cannot be read stays all kNone: it is refused when it is made.
  if (fresh) ReadVertexInputKinds(words, count, &it->second);
  return VertexInputMismatch(d, it->second);
}

// A hash missing from the pack is cached as mask 0 too, so it is not looked up again until
// ForgetPack. Only the low 16 bits of the pack's mask are kept.
uint32_t PipelineCache::DependentMask(uint64_t hash) {
  if (auto it = dependent_masks.find(hash); it != dependent_masks.end()) return it->second;
  uint32_t mask = 0;
  if (const std::unique_ptr<zq6gfx::ShaderCache>& shader_cache = links_.pack) {
    const zq6gfx::ShaderCache::Lookup entry = shader_cache->Find(hash);
    if (entry.found) mask = entry.dependent_mask & 0xFFFF;
  }
  dependent_masks.emplace(hash, mask);
  return mask;
}

// Both per-pack caches are cleared, so a new pack's missing shaders are reported again. The built
// modules in `modules` stay.
void PipelineCache::ForgetPack() {
  dependent_masks.clear();
  std::lock_guard lock(module_mutex);
  reported_missing.clear();
}

// Pipelines go first because stopping the ahead-of-time thread saves, and saving reads
// pipeline_cache. Every handle is nulled after it is destroyed, so a second Destroy finds nothing
// left to destroy.
void PipelineCache::Destroy() {
  const VkDevice device = links_.ctx.device;
  DestroyPipelines();
  {
    std::lock_guard lock(module_mutex);
    for (auto& [hash, module] : modules) vkDestroyShaderModule(device, module, nullptr);
    modules.clear();
  }
  for (VkShaderModule* m : {&builtin_modules[0], &builtin_modules[1], &builtin_modules[2], &debug_flat, &debug_tex0,
                            &debug_tex1}) {
    if (*m) vkDestroyShaderModule(device, *m, nullptr);
    *m = VK_NULL_HANDLE;
  }
  if (pipeline_cache) vkDestroyPipelineCache(device, pipeline_cache, nullptr);
  pipeline_cache = VK_NULL_HANDLE;
}

// Copies the five-word header and every instruction, and after the first OpDecorate of a target
// with BuiltIn Position adds an OpDecorate marking that target Invariant. For instance, after
// (4<<16)|71, 23, 11, 0 it adds (3<<16)|71, 23, 18. It returns empty for a null or too-short
// stream, a malformed instruction, or no Position decoration. The three reserved words are the one
// decoration added.
std::vector<uint32_t> MakePositionInvariant(const uint32_t* words, size_t count) {
  constexpr uint32_t kOpDecorate = 71, kBuiltIn = 11, kPosition = 0, kInvariant = 18;
  if (!words || count < 6) return {};
  std::vector<uint32_t> out(words, words + 5);
  out.reserve(count + 3);
  bool added = false;
  for (size_t i = 5; i < count;) {
    const uint32_t word_count = words[i] >> 16;
    const uint32_t opcode = words[i] & 0xFFFF;
    if (word_count == 0 || word_count > count - i) return {};
    out.insert(out.end(), words + i, words + i + word_count);
    // Only the four-word form, (opcode word, target, BuiltIn, Position), is matched, and `added`
    // limits the change to the first match.
    if (!added && opcode == kOpDecorate && word_count == 4 && words[i + 2] == kBuiltIn && words[i + 3] == kPosition) {
      out.insert(out.end(), {(3u << 16) | kOpDecorate, words[i + 1], kInvariant});
      added = true;
    }
    i += word_count;
  }
  if (!added) return {};
  return out;
}

VkPipeline CreateColourPipeline(VkDevice device, const ColourPipelineDesc& d) {
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = d.vertex;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = d.fragment;
  stages[1].pName = "main";
  VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  input.vertexBindingDescriptionCount = 1;
  input.pVertexBindingDescriptions = &d.binding;
  input.vertexAttributeDescriptionCount = uint32_t(d.attributes.size());
  input.pVertexAttributeDescriptions = d.attributes.data();
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Left zero-initialised, so depth and stencil tests and writes are all off.
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  VkPipelineColorBlendStateCreateInfo blending{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blending.attachmentCount = 1;
  blending.pAttachments = &d.blend;
  // Viewport and scissor must be set by the command buffer before each draw, which is why the
  // viewport state above gives counts but no values.
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachmentFormats = &d.format;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blending;
  info.pDynamicState = &dynamic;
  info.layout = d.layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

}  // namespace zq6render
