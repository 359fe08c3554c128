#version 450
// One pass of a CG iteration's vector work on float volumes of one size, chosen by a define:
//   CG_DOT        sums <d, q> (and with CG_FIRST <d, d>, the first step's <r, r> as d = r there);
//   CG_UPDATE     x += alpha d, r -= alpha q, and sums <r, r> of the new r;
//   CG_DIRECTION  p = r + beta p (with CG_FIRST p = (1 + beta) r + alpha beta q, p not read).
// The expression engine draws a volume slice by slice, and a draw keeps only as many of a software renderer's
// threads busy as its slice has tiles; a dispatch spreads over all. Each invocation walks kSlab slices of one
// column; a work group leaves its partial sums in _partials at _offset + 2 * group, summed in double on the CPU.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

const int kSlab = 8;

#if defined(CG_DOT)
layout(r32f) uniform readonly image3D _d;
layout(r32f) uniform readonly image3D _q;
#elif defined(CG_UPDATE)
layout(r32f) uniform image3D _x;
layout(r32f) uniform image3D _r;
layout(r32f) uniform readonly image3D _d;
layout(r32f) uniform readonly image3D _q;
uniform float _alpha;
#else
layout(r32f) uniform image3D _p;
layout(r32f) uniform readonly image3D _r;
#ifdef CG_FIRST
layout(r32f) uniform readonly image3D _q;
uniform float _alpha;
#endif
uniform float _beta;
#endif

#if defined(CG_DOT) || defined(CG_UPDATE)
layout(std430, binding = 0) buffer Partials { float _partials[]; };
uniform int _offset;
shared float s_a[64];
shared float s_b[64];
#endif

uniform ivec3 _size;

void main() {
  ivec3 column = ivec3(gl_GlobalInvocationID.xy, int(gl_WorkGroupID.z) * kSlab);
  // Invocations outside the volume still take part in the group's sums (with 0): barrier() needs all.
  bool inside = column.x < _size.x && column.y < _size.y;
  int last = min(column.z + kSlab, _size.z);
  float a = 0.0, b = 0.0;
  if (inside) {
    for (ivec3 v = column; v.z < last; ++v.z) {
#if defined(CG_DOT)
      float d = imageLoad(_d, v).r;
      a += d * imageLoad(_q, v).r;
#ifdef CG_FIRST
      b += d * d;
#endif
#elif defined(CG_UPDATE)
      imageStore(_x, v, vec4(imageLoad(_x, v).r + _alpha * imageLoad(_d, v).r));
      float r = imageLoad(_r, v).r - _alpha * imageLoad(_q, v).r;
      imageStore(_r, v, vec4(r));
      a += r * r;
#elif defined(CG_FIRST)
      imageStore(_p, v, vec4((1.0 + _beta) * imageLoad(_r, v).r + _alpha * _beta * imageLoad(_q, v).r));
#else
      imageStore(_p, v, vec4(imageLoad(_r, v).r + _beta * imageLoad(_p, v).r));
#endif
    }
  }
#if defined(CG_DOT) || defined(CG_UPDATE)
  uint i = gl_LocalInvocationIndex;
  s_a[i] = a;
  s_b[i] = b;
  barrier();
  for (uint stride = 32u; stride > 0u; stride >>= 1) {
    if (i < stride) {
      s_a[i] += s_a[i + stride];
      s_b[i] += s_b[i + stride];
    }
    barrier();
  }
  if (i == 0u) {
    uint group = gl_WorkGroupID.x + gl_NumWorkGroups.x * (gl_WorkGroupID.y + gl_NumWorkGroups.y * gl_WorkGroupID.z);
    _partials[_offset + 2 * int(group)] = s_a[0];
    _partials[_offset + 2 * int(group) + 1] = s_b[0];
  }
#endif
}
