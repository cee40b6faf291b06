#version 460
// Red and blue: pixel constant 5 (y, x); green: the alpha of fetch slot 0's 2D texture at the first
// input's xy.
#extension GL_GOOGLE_include_directive : require
#include "draw_interface.glsl"

layout(location = 0) in vec4 v0;
layout(location = 0) out vec4 colour;

void main() {
  const uint index = block.w[0];
  const vec4 texel = texture(sampler2D(textures_2d[nonuniformEXT(index)], samplers[0]), v0.xy);
  const vec4 c5 = ps_consts.c[5];
  colour = vec4(c5.y, texel.a, c5.x, 1.0);
}
