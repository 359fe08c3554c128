#version 450
// A float result written into an image stored as signed 8 or 16-bit normalised texels, through an integer view
// of the same texels (a normalised write cannot give the lowest number: -1 stands for the one above it). The
// stored number is (value + _imgShift) * _imgScale rounded half away from zero and saturated to [_low, _high],
// as the CPU stores it (NaN as 0). One invocation per voxel of the slices _slice0 ... _slice0 + _count.z - 1 of
// _dst, read from _src's slice minus _srcSlice0.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

uniform sampler3D _src;
#ifdef BYTE
layout(r8i) writeonly uniform iimage3D _dst;
#else
layout(r16i) writeonly uniform iimage3D _dst;
#endif
uniform ivec3 _count;
uniform int _slice0;
uniform int _srcSlice0;
uniform float _imgShift;
uniform float _imgScale;
uniform float _low;
uniform float _high;

void main() {
  ivec3 g = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(g, _count))) return;
  ivec3 p = ivec3(g.xy, g.z + _slice0);
  float v = texelFetch(_src, ivec3(p.xy, p.z - _srcSlice0), 0).r;
  float x = (v + _imgShift) * _imgScale;
  float stored = clamp(trunc(x + (x < 0.0 ? -0.5 : 0.5)), _low, _high);
  if (isnan(v)) stored = 0.0;
  imageStore(_dst, p, ivec4(int(stored)));
}
