#version 450 compatibility
// Geometry view of a calibration: frame lines (u_scaling 1, u_translation 0) and unit spheres, each vertex
// scaled and moved into the world, then through the camera.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 color;
uniform mat4 u_projectionMatrix;
uniform mat4 u_viewMatrix;
uniform vec3 u_translation;
uniform vec3 u_scaling;
out vec3 v_color;
out vec3 v_normal;
out vec3 v_world;
void main() {
  vec3 world = position * u_scaling + u_translation;
  // A unit-sphere vertex is its own normal; lines are not shaded.
  v_normal = position;
  v_world = world;
  v_color = color;
  gl_Position = u_projectionMatrix * u_viewMatrix * vec4(world, 1.0);
}
