#version 450 compatibility
// The projector's input as its deformation and mask show it, one slice (volumes) or one frame at a time:
// pixel p of the slice holds the stored value at p + deformIn_offset(p) (trilinear, 0 outside the grid; an
// axis of one voxel reads its only voxel) and 0 where maskIn_inside(p) is false. The projector then samples
// what this writes as it would sample the stored input.
//
// Includes: "deformIn" (vec3 deformIn_offset(ivec2 p): voxel offsets of the slice) and "maskIn"
// (bool maskIn_inside(ivec2 p) for the slice). A texel t of _src stands for the real value t * _inScale +
// _inShift (frames stored as integers with a shift and scale); beyond the grid the value is 0.
in vec3 tc;
layout(location = 0) out vec4 _fragOut;
uniform float _inScale = 1.0;
uniform float _inShift = 0.0;

#ifdef VOLUME
uniform sampler3D _src;
uniform int _slice = 0;
float _fetch(ivec3 k) { return texelFetch(_src, k, 0).r * _inScale + _inShift; }
ivec3 _size() { return textureSize(_src, 0); }
#else
uniform sampler2D _src;
const int _slice = 0;
float _fetch(ivec3 k) { return texelFetch(_src, k.xy, 0).r * _inScale + _inShift; }
ivec3 _size() { return ivec3(textureSize(_src, 0), 1); }
#endif

float _storedAt(vec3 q, ivec3 size) {
  // An axis of one voxel reads its only voxel: weight 1 at index 0, 0 beyond.
  bvec3 single = equal(size, ivec3(1));
  vec3 f = floor(q);
  vec3 w = mix(q - f, vec3(0.0), single);
  ivec3 i0 = mix(ivec3(f), ivec3(0), single);
  float sum = 0.0;
  for (int c = 0; c < 8; ++c) {
    ivec3 o = ivec3(c & 1, (c >> 1) & 1, (c >> 2) & 1);
    vec3 wc = mix(1.0 - w, w, vec3(o));
    float weight = wc.x * wc.y * wc.z;
    ivec3 k = i0 + o;
    if (weight == 0.0 || any(lessThan(k, ivec3(0))) || any(greaterThanEqual(k, size))) continue;
    sum += weight * _fetch(k);
  }
  return sum;
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec3 v = ivec3(p, _slice);
#ifdef INCLUDE_deformIn
  float value = _storedAt(vec3(v) + deformIn_offset(p), _size());
#else
  float value = _fetch(v);
#endif
#ifdef INCLUDE_maskIn
  if (!maskIn_inside(p)) value = 0.0;
#endif
  _fragOut = vec4(value);
}
