// The renderer's side of the overlay: overlay textures and frames handed over by the UI thread and drawn
// over the game at every present; the render options applied at frame start; screenshot requests; and the
// shader-pack reload.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "render/renderer_impl.h"

// The overlay's two programs, compiled at build time.
#include "render_shaders/overlay.frag.h"
#include "render_shaders/overlay.vert.h"

namespace zq6render {

// ---- Pure rules ----

RenderOptions ClampOptions(const RenderOptions& options) {
  // Copies every field and clamps only two of them. The height goes to 360..4320 and present_mode
  // to at most 2, while msaa and anisotropy pass through unchanged. For example, height 100
  // becomes 360, height 8000 becomes 4320, and present_mode 7 becomes 2.
  RenderOptions out = options;
  out.height = std::clamp(options.height, 360u, 4320u);
  out.present_mode = std::min(options.present_mode, 2u);
  return out;
}

// Scales the clip from display units to swapchain pixels. Floor on the top left and ceil on the
// bottom right keep every partly covered pixel. For example, clip {10.2, 5, 100.5, 50} at sx = sy
// = 2 gives left 20, top 10, right 201 and bottom 100, so the rect is {20, 10, 181, 90}.
std::optional<PixelRect> OverlayScissor(const float clip[4], float sx, float sy, uint32_t width, uint32_t height) {
  const float left = std::floor(clip[0] * sx), top = std::floor(clip[1] * sy);
  const float right = std::ceil(clip[2] * sx), bottom = std::ceil(clip[3] * sy);
  // A clip that is not a number covers nothing.
  if (std::isnan(left) || std::isnan(top) || std::isnan(right) || std::isnan(bottom)) return std::nullopt;
  // Clamping happens in double before any integer conversion. Infinite or huge edges therefore end
  // at 0 or at the extent, and the int32/uint32 casts below only ever see values inside 0..width
  // and 0..height.
  const double x0 = std::max(0.0, double(left)), y0 = std::max(0.0, double(top));
  const double x1 = std::min(double(width), double(right)), y1 = std::min(double(height), double(bottom));
  // Written as a negation so that empty, inverted or fully off-screen clips all give nothing. A
  // clip lying wholly left of the screen ends with x1 = 0 <= x0.
  if (!(x1 > x0 && y1 > y0)) return std::nullopt;
  return PixelRect{int32_t(x0), int32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

bool OverlayDrawInBounds(const OverlayFrame& frame, const OverlayDraw& draw) {
  // The sum is taken in 64 bits so it cannot wrap. In 32 bits, first_index 0xFFFFFFF0 plus 0x20
  // indices would wrap to 0x10 and pass.
  if (draw.index_count == 0 || uint64_t(draw.first_index) + draw.index_count > frame.indices.size()) return false;
  const int64_t vertices = int64_t(frame.vertices.size());
  const uint16_t* first = frame.indices.data() + draw.first_index;
  // Only the smallest and largest index need checking, because every other index lies between
  // them. With indices {3, 7}, 10 vertices and vertex_offset -3, the reach is 0..4, which passes.
  // With offset -4 the reach starts at -1, and the draw is refused.
  const auto [low, high] = std::minmax_element(first, first + draw.index_count);
  return int64_t(*low) + draw.vertex_offset >= 0 && int64_t(*high) + draw.vertex_offset < vertices;
}

void ScreenshotQueue::Request(Callback callback, uint64_t current_frame) {
  {
    std::lock_guard lock(mutex_);
    // The callback is queued before the frame numbers and the flag are stored. Due can therefore
    // never see pending set while the deque is still empty of this request.
    callbacks_.push_back(std::move(callback));
  }
  request_frame_.store(current_frame);
  // The draw path logs texture bindings for the frame after the request.
  shot_log_frame_.store(current_frame + 1);
  pending_.store(true);
}

bool ScreenshotQueue::Due(uint64_t frame) {
  // A request made at frame 10 becomes due at frame 12 and every later frame while it waits. The
  // unlocked check keeps the mutex out of presents when nothing is pending.
  if (!pending_.load() || frame < request_frame_.load() + 2) return false;
  std::lock_guard lock(mutex_);
  // Due does not pop the request; Deliver does. Pending is cleared only when at most the request
  // about to be served remains, so with more queued the next present serves the next one.
  if (callbacks_.size() <= 1) pending_.store(false);
  return !callbacks_.empty();
}

void ScreenshotQueue::Deliver(uint32_t width, uint32_t height, std::vector<uint8_t> rgb) {
  Callback callback;
  {
    std::lock_guard lock(mutex_);
    if (callbacks_.empty()) return;
    // The callback is taken out under the lock and called outside it. A callback that calls
    // Request again therefore does not block on this non-recursive mutex.
    callback = std::move(callbacks_.front());
    callbacks_.pop_front();
  }
  // The request is consumed even when nothing is called, whether because the pixels are empty or
  // the callback is empty.
  if (callback && !rgb.empty()) callback(width, height, std::move(rgb));
}

// ---- Public entry points (any thread) ----

uint32_t Renderer::OverlayCreateTexture(uint32_t width, uint32_t height, bool linear, const uint8_t* pixels) {
  OverlayTexture texture;
  texture.width = width;
  texture.height = height;
  texture.linear = linear;
  // Without pixels or a size the texture is never made, and draws with it use the white texture.
  if (pixels && width != 0 && height != 0) texture.pixels.assign(pixels, pixels + size_t(width) * height * 4);
  OverlayState& o = impl_->overlay;
  std::lock_guard lock(o.mutex);
  // Ids start at 1 and only grow, so 0 stays the white texture and a destroyed id is never handed
  // out again.
  const uint32_t id = o.next_id++;
  o.textures.emplace(id, std::move(texture));
  return id;
}

void Renderer::OverlayDestroyTexture(uint32_t id) {
  // Id 0 is ignored, so the white texture cannot be destroyed. Other ids are destroyed later by
  // DrawOverlay, after the device has finished with them.
  if (id == 0) return;
  OverlayState& o = impl_->overlay;
  std::lock_guard lock(o.mutex);
  o.destroy.push_back(id);
}

void Renderer::OverlaySubmit(std::shared_ptr<const OverlayFrame> frame) {
  OverlayState& o = impl_->overlay;
  std::shared_ptr<const OverlayFrame> previous;
  {
    std::lock_guard lock(o.mutex);
    // Only the latest frame is kept. DrawOverlay draws whatever is pending at each present, so one
    // frame is drawn again and again until the next submit replaces it.
    previous = std::exchange(o.pending, std::move(frame));
  }
  // The previous frame is released here, outside the mutex.
}

void Renderer::RequestScreenshot(ScreenshotQueue::Callback callback) {
  // The frame counter is read now; ScreenshotQueue::Due counts two frames from it.
  impl_->screenshots.Request(std::move(callback), impl_->frame.load());
}

void Renderer::ReloadShaderCache(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(impl_->reload.mutex);
    // With several requests before a frame start, only the last folder is used.
    impl_->reload.folder = folder.string();
  }
  // The flag is set after the folder is written, so the renderer never sees the flag without its
  // folder.
  impl_->reload.requested.store(true);
}

// Clamping happens here, so the renderer's thread only ever loads clamped values.
void Renderer::SetOptions(const RenderOptions& options) { impl_->options.Store(ClampOptions(options)); }

RenderOptions Renderer::GetOptions() const { return impl_->options.Load(); }

// ---- Frame start (renderer's thread) ----

void Renderer::Impl::ApplyShaderReload() {
  // exchange handles each request once. A request arriving after this point sets the flag again
  // and reloads at the next frame start.
  if (!reload.requested.exchange(false)) return;
  std::string folder;
  {
    std::lock_guard lock(reload.mutex);
    folder = reload.folder;
  }
  std::string error;
  // The new pack is opened before anything is stopped. On failure the old pack and the running
  // builder stay as they were.
  std::unique_ptr<zq6gfx::ShaderCache> pack = zq6gfx::ShaderCache::Open(folder, &error);
  if (!pack) {
    std::fprintf(stderr, "RENDER shader cache reload: %s\n", error.c_str());
    return;
  }
  // The ahead-of-time builder reads the pack through GetShaderModule: it stops before the old pack goes.
  pipes.StopAheadOfTimeBuilder();
  shader_cache = std::move(pack);
  // Runs after the pack is replaced, so that masks and reported misses are rebuilt from the new
  // pack.
  pipes.ForgetPack();
  std::fprintf(stderr, "RENDER shader cache reloaded: %zu shaders\n", size_t(shader_cache->entry_count()));
  pipes.StartAheadOfTimeBuilder();
}

void Renderer::Impl::ApplyOptions() {
  // Before Vulkan starts nothing is applied. The options wait in their slots and take effect at
  // the first frame start after that.
  if (!vulkan_started) return;
  const bool msaa = options.msaa.load();
  const bool msaa_changed = msaa != MsaaFlag().load();
  if (msaa_changed) MsaaFlag().store(msaa);
  ctx.requested_present_mode.store(int32_t(options.present_mode.load()));
  const uint32_t height = options.height.load();
  const bool height_changed = height != internal_height;
  // The targets are made again on demand, at the new size and sample count.
  if (msaa_changed || height_changed) targets.DestroyTargets();
  if (msaa_changed) std::fprintf(stderr, "RENDER option: multisampling %s\n", msaa ? "on" : "off");
  if (height_changed) {
    internal_height = height;
    // This is 16:9 rounded to the nearest pixel, since adding 4 (under half of 9) rounds the
    // quotient. Height 720 gives 11524 / 9 = 1280, 1080 gives 1920, and 361 gives 642.
    internal_width = (16 * height + 4) / 9;
    std::fprintf(stderr, "RENDER option: internal resolution %ux%u (scale %.3f)\n", internal_width, internal_height,
                 double(internal_height) / 720.0);
  }
}

// ---- The overlay draw (renderer's thread, at present) ----

bool Renderer::Impl::InitOverlay(VkFormat format) {
  // Each object is made only while its handle is null. After a swapchain format change only the
  // destroyed pipeline is rebuilt, and the rest is reused.
  OverlayState& o = overlay;
  const VkDevice device = ctx.device;
  if (!o.set_layout) {
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                         nullptr};
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = 1;
    info.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(device, &info, nullptr, &o.set_layout) != VK_SUCCESS) return false;
  }
  if (!o.pool) {
    // The pool holds 512 sets, one per uploaded texture. The free bit lets DrawOverlay return the
    // set of a destroyed texture.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 512};
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    info.maxSets = 512;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    if (vkCreateDescriptorPool(device, &info, nullptr, &o.pool) != VK_SUCCESS) return false;
  }
  if (!o.layout) {
    // Eight bytes hold the two scale floats pushed at each overlay draw.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 1;
    info.pSetLayouts = &o.set_layout;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(device, &info, nullptr, &o.layout) != VK_SUCCESS) return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (o.samplers[i]) continue;
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Index 0 is nearest and index 1 is linear, matching samplers[t.linear ? 1 : 0] in the upload.
    info.magFilter = info.minFilter = i ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // With maxLod 0 only the base level is ever sampled; the textures are made with one level.
    info.maxLod = 0.0f;
    if (vkCreateSampler(device, &info, nullptr, &o.samplers[i]) != VK_SUCCESS) return false;
  }
  const auto module = [device](const uint32_t* words, size_t bytes, VkShaderModule* out) {
    // Already made modules are kept. sizeof on the arrays gives the byte count that codeSize
    // needs.
    if (*out) return true;
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = bytes;
    info.pCode = words;
    return vkCreateShaderModule(device, &info, nullptr, out) == VK_SUCCESS;
  };
  if (!module(kOverlayVert, sizeof kOverlayVert, &o.vertex) || !module(kOverlayFrag, sizeof kOverlayFrag, &o.fragment)) {
    return false;
  }

  // Location 0 is the position, 1 the texture coordinate, and 2 the four colour bytes read as
  // normalised 0..1 values.
  const VkVertexInputAttributeDescription attributes[] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(OverlayVertex, x)},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(OverlayVertex, u)},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(OverlayVertex, color)}};
  ColourPipelineDesc desc;
  desc.vertex = o.vertex;
  desc.fragment = o.fragment;
  desc.binding = {0, sizeof(OverlayVertex), VK_VERTEX_INPUT_RATE_VERTEX};
  desc.attributes = attributes;
  // Colour over the picture by the source alpha; the picture's alpha stays.
  desc.blend.blendEnable = VK_TRUE;
  desc.blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  desc.blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  desc.blend.colorBlendOp = VK_BLEND_OP_ADD;
  desc.blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
  desc.blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  desc.blend.alphaBlendOp = VK_BLEND_OP_ADD;
  desc.blend.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  desc.format = format;
  desc.layout = o.layout;
  o.pipeline = CreateColourPipeline(device, desc);
  if (!o.pipeline) return false;
  // The format is recorded so that DrawOverlay notices when a rebuilt swapchain uses another one.
  o.format = format;

  // Texture 0: one opaque white texel, drawn wherever a texture is missing.
  if (!o.textures.contains(0)) {
    // The white texel goes through the normal upload path at the next DrawOverlay, like any other
    // texture.
    OverlayTexture white;
    white.width = white.height = 1;
    white.pixels = {255, 255, 255, 255};
    o.textures.emplace(0, std::move(white));
  }
  return true;
}

