#version 460
// Stands in for the translation of the demo's vertex shaders: the interface every translated vertex
// shader keeps. Three device addresses come as push constants (vertex constants, pixel constants and
// the per-draw block); the position is placed by the block's scale and offset in the console's clip
// space (y up) and turned into Vulkan's (y down); inputs sit at the locations of their declaration usage
// (position 0, colour 8).
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// A stage's float constants: 256 vectors.
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Consts {
  vec4 c[256];
};

// The per-draw block (448 bytes).
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer DrawBlock {
  uint tex2d[16];       // 0: heap index of the 2D texture of each slot
  uint pad0[16];        // 64
  uint cube[16];        // 128: heap index of the cube texture of each slot
  float slot_f[16];     // 192
  uint bools;           // 256: pixel booleans << 16 | vertex booleans
  uint pad1;            // 260
  vec2 pos_offset;      // 264
  float alpha_ref;      // 272
  uint pad2;            // 276
  vec2 pos_scale;       // 280
  float index_base;     // 288
  uint pad3[7];         // 292
  uvec4 streams[8];     // 320: dependent streams (u64 address, stride, flags)
};

layout(push_constant, scalar) uniform DrawPushConstants {
  Consts vs_consts;     // 0
  Consts ps_consts;     // 8
  DrawBlock block;      // 16
};

// Bit 0: packed normals.
layout(constant_id = 0) const uint kVertexFlags = 0;

layout(location = 0) in vec4 in_position;
layout(location = 8) in vec4 in_colour;

layout(location = 0) out vec4 o[18];

void main() {
  for (int i = 0; i < 18; ++i) o[i] = vec4(0.0);
  o[0] = in_colour;
  // The console's clip space has y up, Vulkan's y down.
  const vec2 p = in_position.xy * block.pos_scale + block.pos_offset;
  gl_Position = vec4(p.x, -p.y, in_position.z, 1.0);
}
