#version 450
// The overlay's vertices are in display units from the top left; the push constants are
// (2 / display width, 2 / display height).
layout(push_constant) uniform Scale { vec2 scale; } pc;
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_color;

void main() {
  out_uv = uv;
  out_color = color;
  gl_Position = vec4(position.x * pc.scale.x - 1.0, position.y * pc.scale.y - 1.0, 0.0, 1.0);
}
