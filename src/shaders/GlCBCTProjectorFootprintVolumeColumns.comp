#version 450
// The volume's texels column by column for the column sums: voxel i of column (k[b], k[c]) along axis a at
// texel (k[b] + size[b] k[c]) size[a] + i, as they read a column's voxels one after another. A buffer's texel
// costs llvmpipe far less to fetch than a 3-D texture's.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

uniform sampler3D _vol;
layout(r32f) writeonly uniform imageBuffer _columnsOut;
uniform ivec3 _size;
uniform int _axis;

void main() {
  ivec3 k = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(k, _size))) return;
  int a = _axis, b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  imageStore(_columnsOut, (k[b] + _size[b] * k[c]) * _size[a] + k[a], vec4(texelFetch(_vol, k, 0).r));
}
