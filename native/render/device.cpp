// Device objects: the bindless descriptor heap, the shared pipeline layout, placeholders and the default
// sampler, the sampler cache (its keys and create infos are texture rules, textures.h), the upload ring and
// layout barriers (the shader modules are the pipeline cache's, pipelines.cpp).
#include <atomic>
#include <cstdint>

#include "render/renderer_impl.h"

namespace zq6render {

namespace {

// Records one full memory barrier (all stages, any write before any read or write) that moves mips
// 0 to mip_levels - 1 and every array layer of the image from one layout to another; the old
// layout must be the one the image is really in, or UNDEFINED to drop its contents.
void RecordBarrier(VkCommandBuffer cmd, VkImage image, uint32_t aspect, VkImageLayout from, VkImageLayout to,
                   uint32_t mip_levels) {
  VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, 0, mip_levels, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

}  // namespace

// ---- the heap and the objects ----

bool Renderer::Impl::InitDeviceObjects() {
  const VkDevice device = ctx.device;
  // One layout per set, each a single binding 0 of kHeapSize descriptors: samplers for
  // kSetSamplers, sampled images for the other three.
  for (uint32_t set = 0; set < 4; ++set) {
    // Update-after-bind lets slots be written while earlier command buffers that use the set are
    // still pending; partially bound lets slots never written stay empty as long as no shader
    // reads them.
    const VkDescriptorBindingFlags binding_flags = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT |
                                                   VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT |
                                                   VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    VkDescriptorSetLayoutBindingFlagsCreateInfo flags{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    flags.bindingCount = 1;
    flags.pBindingFlags = &binding_flags;
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = set == kSetSamplers ? VK_DESCRIPTOR_TYPE_SAMPLER : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    binding.descriptorCount = kHeapSize;
    binding.stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT |
                         VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT | VK_SHADER_STAGE_GEOMETRY_BIT |
                         VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, &flags};
    // A layout with update-after-bind bindings needs this flag, and its sets must come from a pool
    // made with the matching flag (292).
    info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
    info.bindingCount = 1;
    info.pBindings = &binding;
    // Without its layouts nothing else of the heap can be made: treated like a failed pool.
    if (vkCreateDescriptorSetLayout(device, &info, nullptr, &set_layouts[set]) != VK_SUCCESS) {
      set_layouts[set] = VK_NULL_HANDLE;
      return false;
    }
  }

  // Three of the four sets hold sampled images and one holds samplers, so the pool needs three
  // heaps of images and one of samplers, for exactly four sets.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3 * kHeapSize},
                                        {VK_DESCRIPTOR_TYPE_SAMPLER, kHeapSize}};
  VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  pool.maxSets = 4;
  pool.poolSizeCount = 2;
  pool.pPoolSizes = sizes;
  if (vkCreateDescriptorPool(device, &pool, nullptr, &descriptor_pool) != VK_SUCCESS) {
    descriptor_pool = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate.descriptorPool = descriptor_pool;
  allocate.descriptorSetCount = 4;
  allocate.pSetLayouts = set_layouts.data();
  // On failure `sets` is emptied so no half-allocated handle is used; the pool stays for
  // DestroyDeviceObjects.
  if (vkAllocateDescriptorSets(device, &allocate, sets.data()) != VK_SUCCESS) {
    sets = {};
    return false;
  }

  // The one push-constant range every pipeline shares; RecordDraw pushes DrawPushConstants with
  // the same stages and offset 0.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(DrawPushConstants)};
  VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout.setLayoutCount = 4;
  layout.pSetLayouts = set_layouts.data();
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &push;
  if (vkCreatePipelineLayout(device, &layout, nullptr, &pipeline_layout) != VK_SUCCESS) {
    pipeline_layout = VK_NULL_HANDLE;
    return false;
  }

  // The pipeline cache needs the shared layout, so it is made only after the layout exists.
  if (!pipes.Create(config.pipeline_cache_dir.string(), pipeline_layout, diag.render_debug)) return false;

  // Placeholders are filled by a clear, so they need transfer-destination as well as sampled
  // usage.
  constexpr uint32_t kUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // A 1x1 2D image and a 1x1 six-layer cube: whatever a slot points to before a texture is written
  // into it.
  if (!ctx.CreateImage(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 1, 1, kUsage, 0, VK_IMAGE_VIEW_TYPE_2D,
                       VK_IMAGE_ASPECT_COLOR_BIT, &placeholder_2d) ||
      !ctx.CreateImage(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 1, 6, kUsage, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT,
                       VK_IMAGE_VIEW_TYPE_CUBE, VK_IMAGE_ASPECT_COLOR_BIT, &placeholder_cube)) {
    return false;
  }
  VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sampler.magFilter = sampler.minFilter = VK_FILTER_LINEAR;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  sampler.minLod = 0.0f;
  // A maxLod far above any real mip count, so the default sampler never clamps the level a shader
  // picks.
  sampler.maxLod = 1000.0f;
  if (vkCreateSampler(device, &sampler, nullptr, &default_sampler) != VK_SUCCESS) {
    default_sampler = VK_NULL_HANDLE;
    return false;
  }

  // Clear the placeholders to transparent black and leave them readable by shaders.
  const VkCommandBuffer once = BeginOnce();
  // A failed one-time command buffer leaves the placeholders uncleared, in their undefined layout,
  // so initialisation stops here.
  if (!once) return false;
  const VkClearColorValue clear{{0.0f, 0.0f, 0.0f, 0.0f}};
  for (const zq6vk::Image* image : {&placeholder_2d, &placeholder_cube}) {
    RecordBarrier(once, image->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1);
    // Clears every layer: one for the 2D placeholder, all six faces of the cube.
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, image->layers};
    vkCmdClearColorImage(once, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
    RecordBarrier(once, image->image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1);
  }
  if (!SubmitOnce(once)) return false;

  // Slot 0 of the 2D and cube sets and slot 0 of the sampler set (the write below leaves
  // dstArrayElement at 0) are the fallbacks: AllocHeapIndex and GetSamplerIndex return 0 when
  // their set is full.
  WriteImageDescriptor(kSet2d, 0, placeholder_2d.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  WriteImageDescriptor(kSetCube, 0, placeholder_cube.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  VkDescriptorImageInfo image{default_sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = sets[kSetSamplers];
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
  return true;
}

// Tears down in reverse dependency order: users of the heap and the layout (overlay, pipelines,
// samplers, targets, textures) first, then the layout, the pool and the set layouts; every handle
// is checked, so a partly failed InitDeviceObjects is undone too.
void Renderer::Impl::DestroyDeviceObjects() {
  const VkDevice device = ctx.device;
  DestroyOverlay();
  pipes.Destroy();
  for (auto& [key, cached] : samplers) vkDestroySampler(device, cached.sampler, nullptr);
  samplers.clear();
  targets.DestroyTargets();
  tex.DestroyTextures();
  ctx.DestroyImage(&placeholder_2d);
  ctx.DestroyImage(&placeholder_cube);
  if (default_sampler) vkDestroySampler(device, default_sampler, nullptr);
  default_sampler = VK_NULL_HANDLE;
  if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  pipeline_layout = VK_NULL_HANDLE;
  // The pool frees its sets.
  if (descriptor_pool) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
  descriptor_pool = VK_NULL_HANDLE;
  // The pool's destruction already freed the sets, so only the handles are forgotten.
  sets = {};
  for (VkDescriptorSetLayout& layout : set_layouts) {
    if (layout) vkDestroyDescriptorSetLayout(device, layout, nullptr);
    layout = VK_NULL_HANDLE;
  }
}

// Hands out the next free slot of a set in order; a bad set or a full set gets 0, the placeholder
// slot, rather than a failure.
uint32_t Renderer::Impl::AllocHeapIndex(uint32_t set) {
  if (set >= 4 || heap_next[set] >= kHeapSize) return 0;
  return heap_next[set]++;
}

void Renderer::Impl::WriteImageDescriptor(uint32_t set, uint32_t slot, VkImageView view, VkImageLayout layout) {
  VkDescriptorImageInfo image{VK_NULL_HANDLE, view, layout};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = sets[set];
  write.dstBinding = 0;
  write.dstArrayElement = slot;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(ctx.device, 1, &write, 0, nullptr);
}

// Samplers are cached by the key made from the fetch constant, the anisotropy option, the fixed
// LOD, the resolved-image flag and the bias; equal keys share one sampler and one slot.
uint32_t Renderer::Impl::GetSamplerIndex(const xenos::TextureFetch& fetch, float fixed_lod, bool resolved_image,
                                         float bias) {
  const uint32_t anisotropy = options.anisotropy;
  const uint32_t key = textures::SamplerKey(fetch, anisotropy, fixed_lod, resolved_image, bias);
  if (auto it = samplers.find(key); it != samplers.end()) return it->second.slot;
  // A full sampler set gives slot 0, the default sampler.
  if (heap_next[kSetSamplers] >= kHeapSize) return 0;
  const VkSamplerCreateInfo info = textures::SamplerInfo(fetch, anisotropy, fixed_lod, resolved_image, bias, textures::LodBias(), ctx.properties.limits);
  VkSampler sampler = VK_NULL_HANDLE;
  // A refused sampler is not cached, so the same key tries again at its next use; meanwhile the
  // draw gets the default sampler.
  if (vkCreateSampler(ctx.device, &info, nullptr, &sampler) != VK_SUCCESS) return 0;
  const uint32_t slot = heap_next[kSetSamplers]++;
  VkDescriptorImageInfo image{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = sets[kSetSamplers];
  write.dstArrayElement = slot;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(ctx.device, 1, &write, 0, nullptr);
  samplers.emplace(key, CachedSampler{sampler, slot});
  return slot;
}

// Bump allocation in the open frame slot's mapped ring buffer; nothing is freed individually, only
// by resetting ring_used for the slot. Null, with the overflow counter raised, when no slot is
// open, the ring is unmapped, the alignment is not a power of two or the space would pass the
// ring's end.
void* Renderer::Impl::RingAlloc(uint32_t length, uint32_t alignment, uint32_t* offset) {
  if (!open_slot || !open_slot->ring.mapped) {
    stats.ring_overflows.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  FrameSlot& slot = *open_slot;
  // An alignment of 0 is taken as 1.
  const uint64_t align = alignment ? alignment : 1;
  // Computed in 64 bits: a length or alignment near 2^32 must not wrap into the ring.
  const uint64_t start = (uint64_t(slot.ring_used) + align - 1) & ~(align - 1);
  if ((align & (align - 1)) != 0 || start + length > slot.ring.size) {
    stats.ring_overflows.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  slot.ring_used = uint32_t(start + length);
  if (offset) *offset = uint32_t(start);
  return static_cast<uint8_t*>(slot.ring.mapped) + start;
}

void Renderer::Impl::ImageBarrier(VkImage image, uint32_t aspect, VkImageLayout from, VkImageLayout to,
                                  uint32_t mip_levels) {
  RecordBarrier(cmd, image, aspect, from, to, mip_levels);
}

void Renderer::Impl::Transition(TargetImage* target, VkImageLayout layout) { RecordTransition(cmd, target, layout); }

// Keeps each target's tracked layout in step with the command buffer: no barrier when it is
// already there, else one over its aspect and all its mips, after which the recorded layout is
// taken as current.
void RecordTransition(VkCommandBuffer cmd, TargetImage* target, VkImageLayout layout) {
  if (target->layout == uint32_t(layout)) return;
  RecordBarrier(cmd, target->image.image, target->aspect, VkImageLayout(target->layout), layout,
                target->image.mip_levels);
  target->layout = layout;
}

// The targets are made before the diagnostics: the host binds the profile switch and marks to `diag`, which
// nothing reads while the cache is constructed.
TargetHost Renderer::Impl::TargetHostOf() {
  TargetHost host{ctx, cmd, internal_width, internal_height, frame, kFrameSlots, diag.profile};
  // Target slots come from the 2D set, the same heap textures use.
  host.new_slot = [this] { return AllocHeapIndex(kSet2d); };
  host.write_slot = [this](uint32_t slot, VkImageView view) {
    // A null view makes the slot show the placeholder instead; before the placeholder or the 2D
    // set exists nothing can be written, so the call does nothing.
    if (!view) {
      if (!placeholder_2d.view || !sets[kSet2d]) return;
      view = placeholder_2d.view;
    }
    WriteImageDescriptor(kSet2d, slot, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  };
  host.mark = [this](const char* label) { diag.ProfMark("%s", label); };
  host.scratch = [this](uint64_t length) {
    TargetHost::Scratch space;
    uint32_t offset = 0;
    // Asked only when it fits: a scratch refused is no overflow of the ring.
    if (!open_slot || !open_slot->ring.mapped || length + 16 > open_slot->ring.size - open_slot->ring_used ||
        !RingAlloc(uint32_t(length), 16, &offset)) {
      return space;
    }
    space.buffer = open_slot->ring.buffer;
    space.offset = offset;
    // The device address lets shaders reach the scratch space directly, at the ring's address plus
    // the offset.
    space.address = open_slot->ring.device_address + offset;
    return space;
  };
  return host;
}

TextureHost Renderer::Impl::TextureHostOf() {
  TextureHost host{ctx, cmd, internal_width, frame, config.memory, targets, texture_counters, stats};
  host.ring = [this](uint32_t length, uint32_t alignment) {
    RingSpace space;
    space.data = static_cast<uint8_t*>(RingAlloc(length, alignment, &space.offset));
    // The buffer is filled only with the data, so an empty RingSpace (null data, no buffer) means
    // no room.
    if (space.data) space.buffer = open_slot->ring.buffer;
    return space;
  };
  host.ring_bytes = kRingBytes;
  // Cube textures take slots in the cube set, all others in the 2D set.
  host.new_slot = [this](bool cube) { return AllocHeapIndex(cube ? kSetCube : kSet2d); };
  host.write_slot = [this](bool cube, uint32_t slot, VkImageView view) {
    WriteImageDescriptor(cube ? kSetCube : kSet2d, slot, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  };
  host.sampler = [this](const xenos::TextureFetch& fetch, float fixed_lod, bool resolved_image, float bias) {
    return GetSamplerIndex(fetch, fixed_lod, resolved_image, bias);
  };
  return host;
}

}  // namespace zq6render
