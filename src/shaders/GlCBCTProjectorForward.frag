#version 450 compatibility
// Ray-driven cone-beam forward projection: one fragment per detector pixel. The pixel's ray runs from
// the source through the pixel centre; it is clipped to the volume box and the volume is integrated
// along it with the midpoint rule (trilinear samples, steps of at most one voxel along each axis). The
// result is a line integral in mm times the volume's values.
//
// Coordinates: _matInv takes normalised detector coordinates (u, v in [0, 1], origin at the top-left,
// third component a depth of the matrix' own choosing, 0 lying in front of the source) back to the
// volume's centred physical coordinates; _source is the source there (computed once per frame).
// Several frames may share the render target: the frame's pixels start at _tileOrigin.
//
// The volume is sampled as stored: _inScale and _inShift take its texels to real values (8, 16 and 32-bit
// volumes with their shift and scale need no float copy). "maskIn" and "deformIn" are evaluated at every
// sample: without a deformation a sample is the volume's value times its mask, interpolated as the volume is
// (so the projection is that of the masked volume: float maskIn_weight(vec3 p) is the mask filtered like the
// volume, float maskIn_at(ivec3 k) the mask of voxel k, 0 or 1); with one (vec3 deformIn_position(vec3 p): where
// the deformation shows the stored value of p, beyond the grid the stored values are 0) the moved sample times
// the filtered mask at p.
//
// Includes: "maskOut" (the projection mask: pixels outside receive 0), "deformOut" (the inverse
// deformation of the projections: a pixel takes the ray through its displaced position), "exprIn" (the
// input expression, sampled at the ray's points in place of _vol, see exprInSample) and "exprOut" (the output expression: the
// pixel receives its value with the line integral as its Variable).
in vec3 tc;
layout(location = 0) out vec4 _fragOut;

uniform vec2 _halfPixel;
uniform vec3 _vbox;
uniform sampler3D _vol;
uniform float _step;        // 1 / volume width
uniform vec3 _spacing;
uniform vec3 _source;
uniform float _typeShift = 0.0;
uniform float _typeScale = 1.0;
uniform float _imgShift = 0.0;
uniform float _imgScale = 1.0;
uniform float _inScale = 1.0;
uniform float _inShift = 0.0;
uniform mat4 _matInv;
uniform ivec2 _tileOrigin = ivec2(0);
// Texture coordinates outside which every sample reads zeros only.
uniform vec3 _occupiedLo = vec3(0.0);
uniform vec3 _occupiedHi = vec3(1.0);
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetCurvature;
uniform float _radiusCurvature;
uniform float _detVerRatio;
uniform vec2 _principalPoint;
#endif

#ifdef INCLUDE_exprIn
// The input expression at texture coordinate p: its values at the voxel centres, interpolated trilinearly
// (clamped to the edge, like the volume's own filter) with EXPRIN_TRILINEAR, else the nearest voxel's.
float exprInSample(vec3 p) {
  vec3 size = vec3(exprIn_size);
#ifdef EXPRIN_TRILINEAR
  vec3 q = p * size - 0.5;
  vec3 f = floor(q), w = q - f;
  float sum = 0.0;
  for (int c = 0; c < 8; ++c) {
    vec3 o = vec3(float(c & 1), float((c >> 1) & 1), float((c >> 2) & 1));
    vec3 wc = mix(1.0 - w, w, o);
    float weight = wc.x * wc.y * wc.z;
    if (weight == 0.0) continue;
    vec3 k = clamp(f + o, vec3(0.0), size - 1.0);
    sum += weight * exprIn_value((k + 0.5) / size, vec4(0.0)).r;
  }
  return sum;
#else
  return exprIn_value((floor(clamp(p * size, vec3(0.0), size - 1.0)) + 0.5) / size, vec4(0.0)).r;
#endif
}
#endif

#ifdef INCLUDE_maskIn
// The trilinear value of the volume times its mask at p, tap by tap (clamped to the edge as the sampler is).
float maskedTaps(vec3 p) {
  ivec3 size = textureSize(_vol, 0);
  vec3 q = p * vec3(size) - 0.5;
  vec3 f = floor(q), w = q - f;
  ivec3 i0 = ivec3(f);
  float sum = 0.0, weight = 0.0;
  for (int c = 0; c < 8; ++c) {
    ivec3 o = ivec3(c & 1, (c >> 1) & 1, (c >> 2) & 1);
    vec3 wc = mix(1.0 - w, w, vec3(o));
    ivec3 k = clamp(i0 + o, ivec3(0), size - 1);
    float wk = wc.x * wc.y * wc.z * maskIn_at(k);
    sum += wk * texelFetch(_vol, k, 0).r;
    weight += wk;
  }
  return _inScale * sum + _inShift * weight;
}
#endif

