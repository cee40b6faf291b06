#version 460
// Vertices placed by the per-draw block, carrying the colour of input 8 to outputs 0 and 16.
#extension GL_GOOGLE_include_directive : require
#include "draw_interface.glsl"

layout(location = 0) in vec4 in_position;
layout(location = 8) in vec4 in_colour;
layout(location = 0) out vec4 o[18];

void main() {
  for (int i = 0; i < 18; ++i) o[i] = vec4(0.0);
  o[0] = in_colour;
  o[16] = in_colour;
  gl_Position = vec4(PlacePosition(in_position.xy), in_position.z, 1.0);
}
