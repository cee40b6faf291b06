// Textures: until guest textures are decoded and uploaded, every fetch reads the fallback texel (heap slot
// 0 of each set holds the placeholder image, sampled with the default sampler).
#include "render/renderer_impl.h"

namespace zq6render {

uint32_t Renderer::Impl::PrepareTexture(const uint32_t* /*fetch*/, uint32_t* sampler, uint32_t* kind,
                                        bool /*multi_tap*/, bool /*effect*/) {
  *sampler = 0;
  *kind = 0;
  return 0;
}

}  // namespace zq6render
