#version 450
layout(set = 0, binding = 0) uniform sampler2D overlay_texture;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 out_color;

void main() { out_color = color * texture(overlay_texture, uv); }
