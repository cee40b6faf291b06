#version 460
// Stands in for a translated vertex shader of the textures scene: a position, a colour and a texture
// coordinate of three components (a cube's direction, or the 2D coordinate and 0), passed on as the
// first two interpolants.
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

layout(constant_id = 0) const uint kVertexFlags = 0;

layout(location = 0) in vec4 in_position;
layout(location = 4) in vec4 in_texcoord;
layout(location = 8) in vec4 in_colour;

layout(location = 0) out vec4 o[18];

void main() {
  for (int i = 0; i < 18; ++i) o[i] = vec4(0.0);
  o[0] = in_colour;
  o[1] = vec4(in_texcoord.xyz, 0.0);
  const vec2 p = in_position.xy * block.pos_scale + block.pos_offset;
  gl_Position = vec4(p.x, -p.y, in_position.z, 1.0);
}
