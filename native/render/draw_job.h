// One guest draw on its way through the steps of Renderer::Impl::Draw: the registers it read (once, at its
// start) and what each step found for the later ones. It lives for one draw on the renderer's thread.
#pragma once

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/command_processor.h"
#include "render/draw_steps.h"
#include "render/pipeline_desc.h"
#include "render/renderer_impl.h"
#include "render/vertex_input.h"

namespace zq6render {

// The draw logs' switches (ZQ6_RENDER_LOG_* and the upload check), read once.
struct DrawLogSettings {
  int64_t frame = -1;  // ZQ6_RENDER_LOG_FRAME
  int64_t span = 1;
  int64_t verbose_from = 0;
  std::string vs_suffix;  // upper case
  int64_t vs_count = -1;
  int64_t additive_from = -1;
  bool layouts = false;
  bool verify = false;    // ZQ6_RENDER_VERIFY_UPLOAD
  bool zvte_off = false;  // ZQ6_RENDER_ZVTE begins with "0"
};
const DrawLogSettings& DrawLogs();

// The per-thread buffers of the draw path, reused from draw to draw.
struct DrawBuffers {
  std::vector<uint32_t> microcode;
  std::vector<uint32_t> indices;
  std::vector<uint8_t> vertices;
  std::vector<uint8_t> expanded;
  std::vector<uint8_t> verify;
  std::array<uint32_t, 1024> constants;  // a constant block as read from the registers
};
DrawBuffers& DrawThreadBuffers();

struct DrawJob {
  DrawJob(const DrawRegisters& registers, const zq6gpu::DrawParams& params) : r(registers), p(params) {}
  DrawJob(const DrawJob&) = delete;
  DrawJob& operator=(const DrawJob&) = delete;

  const DrawRegisters r;
  const zq6gpu::DrawParams& p;

  // The decisions (shaders, primitive, indices).
  uint32_t mode = 0;         // EDRAM mode, low 3 bits
  uint32_t colour_mask = 0;  // 0 in depth-only mode or without a usable pixel shader
  bool ps_usable = false;
  PrimitiveInfo prim;
  bool index_buffer = false;
  bool restart = false;
  uint32_t min = 0, max = 0;  // the index range drawn
  int64_t base = 0;           // the first uploaded vertex's guest index
  uint64_t vertices = 0;
  uint64_t upload_vertices = 0;
  uint32_t rectangles = 0;
  bool indexed = false;        // an index list is drawn
  std::vector<uint32_t> list;  // ... that list

  // The inputs (vertex input, modules, targets, textures and the block).
  VertexLayout layout;
  PipelineDesc desc;
  TargetImage* colour = nullptr;
  TargetImage* depth = nullptr;
  uint32_t samples = 1;  // the requested sample count
  uint32_t texture_mask = 0;
  DrawBlock block{};
  DrawTransform transform{};

  // The uploads: ring offsets of the bindings (the constant binding last) and of the index list, the
  // push constants; the ranges the draw log appends (streams on the slow road in the logged frames).
  std::array<VkDeviceSize, kMaxVertexBindings + 1> offsets{};
  uint32_t index_offset = 0;
  bool short_indices = false;
  DrawPushConstants push{};
  AttributeRange position_range, normal_range;

  // The record.
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkRect2D scissor{};
};

}  // namespace zq6render
