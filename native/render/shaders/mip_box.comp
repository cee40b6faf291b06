#version 460
// One mip level made from the level above it by a box filter: each destination pixel is the average of
// the source pixels it covers, weighted by how much of each it covers. Both levels are tightly packed
// rows in buffers (copies of the image levels), one invocation a destination pixel.
#extension GL_EXT_buffer_reference : require

layout(local_size_x = 8, local_size_y = 8) in;

layout(buffer_reference, std430, buffer_reference_align = 4) readonly buffer SourceWords {
  uint words[];
};
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer DestinationWords {
  uint words[];
};

// How a 32-bit word of a texel holds its channels.
const uint kUnorm8x4 = 0u;     // four 8-bit normalised channels
const uint kUnorm10x3_2 = 1u;  // three 10-bit and one 2-bit normalised channel
const uint kHalf2 = 2u;        // two 16-bit floats
const uint kFloat = 3u;        // one 32-bit float

layout(push_constant) uniform Push {
  SourceWords source;
  DestinationWords destination;
  uvec2 source_size;
  uvec2 destination_size;
  uint encoding;
  uint words;  // per texel: 1 or 2
} push;

vec4 Decode(uint v) {
  switch (push.encoding) {
    case kUnorm8x4: return unpackUnorm4x8(v);
    case kUnorm10x3_2:
      return vec4(float(v & 0x3FFu) / 1023.0, float((v >> 10) & 0x3FFu) / 1023.0,
                  float((v >> 20) & 0x3FFu) / 1023.0, float(v >> 30) / 3.0);
    case kHalf2: return vec4(unpackHalf2x16(v), 0.0, 0.0);
    default: return vec4(uintBitsToFloat(v), 0.0, 0.0, 0.0);
  }
}

uint Encode(vec4 c) {
  switch (push.encoding) {
    case kUnorm8x4: return packUnorm4x8(c);
    case kUnorm10x3_2: {
      const uvec4 q = uvec4(round(clamp(c, 0.0, 1.0) * vec4(1023.0, 1023.0, 1023.0, 3.0)));
      return q.x | (q.y << 10) | (q.z << 20) | (q.w << 30);
    }
    case kHalf2: return packHalf2x16(c.xy);
    default: return floatBitsToUint(c.x);
  }
}

void main() {
  const uvec2 d = gl_GlobalInvocationID.xy;
  if (d.x >= push.destination_size.x || d.y >= push.destination_size.y) return;
  // The source rectangle the destination pixel covers, in source pixels.
  const vec2 scale = vec2(push.source_size) / vec2(push.destination_size);
  const vec2 lo = vec2(d * push.source_size) / vec2(push.destination_size);
  const vec2 hi = vec2((d + 1u) * push.source_size) / vec2(push.destination_size);
  const uvec2 first = uvec2(floor(lo));
  const uvec2 end = min(uvec2(ceil(hi)), push.source_size);
  vec4 sum0 = vec4(0.0), sum1 = vec4(0.0);
  for (uint y = first.y; y < end.y; ++y) {
    const float wy = min(hi.y, float(y + 1u)) - max(lo.y, float(y));
    for (uint x = first.x; x < end.x; ++x) {
      const float w = wy * (min(hi.x, float(x + 1u)) - max(lo.x, float(x)));
      const uint at = (y * push.source_size.x + x) * push.words;
      sum0 += w * Decode(push.source.words[at]);
      if (push.words > 1u) sum1 += w * Decode(push.source.words[at + 1u]);
    }
  }
  const float area = scale.x * scale.y;
  const uint out_at = (d.y * push.destination_size.x + d.x) * push.words;
  push.destination.words[out_at] = Encode(sum0 / area);
  if (push.words > 1u) push.destination.words[out_at + 1u] = Encode(sum1 / area);
}
