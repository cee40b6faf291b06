#version 460
// Stands in for a translated vertex shader that reads its colour stream itself (a shader-indexed fetch):
// the draw block's dependent stream 1 gives the address, the stride and the element's offset.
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
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer Words { uint w[]; };
layout(push_constant, scalar) uniform DrawPushConstants {
  Consts vs_consts;
  Consts ps_consts;
  DrawBlock block;
};

layout(location = 0) in vec4 in_position;

layout(location = 0) out vec4 o[18];

void main() {
  for (int i = 0; i < 18; ++i) o[i] = vec4(0.0);
  const uvec4 s = block.streams[1];
  const uint64_t address = uint64_t(s.x) | (uint64_t(s.y) << 32);
  const uint stride = s.z, offset = s.w >> 10;
  const uint vertex = uint(gl_VertexIndex) + uint(block.index_base);
  const uint word = Words(address + uint64_t(vertex * stride + offset)).w[0];
  o[0] = address == 0ul ? vec4(1.0, 0.0, 1.0, 1.0) : unpackUnorm4x8(word);
  // The console's clip space has y up, Vulkan's y down.
  const vec2 p = in_position.xy * block.pos_scale + block.pos_offset;
  gl_Position = vec4(p.x, -p.y, in_position.z, 1.0);
}
