#version 460
// Vertices placed by the per-draw block at depth 0, with every output zero.
#extension GL_GOOGLE_include_directive : require
#include "draw_interface.glsl"

layout(location = 0) in vec4 in_position;
layout(location = 0) out vec4 o[18];

void main() {
  for (int i = 0; i < 18; ++i) o[i] = vec4(0.0);
  gl_Position = vec4(PlacePosition(in_position.xy), 0.0, 1.0);
}
