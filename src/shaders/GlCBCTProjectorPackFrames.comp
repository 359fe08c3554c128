#version 450
// The pass's frames rearranged for the backprojection's compute program: texel (p, r) of layer j holds the
// two texels of frame j's row r that bilinear interpolation between columns p - 1 and p reads, indices
// clamped to the frame as the texture's edge clamp does. Two loads per sample then serve the interpolation,
// where a software renderer's sampler gathers four times.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(r32f) readonly uniform image2DArray _frames;
layout(rg32f) writeonly uniform image2DArray _pairs;
uniform int _layers;
// The layer of the pairs that frame layer 0 goes to.
uniform int _layer0;

float texel(int c, int r, int j) { return imageLoad(_frames, ivec3(c, r, j)).r; }

void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  ivec2 n = imageSize(_frames).xy;
  if (p.x > n.x || p.y >= n.y || p.z >= _layers) return;
  int c0 = max(p.x - 1, 0), c1 = min(p.x, n.x - 1);
  imageStore(_pairs, ivec3(p.xy, p.z + _layer0), vec4(texel(c0, p.y, p.z), texel(c1, p.y, p.z), 0.0, 0.0));
}
