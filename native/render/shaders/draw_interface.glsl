// What every translated shader reaches: the push constants (three device addresses: vertex constants,
// pixel constants, the per-draw block) and the descriptor heap (2D textures in set 0, cube textures in
// set 2, samplers in set 3).
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_nonuniform_qualifier : require

layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Consts {
  vec4 c[256];
};

// The per-draw block (448 bytes), read as 32-bit words.
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer DrawBlock {
  uint w[112];
};

layout(push_constant, scalar) uniform DrawPushConstants {
  Consts vs_consts;
  Consts ps_consts;
  DrawBlock block;
};

layout(set = 0, binding = 0) uniform texture2D textures_2d[];
layout(set = 2, binding = 0) uniform textureCube textures_cube[];
layout(set = 3, binding = 0) uniform sampler samplers[];

// Words 66, 67: position offset (x, y); words 70, 71: position scale (x, y).
vec2 PlacePosition(vec2 p) {
  return p * vec2(uintBitsToFloat(block.w[70]), uintBitsToFloat(block.w[71])) +
         vec2(uintBitsToFloat(block.w[66]), uintBitsToFloat(block.w[67]));
}
