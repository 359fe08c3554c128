#version 450
// What each voxel column's rows are in each frame of a group (columnRowsOf), stored once a column and frame for
// the column sums: some 32 fragments a column read them in place of working them out anew (llvmpipe pays for
// that set-up in every fragment). The transpose works them out itself with the same code, the same floats:
// reading them there was slower. Four texels a column: the projected voxel 0, (dy, dw, vScale, vShift), (q0, gScale), (dq, front).
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#define MAX_FRAMES 16
// A column that keeps its depth has dw 0, and the tilted term adds nothing to it.
#define TILT
#include "GlCBCTProjectorFootprintColumns.glsl"

layout(rgba32f) uniform writeonly imageBuffer _rowsOut;
uniform int _axes[MAX_FRAMES];  // each frame's columns' axis
uniform int _frames;            // the group's frames
uniform int _stride;            // the columns a frame's rows take
uniform int _slot0;             // the group's first frame's place among the stored frames

void main() {
  int index = int(gl_GlobalInvocationID.x), j = int(gl_GlobalInvocationID.y);
  if (j >= _frames) return;
  int a = _axes[j], b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  if (index >= _size[b] * _size[c]) return;
  ivec3 k;
  k[a] = 0;
  k[b] = index % _size[b];
  k[c] = index / _size[b];
  ColumnRows r = columnRowsOf(k, a, j);
  int at = 4 * ((_slot0 + j) * _stride + index);
  imageStore(_rowsOut, at, r.h0);
  imageStore(_rowsOut, at + 1, vec4(r.dy, r.dw, r.vScale, r.vShift));
  imageStore(_rowsOut, at + 2, vec4(r.q0, r.gScale));
  imageStore(_rowsOut, at + 3, vec4(r.dq, r.front ? 1.0 : 0.0));
}
