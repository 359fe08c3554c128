// Copies one frame, in real units. Pixels outside a present mask ("maskIn": the input frame's mask,
// "maskOut": the output frame's) are discarded, so the target keeps its value there. The value is taken
// from "_img"; an input or output expression is evaluated into that image before the pass.
out vec4 fragOut;
uniform GENERIC_SAMPLER _img;
uniform int _slice;
uniform vec3 inMapping;   // texel-to-stored factor, scale, shift
uniform vec3 outMapping;

void main() {
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), _slice);
#ifdef INCLUDE_maskIn
  if (!maskIn_inside(p)) discard;
#endif
#ifdef INCLUDE_maskOut
  if (!maskOut_inside(p)) discard;
#endif
#ifdef SAMPLER_3D
  vec4 v = texelFetch(_img, p, 0);
#else
  vec4 v = texelFetch(_img, p.xy, 0);
#endif
  v = v * inMapping.x / inMapping.y - inMapping.z;
  fragOut = (v + outMapping.z) * outMapping.y / outMapping.x;
}
