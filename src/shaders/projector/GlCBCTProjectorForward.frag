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
// volumes with their shift and scale need no float copy). "maskIn" and "deformIn" are evaluated along the
// rays: a sample at p shows the stored value at q = p + d(p) (vec3 deformIn_offset(vec3 p): d in texture
// coordinates, read at every sample; beyond the grid the stored
// values are 0) where the voxel p lies in is inside the mask (bool maskIn_inside(vec3 p)), else 0. The renderer
// runs both sides of a branch, so every texture read written here costs at every sample.
//
// Includes: "maskOut" (the projection mask: pixels outside receive 0; with "deformOut" asked at the displaced
// position, bool maskOut_insideAt(vec2 uv)), "deformOut" (the inverse deformation of the projections: a pixel
// takes the ray through its displaced position), "exprIn" (the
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

// The texel value at q, trilinear and clamped to the edge as the sampler filters. An 8-bit texture is
// interpolated here in float precision (VOLUME_8BIT): the renderer filters 8-bit texels with 8-bit weights,
// up to 0.23 % off the same values in float.
float volumeTexel(vec3 q) {
#if defined(VOLUME_8BIT) && !defined(VOLUME_NEAREST)
  ivec3 size = textureSize(_vol, 0);
  vec3 t = q * vec3(size) - 0.5;
  vec3 f = floor(t), w = t - f;
  ivec3 i0 = clamp(ivec3(f), ivec3(0), size - 1), i1 = clamp(ivec3(f) + 1, ivec3(0), size - 1);
  float c000 = texelFetch(_vol, i0, 0).r, c100 = texelFetch(_vol, ivec3(i1.x, i0.y, i0.z), 0).r;
  float c010 = texelFetch(_vol, ivec3(i0.x, i1.y, i0.z), 0).r, c110 = texelFetch(_vol, ivec3(i1.xy, i0.z), 0).r;
  float c001 = texelFetch(_vol, ivec3(i0.xy, i1.z), 0).r, c101 = texelFetch(_vol, ivec3(i1.x, i0.y, i1.z), 0).r;
  float c011 = texelFetch(_vol, ivec3(i0.x, i1.yz), 0).r, c111 = texelFetch(_vol, i1, 0).r;
  float y0 = mix(mix(c000, c100, w.x), mix(c010, c110, w.x), w.y);
  float y1 = mix(mix(c001, c101, w.x), mix(c011, c111, w.x), w.y);
  return mix(y0, y1, w.z);
#else
  return texture(_vol, q).r;
#endif
}

// The real value stored at q; with a deformation (samples moved beyond the grid) zero there.
float storedAt(vec3 q) {
#ifdef INCLUDE_deformIn
  // The sample clamped to the edge (the sampler's fast path) times the weight the taps inside the grid have is
  // the zero-bordered trilinear value.
  vec3 n = vec3(textureSize(_vol, 0));
#ifdef VOLUME_NEAREST
  vec3 c = vec3(all(greaterThanEqual(q, vec3(0.0))) && all(lessThan(q, vec3(1.0))) ? 1.0 : 0.0);
#else
  vec3 c = clamp(min(q * n + 0.5, n + 0.5 - q * n), 0.0, 1.0);
#endif
  return (_inScale * volumeTexel(q) + _inShift) * (c.x * c.y * c.z);
#else
  return _inScale * volumeTexel(q) + _inShift;
#endif
}

// The volume's real value at texture coordinate p as shown (outside the mask 0).
float volumeAt(vec3 p) {
#ifdef INCLUDE_maskIn
  if (!maskIn_inside(p)) return 0.0;
#endif
#ifdef INCLUDE_deformIn
  return storedAt(deformIn_position(p));
#else
  return storedAt(p);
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
  // Where the frames as shown meet this pixel's ray: their mask lies there.
  vec2 shownUv = uv;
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
    // Every sample reads the displacement where it lies (the field has a node per voxel): read less often, a
    // deformation varying over a few voxels moves the samples off by voxels.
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
#ifdef INCLUDE_deformOut
  // The backprojection asks the mask at the undisplaced position of the frames as shown: the transpose.
  if (!maskOut_insideAt(shownUv)) sum = 0.0;
#else
  if (!maskOut_inside(ivec3(pixel, 0))) sum = 0.0;
#endif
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
