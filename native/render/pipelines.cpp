// Pipelines and the pipeline cache on the device: the folder and the two files, Vulkan pipeline creation
// from a description, and the table (pipeline_table.h) that decides when a draw waits and what is built
// ahead of time.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "os/zq6os.h"
#include "os/switches.h"
#include "render/renderer_impl.h"

namespace zq6render {

bool Renderer::Impl::OpenPipelineCache() {
  pipeline_folder =
      ChoosePipelineCacheFolder(config.pipeline_cache_dir.string(), zq6os::SwitchText("ZQ6_PIPELINE_CACHE"),
                                zq6os::SwitchText("ZQ6_PIPELINE_CACHE_DIR"), zq6os::CacheDir());
  std::vector<uint8_t> blob;
  size_t blob_bytes = 0;  // as read, also when the blob is then refused
  PipelineList list;
  if (!pipeline_folder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(pipeline_folder, ignored);
    blob = LoadFile(pipeline_folder + "/pipeline_cache.bin");
    blob_bytes = blob.size();
    std::unordered_map<uint64_t, VertexInputKinds> inputs;
    list = ParsePipelineList(LoadFile(pipeline_folder + "/pipelines.list"),
                             [&](const PipelineDesc& d) { return ListedRecordProblem(d, &inputs); });
    if (list.stopped) {
      std::fprintf(stderr, "RENDER pipelines.list: %zu of %u records used, the rest ignored (%s)\n", list.records_read,
                   list.header_count, list.stopped);
    }
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(ctx.physical_device, &properties);
    if (const char* mismatch = CacheBlobMismatch(blob, properties)) {
      std::fprintf(stderr, "RENDER pipeline_cache.bin: %s; the blob is ignored and the cache starts empty\n",
                   mismatch);
      blob.clear();
    }
  }
  const VkDevice device = ctx.device;
  pipeline_cache = CreatePipelineCacheWithRetry(
      [device](const void* data, size_t size, VkPipelineCache* out) {
        VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
        info.initialDataSize = size;
        info.pInitialData = data;
        return vkCreatePipelineCache(device, &info, nullptr, out);
      },
      blob);

  PipelineSettings settings;
  ApplyPipelineEnvironment(zq6os::SwitchText("ZQ6_PIPELINE_ASYNC"), zq6os::SwitchText("ZQ6_PIPELINE_WAIT_MS"),
                           &settings);
  settings.pool_threads = CompilePoolSize(std::thread::hardware_concurrency());
  settings.list_enabled = !pipeline_folder.empty() && render_debug == 0;
  PipelineTable::Hooks hooks;
  hooks.build = [this](const PipelineDesc& d) { return BuildPipeline(d); };
  hooks.find_modules = [this](PipelineDesc& d) {
    d.vs_module = GetShaderModule(d.vs_hash, zq6gfx::ShaderStage::kVertex, nullptr);
    d.ps_module = d.ps_hash ? GetShaderModule(d.ps_hash, zq6gfx::ShaderStage::kPixel, nullptr) : VK_NULL_HANDLE;
    return d.vs_module && (d.ps_hash == 0 || d.ps_module);
  };
  hooks.save = [this] { SavePipelineFiles(); };
  pipelines = std::make_unique<PipelineTable>(settings, std::move(hooks));
  pipelines->SetListedKeys(std::move(list.keys));

  std::fprintf(stderr, "RENDER pipeline cache: %s (driver blob %zu KB, %zu pipelines listed)\n",
               pipeline_folder.empty() ? "off" : pipeline_folder.c_str(), blob_bytes / 1024,
               size_t(pipelines->counters().listed_at_start.load()));
  return pipeline_cache != VK_NULL_HANDLE;
}

namespace {

// A pipeline file that cannot be saved keeps its old content; the line says why.
void SaveAndSay(const std::string& path, const void* bytes, size_t n) {
  std::string reason;
  if (!SaveFile(path, bytes, n, &reason)) std::fprintf(stderr, "RENDER pipeline cache: not saved: %s\n", reason.c_str());
}

}  // namespace

void Renderer::Impl::SavePipelineFiles() {
  if (pipeline_folder.empty() || !pipeline_cache || !pipelines) return;
  size_t size = 0;
  if (vkGetPipelineCacheData(ctx.device, pipeline_cache, &size, nullptr) == VK_SUCCESS && size != 0) {
    std::vector<uint8_t> data(size);
    if (vkGetPipelineCacheData(ctx.device, pipeline_cache, &size, data.data()) == VK_SUCCESS && size != 0) {
      SaveAndSay(pipeline_folder + "/pipeline_cache.bin", data.data(), size);
    }
  }
  const std::string list = BuildPipelineList(pipelines->ListedKeys());
  SaveAndSay(pipeline_folder + "/pipelines.list", list.data(), list.size());
}

void Renderer::Impl::StartAheadOfTimeBuilder() {
  if (pipelines) pipelines->StartAheadThread();
}

void Renderer::Impl::StopAheadOfTimeBuilder() {
  if (pipelines) pipelines->StopAheadThread();
}

void Renderer::Impl::DestroyPipelines() {
  if (!pipelines) return;
  pipelines->StopAheadThread();
  for (VkPipeline p : pipelines->TakeAllPipelines()) vkDestroyPipeline(ctx.device, p, nullptr);
  pipelines.reset();
}

VkPipeline Renderer::Impl::GetPipeline(PipelineDesc& d) {
  if (!pipelines) return VK_NULL_HANDLE;
  if (!d.vs_module) d.vs_module = GetShaderModule(d.vs_hash, zq6gfx::ShaderStage::kVertex, nullptr);
  if (!d.ps_module && d.ps_hash) d.ps_module = GetShaderModule(d.ps_hash, zq6gfx::ShaderStage::kPixel, nullptr);
  return pipelines->Get(d, frame);
}

VkPipeline Renderer::Impl::BuildPipeline(const PipelineDesc& d) {
  const FixedFunction f = DescribeFixedFunction(d);

  VkSpecializationMapEntry constant0{0, 0, 4};
  VkSpecializationInfo vs_constants{1, &constant0, 4, &d.vs_spec};
  VkSpecializationInfo ps_constants{1, &constant0, 4, &d.ps_spec};
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = d.vs_module;
  stages[0].pName = "main";
  stages[0].pSpecializationInfo = &vs_constants;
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
  rendering.colorAttachmentCount = d.color_format ? 1 : 0;
  rendering.pColorAttachmentFormats = &color_format;
  rendering.depthAttachmentFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;
  rendering.stencilAttachmentFormat = VK_FORMAT_D32_SFLOAT_S8_UINT;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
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
  info.layout = pipeline_layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  stats.pipelines_created.fetch_add(1);
  if (!d.vs_module || vkCreateGraphicsPipelines(ctx.device, pipeline_cache, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
    std::fprintf(stderr, "RENDER pipeline creation failed\n");
    return VK_NULL_HANDLE;
  }
  return pipeline;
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
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  VkPipelineColorBlendStateCreateInfo blending{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blending.attachmentCount = 1;
  blending.pAttachments = &d.blend;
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