namespace {

// Pixels that can never be uploaded (larger than the device's images or the upload ring) are dropped:
// draws with the texture use the white one.
bool Uploadable(const OverlayTexture& t, const VkPhysicalDeviceLimits& limits) {
  // The byte size is computed in 64 bits, so large dimensions cannot overflow before the
  // comparison.
  return t.width <= limits.maxImageDimension2D && t.height <= limits.maxImageDimension2D &&
         uint64_t(t.width) * t.height * 4 <= kRingBytes / 2;
}

}  // namespace

// Refusals of the ring, the image or the descriptor set keep the pixels for the next present.
static bool UploadOverlayTexture(Renderer::Impl& r, OverlayTexture& t) {
  if (!Uploadable(t, r.ctx.properties.limits)) {
    // Pixels that can never fit are dropped, so the texture is not retried at every present.
    t.pixels = {};
    return false;
  }
  uint32_t offset = 0;
  // The staging bytes live in the open slot's ring; offset becomes the copy's bufferOffset.
  void* staging = r.RingAlloc(uint32_t(t.pixels.size()), 16, &offset);
  if (!staging) return false;
  if (!r.ctx.CreateImage(VK_FORMAT_R8G8B8A8_UNORM, t.width, t.height, 1, 1,
                         VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 0, VK_IMAGE_VIEW_TYPE_2D,
                         VK_IMAGE_ASPECT_COLOR_BIT, &t.image)) {
    return false;
  }
  // The set is taken before the image is recorded into the frame, so that a refusal can still destroy it.
  VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate.descriptorPool = r.overlay.pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &r.overlay.set_layout;
  if (vkAllocateDescriptorSets(r.ctx.device, &allocate, &t.descriptor_set) != VK_SUCCESS) {
    // The handle is reset so that draws treat the texture as not uploaded and fall back to white.
    t.descriptor_set = VK_NULL_HANDLE;
    r.ctx.DestroyImage(&t.image);
    return false;
  }
  std::memcpy(staging, t.pixels.data(), t.pixels.size());
  // UNDEFINED is a valid old layout here because the copy overwrites the whole image.
  r.ImageBarrier(t.image.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1);
  VkBufferImageCopy region{};
  region.bufferOffset = offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {t.width, t.height, 1};
  vkCmdCopyBufferToImage(r.cmd, r.open_slot->ring.buffer, t.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &region);
  r.ImageBarrier(t.image.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 1);
  VkDescriptorImageInfo image{r.overlay.samplers[t.linear ? 1 : 0], t.image.view,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = t.descriptor_set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(r.ctx.device, 1, &write, 0, nullptr);
  // Emptying the pixels marks the texture as uploaded; DrawOverlay uploads only textures with
  // pixels left.
  t.pixels = {};
  return true;
}

VkImageLayout Renderer::Impl::DrawOverlay(const zq6vk::Context::Frame& frame) {
  // The return value is the layout the swapchain image ends in. Every early exit leaves it in
  // TRANSFER_DST_OPTIMAL, the layout it must arrive in.
  constexpr VkImageLayout kUntouched = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  OverlayState& o = overlay;
  // The lock is held for the whole draw, so UI-thread calls wait until it ends.
  std::lock_guard lock(o.mutex);
  if (!open_slot) return kUntouched;

  // 1. The pipeline, made for the swapchain's format (again when a rebuilt swapchain changed it).
  if (o.pipeline && o.format != ctx.swapchain_format) {
    // If waiting fails on a hung device, the old pipeline is kept and nothing is drawn. A failed
    // wait without a hang still goes on.
    if (!ctx.WaitIdle() && ctx.hung) return kUntouched;  // a hung device may still use it
    vkDestroyPipeline(ctx.device, o.pipeline, nullptr);
    o.pipeline = VK_NULL_HANDLE;
  }
  if (!o.pipeline) {
    // Once set-up has failed, the overlay is never drawn again.
    if (o.failed) return kUntouched;
    if (!InitOverlay(ctx.swapchain_format)) {
      std::fprintf(stderr, "RENDER overlay: cannot create the menu pipeline\n");
      o.failed = true;
      return kUntouched;
    }
  }

  // 2. Textures the UI destroyed: frames in flight may still sample them.
  if (!o.destroy.empty() && (ctx.WaitIdle() || !ctx.hung)) {
    for (uint32_t id : o.destroy) {
      const auto it = o.textures.find(id);
      if (it == o.textures.end()) continue;
      // The set goes back to the pool, which was made with the free bit.
      if (it->second.descriptor_set) vkFreeDescriptorSets(ctx.device, o.pool, 1, &it->second.descriptor_set);
      ctx.DestroyImage(&it->second.image);
      o.textures.erase(it);
    }
    o.destroy.clear();
  }

  // 3. Uploads.
  for (auto& [id, texture] : o.textures) {
    // Textures whose upload was refused keep their pixels and are tried again here at each
    // present.
    if (!texture.pixels.empty()) UploadOverlayTexture(*this, texture);
  }

  // 4. The frame.
  const std::shared_ptr<const OverlayFrame> f = o.pending;
  // The !(x > 0) form also rejects a NaN display size.
  if (!f || f->draws.empty() || f->vertices.empty() || f->indices.empty() || !(f->width > 0.0f) ||
      !(f->height > 0.0f)) {
    return kUntouched;
  }

  // 5. Its vertices and indices.
  const uint64_t vertex_bytes = f->vertices.size() * sizeof(OverlayVertex);
  const uint64_t index_bytes = f->indices.size() * sizeof(uint16_t);
  // The frame is refused outright when its vertices and indices together exceed the whole ring.
  if (vertex_bytes + index_bytes > kRingBytes) return kUntouched;
  uint32_t vertex_offset = 0, index_offset = 0;
  // Vertices are aligned to 16 bytes and indices to 4 within the ring.
  void* vertices = RingAlloc(uint32_t(vertex_bytes), 16, &vertex_offset);
  if (!vertices) return kUntouched;
  std::memcpy(vertices, f->vertices.data(), vertex_bytes);
  void* indices = RingAlloc(uint32_t(index_bytes), 4, &index_offset);
  if (!indices) return kUntouched;
  std::memcpy(indices, f->indices.data(), index_bytes);

  // 6. Rendering over the picture.
  const uint32_t width = ctx.swapchain_width, height = ctx.swapchain_height;
  // Expects the game's picture in TRANSFER_DST_OPTIMAL and moves it to an attachment layout.
  ImageBarrier(frame.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 1);
  VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  attachment.imageView = frame.view;
  attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // LOAD keeps the game's picture under the overlay.
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, {width, height}};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &attachment;
  vkCmdBeginRendering(cmd, &rendering);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.pipeline);
  const VkViewport viewport{0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  // Maps display units onto a span of 2. For example, width 1280 makes x = 640 come out as 1.0.
  const float scale[2] = {2.0f / f->width, 2.0f / f->height};
  vkCmdPushConstants(cmd, o.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof scale, scale);
  const VkDeviceSize vertex_start = vertex_offset;
  vkCmdBindVertexBuffers(cmd, 0, 1, &open_slot->ring.buffer, &vertex_start);
  vkCmdBindIndexBuffer(cmd, open_slot->ring.buffer, index_offset, VK_INDEX_TYPE_UINT16);

  // 7. The draws.
  const float sx = float(width) / f->width, sy = float(height) / f->height;
  const auto white = o.textures.find(0);
  VkDescriptorSet bound = VK_NULL_HANDLE;
  for (const OverlayDraw& d : f->draws) {
    if (!OverlayDrawInBounds(*f, d)) continue;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (const auto it = o.textures.find(d.texture); it != o.textures.end()) set = it->second.descriptor_set;
    // A missing id or a texture not yet uploaded falls back to white. If white has no set yet
    // either, the draw is skipped.
    if (!set && white != o.textures.end()) set = white->second.descriptor_set;
    if (!set) continue;
    const std::optional<PixelRect> rect = OverlayScissor(d.clip, sx, sy, width, height);
    if (!rect) continue;
    const VkRect2D scissor{{rect->x, rect->y}, {rect->width, rect->height}};
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // A set is rebound only when it changes from the previous draw's.
    if (set != bound) {
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 0, 1, &set, 0, nullptr);
      bound = set;
    }
    // The validated vertex_offset goes in as the base vertex added to every index.
    vkCmdDrawIndexed(cmd, d.index_count, 1, d.first_index, d.vertex_offset, 0);
  }

  // 8.
  vkCmdEndRendering(cmd);
  // Rendering ended with the image in this layout, so the caller must move it on for presentation.
  return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

