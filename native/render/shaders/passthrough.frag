#version 460
// Input 0, unchanged.
layout(location = 0) in vec4 v0;
layout(location = 0) out vec4 colour;

void main() { colour = v0; }
