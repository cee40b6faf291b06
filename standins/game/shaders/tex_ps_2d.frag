#version 460
// Stands in for a translated pixel shader that samples texture fetch slot 0: the 2D texture (set 0) whose heap
// index the draw block gives for slot 0, at the second interpolant's x and y, with the sampler whose index
// the block's slot value holds, times the vertex colour.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_nonuniform_qualifier : require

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

layout(set = 0, binding = 0) uniform texture2D textures_2d[];
layout(set = 3, binding = 0) uniform sampler samplers[];

layout(constant_id = 0) const uint kPixelFlags = 0;

layout(location = 0) in vec4 v[18];
layout(location = 0) out vec4 colour;

void main() {
  colour = texture(sampler2D(textures_2d[nonuniformEXT(block.tex2d[0])], samplers[nonuniformEXT(uint(block.slot_f[0]))]), v[1].xy) * v[0];
}
