#version 450
// The volume's texels column by column for the column sums: voxel i of column (k[b], k[c]) along axis a at
// texel (k[b] + size[b] k[c]) size[a] + i, as they read a column's voxels one after another. A buffer's texel
// costs llvmpipe far less to fetch than a 3-D texture's. Invocation (i, column): the stores of neighbouring
// invocations go to neighbouring texels.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

uniform sampler3D _vol;
layout(r32f) writeonly uniform imageBuffer _columnsOut;
uniform ivec3 _size;
uniform int _axis;

void main() {
  int a = _axis, b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  int i = int(gl_GlobalInvocationID.x), index = int(gl_GlobalInvocationID.y) + 65535 * int(gl_GlobalInvocationID.z);
  if (i >= _size[a] || index >= _size[b] * _size[c]) return;
  ivec3 k;
  k[a] = i;
  k[b] = index % _size[b];
  k[c] = index / _size[b];
  imageStore(_columnsOut, index * _size[a] + i, vec4(texelFetch(_vol, k, 0).r));
}
