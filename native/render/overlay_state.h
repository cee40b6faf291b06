// The renderer's overlay state: overlay textures, the pending overlay frame and the overlay pipeline,
// and the shader-pack reload request. Part of Renderer::Impl.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "render/context.h"
#include "render/overlay.h"

namespace zq6render {

// One overlay texture: its pixels wait in `pixels` until the next overlay draw uploads them.
struct OverlayTexture {
  zq6vk::Image image;  // empty until made
  VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
  uint32_t width = 0;
  uint32_t height = 0;
  bool linear = false;
  std::vector<uint8_t> pixels;  // RGBA8 waiting for upload; emptied once uploaded
};

// `mutex` guards the frame, the textures, the id counter and the destroy list; the pipeline objects
// belong to the renderer's thread (which holds the mutex while it draws anyway).
struct OverlayState {
  std::mutex mutex;
  std::shared_ptr<const OverlayFrame> pending;
  std::map<uint32_t, OverlayTexture> textures;
  uint32_t next_id = 1;  // never reused
  std::vector<uint32_t> destroy;

  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;  // the swapchain format the pipeline was made for
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule fragment = VK_NULL_HANDLE;
  VkSampler samplers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};  // nearest, linear
  bool failed = false;  // the set-up failed once: never tried again
};

struct ShaderReloadRequest {
  std::mutex mutex;  // guards folder
  std::string folder;
  std::atomic<bool> requested{false};
};

}  // namespace zq6render
