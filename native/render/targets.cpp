// Render targets and resolves. Until targets are drawn into, no resolved image exists: a swap presents
// black, and resolves record nothing.
#include <algorithm>
#include <bit>
#include <cmath>

#include "render/renderer_impl.h"

namespace zq6render {

namespace targets {

uint32_t NormalizeColorFormat(uint32_t format) {
  if (format == 10) return 2;
  if (format == 12) return 3;
  return format;
}

uint64_t ColorKey(uint32_t requested_samples, uint32_t format, uint32_t edram_base) {
  return (uint64_t{requested_samples} << 56) | (uint64_t{NormalizeColorFormat(format)} << 32) | edram_base;
}

uint64_t DepthKey(uint32_t requested_samples, uint32_t depth_format, uint32_t edram_base) {
  return (uint64_t{requested_samples} << 56) | (uint64_t{depth_format} << 32) | edram_base;
}

uint32_t ColorVkFormat(uint32_t format) {
  static constexpr uint32_t kTable[16] = {37, 37, 64, 97, 83, 97, 83, 97, 97, 97, 64, 97, 97, 97, 100, 103};
  const uint32_t f = format == 10 ? 2 : format;
  return f < 16 ? kTable[f] : 97;
}

uint32_t RequestedSamples(uint32_t surface_info) {
  switch ((surface_info >> 16) & 3) {
    case 1: return 2;
    case 2: return 4;
    default: return 1;
  }
}

// Vulkan guarantees 1 and 4 samples for colour and depth attachments, not 2 (lavapipe has no 2): a
// count the device does not offer becomes the next one it does.
uint32_t EffectiveSamples(uint32_t requested, bool multisampling, uint32_t offered) {
  if (!multisampling || requested < 2) return 1;
  const uint32_t want = requested >= 4 ? 4 : 2;
  if (offered & want) return want;
  if (want == 2 && (offered & 4)) return 4;
  return 1;
}

uint32_t SampleBits(uint32_t samples) { return samples >= 4 ? 4 : samples == 2 ? 2 : 1; }

uint32_t ScaleX(uint64_t x, uint32_t render_width) { return uint32_t((x * render_width + 640) / 1280); }
uint32_t ScaleY(uint64_t y, uint32_t render_height) { return uint32_t((y * render_height + 360) / 720); }

ResolveRect ResolveRectangle(uint32_t scissor_tl, uint32_t scissor_br, uint32_t pitch_word, uint32_t render_width,
                             uint32_t render_height) {
  const uint32_t pitch = pitch_word & 0x3FFF, height = (pitch_word >> 16) & 0x3FFF;
  const uint32_t tl_x = scissor_tl & 0x3FFF, tl_y = (scissor_tl >> 16) & 0x3FFF;
  const uint32_t br_x = scissor_br & 0x3FFF, br_y = (scissor_br >> 16) & 0x3FFF;
  ResolveRect r;
  r.x0 = std::min(tl_x, 1280u);
  r.y0 = std::min(tl_y, 720u);
  r.x1 = std::min({br_x, pitch, 1280u});
  r.y1 = std::min({br_y, height, 720u});
  r.sx0 = ScaleX(r.x0, render_width);
  r.sy0 = ScaleY(r.y0, render_height);
  r.sx1 = ScaleX(r.x1, render_width);
  r.sy1 = ScaleY(r.y1, render_height);
  r.copies = tl_x < r.x1 && height != 0 && tl_y < r.y1 && pitch != 0;
  return r;
}

uint32_t ResolvedKey(uint32_t base, uint32_t pitch, uint32_t x0, uint32_t y0, uint32_t bytes_per_block) {
  const uint32_t bpp = bytes_per_block ? bytes_per_block : 4;
  const uint32_t offset = bpp * 1024 * (((pitch + 31) >> 5) * (y0 >> 5) + (x0 >> 5));
  return base >= offset ? base - offset : base;
}

uint32_t ResolvedMipLevels(uint32_t render_width) {
  const double q = double(render_width) / 1280.0;
  if (q <= 1.001) return 1;
  return uint32_t(std::ceil(std::log2(q))) + 1;
}

void DecodeColorClear(uint32_t format, uint32_t v, float out[4]) {
  if (format == 0 || format == 1) {
    for (int i = 0; i < 4; ++i) out[i] = float((v >> (8 * i)) & 0xFF) / 255.0f;
  } else if ((format & 7) == 2 && format < 16) {
    out[0] = float(v & 0x3FF) / 1023.0f;
    out[1] = float((v >> 10) & 0x3FF) / 1023.0f;
    out[2] = float((v >> 20) & 0x3FF) / 1023.0f;
    out[3] = float(v >> 30) / 3.0f;
  } else {
    std::fill(out, out + 4, 0.0f);
  }
}

float DecodeDepthClear(bool float_format, uint32_t v) {
  float depth = 0.0f;
  if (!float_format) {
    depth = float(double((v >> 8) + (v >> 31)) / 16777216.0);
  } else if (v >= 256) {
    uint32_t exponent = v >> 28;
    uint32_t mantissa = (v >> 8) & 0xFFFFF;
    if (exponent == 0) {
      // A denormal: normalised the standard way, so 0x00000100 gives 2^-34.
      exponent = 1;
      while (!(mantissa & 0x100000)) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0xFFFFF;
    }
    depth = std::bit_cast<float>((exponent << 23) + (mantissa << 3) + 0x38000000u);
  }
  return std::clamp(depth, 0.0f, 1.0f);
}

}  // namespace targets

TargetImage* Renderer::Impl::FindResolved(uint32_t address) {
  const auto it = resolved.find(address);
  return it == resolved.end() ? nullptr : it->second.get();
}

void Renderer::Impl::EndRendering() {
  if (!rendering) return;
  vkCmdEndRendering(cmd);
  pass_colour = pass_depth = nullptr;
  rendering = false;
}

void Renderer::Impl::Resolve(const uint32_t* /*registers*/, const zq6gpu::DrawParams& /*params*/) {}

void Renderer::Impl::DestroyTargets() {
  if (ctx.device) vkDeviceWaitIdle(ctx.device);
  pass_colour = pass_depth = nullptr;
  const auto destroy = [this](TargetImage& t) {
    if (t.depth_view) vkDestroyImageView(ctx.device, t.depth_view, nullptr);
    t.depth_view = VK_NULL_HANDLE;
    ctx.DestroyImage(&t.image);
  };
  for (auto* table : {&colour_targets, &depth_targets}) {
    for (auto& [key, t] : *table) destroy(*t);
    table->clear();
  }
  for (auto* table : {&resolved, &resolved_depth}) {
    for (auto& [key, t] : *table) destroy(*t);
    table->clear();
  }
  for (auto& t : retired) destroy(*t);
  retired.clear();
}

}  // namespace zq6render
