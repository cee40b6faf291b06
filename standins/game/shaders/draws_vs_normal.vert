#version 460
// Stands in for a translated vertex shader reading a texture coordinate (location 4) and a packed
// 10:11:11 normal (location 1, unpacked by the shader itself when specialization bit 0 says so).
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Consts { vec4 c[256]; };
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer DrawBlock {
  uint tex2d[16];
  uint pad0[16];
  uint cube[16];
  float slot_f[16];
  uint bools;
  uint pad1;
  vec2 pos_offset;
  float alpha_ref;
  uint pad2;
  vec2 pos_scale;
  float index_base;
  uint pad3[7];
  uvec4 streams[8];
};
layout(push_constant, scalar) uniform DrawPushConstants {
  Consts vs_consts;
  Consts ps_consts;
  DrawBlock block;
};

// Bit 0: packed normals.
layout(constant_id = 0) const uint kVertexFlags = 0;

layout(location = 0) in vec4 in_position;
layout(location = 1) in uint in_normal;
layout(location = 4) in vec4 in_texcoord;

layout(location = 0) out vec4 o[18];

void main() {
  for (int i = 0; i < 18; ++i) o[i] = vec4(0.0);
  // Red and green from the coordinate, blue from the normal's 10-bit x when it is unpacked here.
  const float nx = (kVertexFlags & 1u) != 0u ? float(in_normal & 0x3FFu) / 1023.0 : 0.0;
  o[0] = vec4(in_texcoord.xy, nx, 1.0);
  // The console's clip space has y up, Vulkan's y down.
  const vec2 p = in_position.xy * block.pos_scale + block.pos_offset;
  gl_Position = vec4(p.x, -p.y, in_position.z, 1.0);
}