void Renderer::Impl::ServeScreenshot(TargetImage* front) {
  std::vector<uint8_t> rgb;
  // capture points DumpImage's output into the local vector. It is reset before the vector is
  // moved away, so diag never holds a pointer to it afterwards.
  diag.capture = &rgb;
  diag.DumpImage(front, "screenshot");
  diag.capture = nullptr;
  diag.ReleaseReadback();
  // The smaller of the target's size and its image's size is used. Empty pixels make Deliver drop
  // the request without a call.
  screenshots.Deliver(std::min(front->width, front->image.width), std::min(front->height, front->image.height),
                      std::move(rgb));
}

void Renderer::Impl::DestroyOverlay() {
  const VkDevice device = ctx.device;
  OverlayState& o = overlay;
  {
    std::lock_guard lock(o.mutex);
    // Sets are not freed one by one; destroying the pool below frees them.
    for (auto& [id, texture] : o.textures) ctx.DestroyImage(&texture.image);
    o.textures.clear();
    o.destroy.clear();
  }
  if (o.pipeline) vkDestroyPipeline(device, o.pipeline, nullptr);
  if (o.layout) vkDestroyPipelineLayout(device, o.layout, nullptr);
  // The pool frees its sets.
  if (o.pool) vkDestroyDescriptorPool(device, o.pool, nullptr);
  if (o.set_layout) vkDestroyDescriptorSetLayout(device, o.set_layout, nullptr);
  // The handles are reset so that a later InitOverlay makes every object again.
  for (VkSampler& sampler : o.samplers) {
    if (sampler) vkDestroySampler(device, sampler, nullptr);
    sampler = VK_NULL_HANDLE;
  }
  if (o.vertex) vkDestroyShaderModule(device, o.vertex, nullptr);
  if (o.fragment) vkDestroyShaderModule(device, o.fragment, nullptr);
  o.pipeline = VK_NULL_HANDLE;
  o.layout = VK_NULL_HANDLE;
  o.pool = VK_NULL_HANDLE;
  o.set_layout = VK_NULL_HANDLE;
  o.vertex = o.fragment = VK_NULL_HANDLE;
}

}  // namespace zq6render