// The volume's real value at texture coordinate p.
float volumeAt(vec3 p) {
#ifdef INCLUDE_deformIn
  // The sampler reads zero texels beyond the grid; the shift counts only for the weight of voxels inside it.
  vec3 q = deformIn_position(p);
  vec3 n = vec3(textureSize(_vol, 0));
#ifdef VOLUME_NEAREST
  vec3 c = vec3(all(greaterThanEqual(q, vec3(0.0))) && all(lessThan(q, vec3(1.0))) ? 1.0 : 0.0);
#else
  vec3 c = clamp(min(q * n + 0.5, n + 0.5 - q * n), 0.0, 1.0);
#endif
  float value = _inScale * texture(_vol, q).r + _inShift * (c.x * c.y * c.z);
#ifdef INCLUDE_maskIn
  value *= maskIn_weight(p);
#endif
  return value;
#else
#ifdef INCLUDE_maskIn
  // The mask filtered as the volume is: 1 where every tap is inside (the plain sample), 0 where none is.
  float m = maskIn_weight(p);
  if (m == 0.0) return 0.0;
  if (m < 1.0) return maskedTaps(p);
#endif
  return _inScale * texture(_vol, p).r + _inShift;
#endif
}

vec3 safeInverse(vec3 d) {
  return vec3(abs(d.x) > 1e-12 ? 1.0 / d.x : 1e12, abs(d.y) > 1e-12 ? 1.0 / d.y : 1e12,
              abs(d.z) > 1e-12 ? 1.0 / d.z : 1e12);
}

void main() {
  vec2 uv = tc.xy;
  ivec2 pixel = ivec2(gl_FragCoord.xy) - _tileOrigin;
#ifdef INCLUDE_deformOut
  uv = deformOut_position(uv, pixel);
#endif
#ifdef CYLINDRICAL_DETECTOR
  // Curved detector coordinates (arc length over the width) to those of the tangent flat detector.
  float gamma = (uv.x - _offsetCurvature.x - _principalPoint.x) / _radiusCurvature;
  uv.y = _principalPoint.y + (uv.y - _offsetCurvature.y - _principalPoint.y) * _detVerRatio / (_radiusCurvature * cos(gamma));
  uv.x = _principalPoint.x + _detVerRatio * tan(gamma);
#endif
  vec3 src = _source;
  vec4 ph = _matInv * vec4(uv, 0.0, 1.0);
  vec3 dir = normalize(ph.xyz / ph.w - src);
  if (ph.w < 0.0) dir = -dir;  // the point lay behind the source

  // Clip the ray to the box [-_vbox/2, _vbox/2].
  vec3 halfBox = 0.5 * _vbox;
  vec3 inv = safeInverse(dir);
  vec3 t0 = (-halfBox - src) * inv;
  vec3 t1 = (halfBox - src) * inv;
  vec3 tmin = min(t0, t1), tmax = max(t0, t1);
  float tNear = max(max(max(tmin.x, tmin.y), tmin.z), 0.0);
  float tFar = min(min(tmax.x, tmax.y), tmax.z);

  float sum = 0.0;
  if (tFar > tNear) {
    // At most one voxel along every axis per step (oblique rays take longer steps): the trilinear
    // samples still meet every slice across the ray's main direction, at half the cost of half-voxel steps.
    float stepLength = 1.0 / max(max(abs(dir.x) / _spacing.x, abs(dir.y) / _spacing.y), abs(dir.z) / _spacing.z);
    int n = max(1, int(ceil((tFar - tNear) / stepLength)));
    float h = (tFar - tNear) / float(n);
    // March in texture coordinates.
    vec3 p0 = (src + dir * (tNear + 0.5 * h)) / _vbox + 0.5;
    vec3 dp = dir * h / _vbox;
    // Only the samples inside the occupied box are taken, on the grid of the whole box's samples (the
    // others add zeros), with one sample to spare at either end.
    vec3 invDp = safeInverse(dp);
    vec3 k0 = (_occupiedLo - p0) * invDp, k1 = (_occupiedHi - p0) * invDp;
    vec3 kmin = min(k0, k1), kmax = max(k0, k1);
    float first = clamp(floor(max(max(kmin.x, kmin.y), kmin.z)), 0.0, float(n));
    float last = clamp(ceil(min(min(kmax.x, kmax.y), kmax.z)) + 1.0, 0.0, float(n));
    vec3 p = p0 + first * dp;
    for (int k = int(first); k < int(last); ++k) {
#ifdef INCLUDE_exprIn
      sum += exprInSample(p);
#else
      sum += volumeAt(p);
#endif
      p += dp;
    }
    sum *= h;
  }
#ifdef INCLUDE_maskOut
  if (!maskOut_inside(ivec3(pixel, 0))) sum = 0.0;
#endif
#ifdef INCLUDE_exprOut
  sum = exprOut_value(vec3((vec2(pixel) + 0.5) / vec2(exprOut_size.xy), 0.5), vec4(sum)).r;
#endif
#ifdef INTEGER
  _fragOut = vec4(((sum + _imgShift) * _imgScale - _typeShift) / _typeScale);
#else
  _fragOut = vec4((sum + _imgShift) * _imgScale);
#endif
}
