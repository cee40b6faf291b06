// Image dumps: reading a render target, resolved image or the presented window back to the host and
// writing it as a PPM file (or handing the pixels to a caller, for screenshots).
//
// Every read-back stalls: it submits its own command buffer and waits for its fence. Dumps therefore run
// between frames (after a dumped frame's fence), where every layout the images record is the one the
// device has.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "os/written_file.h"
#include "os/zq6os.h"
#include "render/render_diagnostics.h"
#include "render/renderer_impl.h"

namespace zq6render {

namespace {

using ull = unsigned long long;

// Makes `buffer` a host-visible read-back buffer of at least `bytes`; false (and no buffer) when it cannot
// be had. Replacing one waits for the device first: an earlier copy may still target it.
bool EnsureReadback(zq6vk::Context& ctx, zq6vk::Buffer* buffer, uint64_t bytes) {
  if (buffer->buffer && buffer->mapped && buffer->size >= bytes) return true;
  if (!ctx.WaitIdle() && ctx.hung) return false;  // a hung device may still copy into it
  ctx.DestroyBuffer(buffer);
  if (bytes == 0 || !ctx.CreateBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, buffer) || !buffer->mapped) {
    ctx.DestroyBuffer(buffer);
    return false;
  }
  return true;
}

// The transfer's writes to `buffer` become visible to the host once its submission's fence is signalled.
void HostReadBarrier(VkCommandBuffer cmd, VkBuffer buffer) {
  VkBufferMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = buffer;
  barrier.size = VK_WHOLE_SIZE;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.bufferMemoryBarrierCount = 1;
  dependency.pBufferMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &dependency);
}

// The picture under its name whole or not at all; a file that cannot be made is skipped without a word, a
// write that fails (a full disk) is told once per cause.
bool WritePpm(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
  static zq6os::FileWriter writer("RENDER dump", {zq6os::Durability::kCached});
  char head[48];
  std::snprintf(head, sizeof head, "P6\n%u %u\n255\n", width, height);
  std::string text = head;
  text.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
  return writer.Replace(path, text);
}

// The image barrier of a dump's copy: mip 0, every layer.
void DumpBarrier(VkCommandBuffer cmd, VkImage image, uint32_t aspect, VkImageLayout from, VkImageLayout to) {
  LevelBarrier(cmd, image, 0, 1, VK_REMAINING_ARRAY_LAYERS, from, to, aspect);
}

}  // namespace

bool RenderDiagnostics::DumpDue() const {
  return stats::DumpDue(!dump_prefix.empty(), dump_every, dump_max, dumps_done, dump_from, links_.frame);
}

