// The box filter of snapshot mip levels (mip_box.h).
#include "render/mip_box.h"

#include "render/present.h"
#include "render_shaders/mip_box.comp.h"

namespace zq6render {

namespace mip_box {

// Each side must be an exact halving or stay at 1. For example, 6 x 1 to 3 x 1 passes, while 5 x 5
// to 2 x 2 fails because 5 is not 2 x 2.
bool BlitIsExact(uint32_t from_width, uint32_t from_height, uint32_t to_width, uint32_t to_height) {
  const auto side = [](uint32_t from, uint32_t to) { return from == 2 * to || (from == 1 && to == 1); };
  return side(from_width, to_width) && side(from_height, to_height);
}

// Two-word layouts repeat one word encoding: RGBA16F is two kHalf2 words and RG32F is two kFloat
// words. Any other format returns false and leaves *out unwritten.
bool LayoutOf(uint32_t vk_format, TexelLayout* out) {
  switch (vk_format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_UNORM:
      *out = {MipBoxPass::kUnorm8x4, 1};
      return true;
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
      *out = {MipBoxPass::kUnorm10x3_2, 1};
      return true;
    case VK_FORMAT_R16G16_SFLOAT:
      *out = {MipBoxPass::kHalf2, 1};
      return true;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
      *out = {MipBoxPass::kHalf2, 2};
      return true;
    case VK_FORMAT_R32_SFLOAT:
      *out = {MipBoxPass::kFloat, 1};
      return true;
    case VK_FORMAT_R32G32_SFLOAT:
      *out = {MipBoxPass::kFloat, 2};
      return true;
    default:
      return false;
  }
}

}  // namespace mip_box

namespace {

// These are the push constants. Their field order and sizes must match the shader's push block,
// and Ready passes sizeof(BoxPush) as the push range.
struct BoxPush {
  uint64_t source;
  uint64_t destination;
  uint32_t source_size[2];
  uint32_t destination_size[2];
  uint32_t encoding;
  uint32_t words;
};

constexpr uint32_t kGroupSide = 8;  // local_size_x and _y of the shader

}  // namespace

bool MipBoxPass::Ready(VkDevice device) {
  return ComputePass::Ready(device, kMipBoxComp, sizeof kMipBoxComp, sizeof(BoxPush));
}

void MipBoxPass::Record(VkCommandBuffer cmd, uint64_t source, uint64_t destination, uint32_t from_width,
                        uint32_t from_height, uint32_t to_width, uint32_t to_height,
                        const mip_box::TexelLayout& layout) const {
  const BoxPush push{source, destination, {from_width, from_height}, {to_width, to_height}, layout.encoding,
                     layout.words};
  // The copy that filled the source buffer must finish before the shader reads it.
  RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
  Bind(cmd, &push, sizeof push);
  // The group counts round up, so a 10 x 3 destination dispatches 2 x 1 groups of 8 x 8.
  vkCmdDispatch(cmd, (to_width + kGroupSide - 1) / kGroupSide, (to_height + kGroupSide - 1) / kGroupSide, 1);
  // This barrier makes the shader's writes visible to the copy that reads the destination next.
  RecordMemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
}

}  // namespace zq6render
