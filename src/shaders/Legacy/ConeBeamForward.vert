#version 450 compatibility
// Full-screen square of the legacy forward projector: ndc is the fragment's position in the target's clip
// space, y = +1 at the target's first row (the top of the detector).
layout(location = 0) in vec2 position;
out vec2 ndc;
void main() {
  ndc = vec2(position.x, -position.y);
  gl_Position = vec4(position, 0.0, 1.0);
}