void RenderDiagnostics::DumpImage(TargetImage* t, const char* name) {
  if (capture) capture->clear();
  if (!links_.vulkan_started || links_.vulkan_failed || !t || !t->image.image) return;
  zq6vk::Context& ctx = links_.ctx;
  const uint32_t width = std::min(t->width, t->image.width);
  const uint32_t height = std::min(t->height, t->image.height);
  // Only single-sampled images that hold something can be copied to a buffer.
  if (width == 0 || height == 0 || t->image.samples != VK_SAMPLE_COUNT_1_BIT ||
      t->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
    return;
  }
  const uint32_t bpp = t->is_depth ? 4 : stats::ReadbackBytesPerPixel(t->image.format);
  const uint64_t bytes = uint64_t(width) * height * bpp;
  // Without its staging buffer the dump is skipped (a screenshot then gets no bytes).
  if (!EnsureReadback(ctx, &dump_staging, bytes)) return;

  const VkCommandBuffer once = links_.begin_once();
  if (!once) return;

  const VkImageLayout layout = VkImageLayout(t->layout);
  DumpBarrier(once, t->image.image, t->aspect, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy region{};
  region.imageSubresource = {uint32_t(t->is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 0, 1};
  region.imageExtent = {width, height, 1};
  vkCmdCopyImageToBuffer(once, t->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dump_staging.buffer, 1, &region);
  HostReadBarrier(once, dump_staging.buffer);
  DumpBarrier(once, t->image.image, t->aspect, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout);

  // A copy that failed or never ended leaves no pixels, and the device can draw no later frame either.
  if (!links_.submit_once(once)) return;

  char file[64];
  std::snprintf(file, sizeof file, "_%06llu_", ull(links_.frame.load()));
  const std::string path = dump_prefix + file + name + ".ppm";

  const auto* pixels = static_cast<const uint8_t*>(dump_staging.mapped);
  std::vector<uint8_t> rgb;
  if (t->is_depth) {
    std::vector<float> depth(size_t(width) * height);
    std::memcpy(depth.data(), pixels, depth.size() * sizeof(float));
    stats::DepthSummary d = stats::SummarizeDepth(depth.data(), width, height);
    std::fprintf(stderr, "RENDER depth samples %s (row %u, x = 1/16 .. 15/16): %.4f %.4f %.4f %.4f | %.4f %.4f %.4f %.4f\n",
                 name, d.row, double(d.samples[0]), double(d.samples[1]), double(d.samples[2]), double(d.samples[3]),
                 double(d.samples[4]), double(d.samples[5]), double(d.samples[6]), double(d.samples[7]));
    std::fprintf(stderr, "RENDER depth image %s: min %g max %g, > 0.99: left half %.1f%% right half %.1f%%\n", name,
                 double(d.min), double(d.max), d.left_far_percent, d.right_far_percent);
    rgb = std::move(d.rgb);
  } else {
    rgb = stats::ColourToRgb(t->image.format, pixels, width, height, dump_alpha_only);
  }

  if (capture) {
    *capture = std::move(rgb);
    return;
  }
  if (!WritePpm(path, width, height, rgb)) return;
  std::fprintf(stderr, "RENDER dumped %s of frame %llu to %s\n", name, ull(links_.frame.load()), path.c_str());
}

void RenderDiagnostics::DumpFrame(TargetImage* front, const ColourTargets& colour_targets,
                                  const ResolvedImages& resolved, const ResolvedImages& resolved_depth) {
  if (front) DumpImage(front, "front");
  if (dump_final) WriteFinalDump();
  if (dump_targets) {
    // In key order, so that the running numbers of the targets are the same from run to run.
    const auto sorted = [](const auto& table) {
      std::vector<std::pair<std::remove_const_t<decltype(table.begin()->first)>, TargetImage*>> out;
      for (auto& [key, t] : table) out.emplace_back(key, t.get());
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      return out;
    };
    char name[64];
    int number = 0;
    for (auto [key, t] : sorted(colour_targets)) {
      if (!t || t->image.samples != VK_SAMPLE_COUNT_1_BIT) continue;
      std::snprintf(name, sizeof name, "target%d_fmt%u_base%X", number++, t->format, t->edram_base);
      DumpImage(t, name);
    }
    for (auto [address, t] : sorted(resolved)) {
      std::snprintf(name, sizeof name, "resolved_%08X", address);
      DumpImage(t, name);
    }
    for (auto [address, t] : sorted(resolved_depth)) {
      std::snprintf(name, sizeof name, "resolved_depth_%08X", address);
      DumpImage(t, name);
    }
  }
  ++dumps_done;
}

void RenderDiagnostics::PrepareFinalDump(VkExtent2D extent, VkImage image, VkImageLayout* layout) {
  if (!dump_final) return;
  zq6vk::Context& ctx = links_.ctx;
  const VkCommandBuffer cmd = links_.cmd;
  VkSurfaceCapabilitiesKHR caps{};
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(ctx.physical_device, ctx.surface, &caps) != VK_SUCCESS ||
      !(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT)) {
    return;  // the swapchain's images cannot be read
  }
  if (!EnsureReadback(ctx, &final_dump, uint64_t(extent.width) * extent.height * 4)) return;
  DumpBarrier(cmd, image, VK_IMAGE_ASPECT_COLOR_BIT, *layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  *layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {extent.width, extent.height, 1};
  vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, final_dump.buffer, 1, &region);
  HostReadBarrier(cmd, final_dump.buffer);
  final_width = extent.width;
  final_height = extent.height;
  final_format = uint32_t(ctx.swapchain_format);
  final_pending = true;
}

void RenderDiagnostics::WriteFinalDump() {
  if (!final_pending || !final_dump.mapped) return;
  final_pending = false;
  const bool bgr = final_format == VK_FORMAT_B8G8R8A8_UNORM || final_format == VK_FORMAT_B8G8R8A8_SRGB;
  const auto* pixels = static_cast<const uint8_t*>(final_dump.mapped);
  const size_t count = size_t(final_width) * final_height;
  std::vector<uint8_t> rgb(count * 3);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = pixels + 4 * i;
    rgb[3 * i] = bgr ? p[2] : p[0];
    rgb[3 * i + 1] = p[1];
    rgb[3 * i + 2] = bgr ? p[0] : p[2];
  }
  char file[64];
  std::snprintf(file, sizeof file, "_%06llu_final.ppm", ull(links_.frame.load()));
  const std::string path = dump_prefix + file;
  if (!WritePpm(path, final_width, final_height, rgb)) return;
  std::fprintf(stderr, "RENDER dumped the presented window of frame %llu to %s\n", ull(links_.frame.load()),
               path.c_str());
}

void RenderDiagnostics::ReleaseReadback() {
  zq6vk::Context& ctx = links_.ctx;
  if (dump_prefix.empty() && ctx.device && !ctx.hung && !links_.vulkan_failed) ctx.DestroyBuffer(&dump_staging);
}

void RenderDiagnostics::DestroyDumps() {
  zq6vk::Context& ctx = links_.ctx;
  if (ctx.device) {
    ctx.DestroyBuffer(&dump_staging);
    ctx.DestroyBuffer(&final_dump);
  }
  final_pending = false;
  present_dump.Close();
}

}  // namespace zq6render
