#version 460
// Swaps the first and third byte of every 32-bit pixel in place (RGBA becomes BGRA and back), four pixels
// to an invocation.
#extension GL_EXT_buffer_reference : require

layout(local_size_x = 64) in;

layout(buffer_reference, std430, buffer_reference_align = 16) buffer Pixels {
  uvec4 quads[];
};

layout(push_constant) uniform Push {
  Pixels pixels;
  uint quads;  // groups of four pixels
} push;

void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= push.quads) return;
  const uvec4 v = push.pixels.quads[i];
  push.pixels.quads[i] = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
}
