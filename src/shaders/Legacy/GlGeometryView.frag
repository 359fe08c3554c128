#version 450 compatibility
// Lines in their vertex colour; spheres lit by a head light from the camera, never darker than a third of
// their colour. Spheres are drawn without depth test (later sets stay visible inside earlier, larger ones), so
// the far hemisphere may land on top: lighting is two-sided, and both halves read alike.
in vec3 v_color;
in vec3 v_normal;
in vec3 v_world;
uniform bool u_shading;
uniform vec3 u_cameraPosition;
uniform vec3 u_lookVector;
out vec4 fragColor;
void main() {
  if (!u_shading) {
    fragColor = vec4(v_color, 1.0);
    return;
  }
  vec3 toEye = u_cameraPosition - v_world;
  vec3 light = dot(toEye, toEye) > 0.0 ? normalize(toEye) : -u_lookVector;
  float lambert = abs(dot(normalize(v_normal), light));
  fragColor = vec4(v_color * (0.35 + 0.65 * lambert), 1.0);
}
