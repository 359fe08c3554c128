#version 450
// The frames of a dispatch of the transpose by columns, four rows a texel: texel (j quads + q) width + u holds
// rows 4 q ... 4 q + 3 of pixel column u of frame j (0 below the frame). The transpose reads a column's pixels
// row after row, and one fetch then serves four of its rows.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

uniform sampler2DArray _stack;
layout(rgba32f) writeonly uniform imageBuffer _packed;
uniform ivec2 _frameSize;
uniform int _first;   // the stack's layer of frame 0
uniform int _frames;

void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  int quads = (_frameSize.y + 3) / 4;
  if (p.x >= _frameSize.x || p.y >= quads || p.z >= _frames) return;
  vec4 t;
  for (int r = 0; r < 4; ++r) {
    int v = 4 * p.y + r;
    t[r] = v < _frameSize.y ? texelFetch(_stack, ivec3(p.x, v, _first + p.z), 0).r : 0.0;
  }
  imageStore(_packed, (p.z * quads + p.y) * _frameSize.x + p.x, t);
}
