#version 450
// The pass's frames rearranged for the backprojection's compute program: texel (p, q) of layer j holds the
// 2 x 2 texels of frame j that bilinear interpolation between columns p - 1, p and rows q - 1, q reads,
// indices clamped to the frame as the texture's edge clamp does. One load per sample then serves the
// interpolation, where a software renderer otherwise gathers four times.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(r32f) readonly uniform image2DArray _frames;
layout(rgba32f) writeonly uniform image2DArray _quads;
uniform int _layers;

float texel(int c, int r, int j) { return imageLoad(_frames, ivec3(c, r, j)).r; }

void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  ivec2 n = imageSize(_frames).xy;
  if (p.x > n.x || p.y > n.y || p.z >= _layers) return;
  int c0 = max(p.x - 1, 0), c1 = min(p.x, n.x - 1), r0 = max(p.y - 1, 0), r1 = min(p.y, n.y - 1);
  imageStore(_quads, p, vec4(texel(c0, r0, p.z), texel(c1, r0, p.z), texel(c0, r1, p.z), texel(c1, r1, p.z)));
}
