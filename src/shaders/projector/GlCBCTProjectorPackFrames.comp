#version 450
// The pass's frames rearranged for the backprojection's compute program: texel (p, r) of layer j holds the
// two texels of frame j's row r that bilinear interpolation between columns p - 1 and p reads, indices
// clamped to the frame as the texture's edge clamp does. Two loads per sample then serve the interpolation,
// where a software renderer's sampler gathers four times.
// With RAY_DENSITY each texel is stored times the ray density at its centre, |n0 - v n1 - u n2| with the
// frame's vectors (_density) and the centre's normalised detector coordinates: the backprojection then
// weighs a sample by 1 / w^2 alone, with no square root per voxel.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(r32f) readonly uniform image2DArray _frames;
layout(rg32f) writeonly uniform image2DArray _pairs;
uniform int _layers;
// The layer of the pairs that frame layer 0 goes to.
uniform int _layer0;
#ifdef RAY_DENSITY
// Three vectors per frame of the pass, by the frame's layer in the pairs.
uniform vec3 _density[3 * PACK_MAX_FRAMES];
#endif

float texel(int c, int r, int j, ivec2 n) {
  float value = imageLoad(_frames, ivec3(c, r, j)).r;
#ifdef RAY_DENSITY
  int k = 3 * (j + _layer0);
  vec2 t = (vec2(c, r) + 0.5) / vec2(n);
  value *= length(_density[k] - t.y * _density[k + 1] - t.x * _density[k + 2]);
#endif
  return value;
}

void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  ivec2 n = imageSize(_frames).xy;
  if (p.x > n.x || p.y >= n.y || p.z >= _layers) return;
  int c0 = max(p.x - 1, 0), c1 = min(p.x, n.x - 1);
  imageStore(_pairs, ivec3(p.xy, p.z + _layer0), vec4(texel(c0, p.y, p.z, n), texel(c1, p.y, p.z, n), 0.0, 0.0));
}
