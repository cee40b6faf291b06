#version 460
// Stands in for a translated pixel shader with an alpha test: specialization value 2 asks for it, and a
// fragment whose alpha is below the draw block's reference is dropped (the draw path raises the
// reference of "greater" by half a step, so greater-or-equal here acts as greater).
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

layout(constant_id = 0) const uint kPixelFlags = 0;

layout(location = 0) in vec4 v[18];
layout(location = 0) out vec4 colour;

void main() {
  if ((kPixelFlags & 2u) != 0u && !(v[0].a >= block.alpha_ref)) discard;
  colour = v[0];
}
