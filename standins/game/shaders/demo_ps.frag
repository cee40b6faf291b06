#version 460
// Stands in for the translation of the demo's pixel shader: the vertex shader's colour, unchanged.

layout(location = 0) in vec4 v[18];
layout(location = 0) out vec4 colour;

void main() {
  colour = v[0];
}
