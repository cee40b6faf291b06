#version 460
// The 2D texture of fetch slot 0 at the first input's xy, opaque.
#extension GL_GOOGLE_include_directive : require
#include "draw_interface.glsl"

layout(location = 0) in vec4 v0;
layout(location = 0) out vec4 colour;

void main() {
  const uint index = block.w[0];
  colour = vec4(texture(sampler2D(textures_2d[nonuniformEXT(index)], samplers[0]), v0.xy).rgb, 1.0);
}
