#version 450 compatibility
// Footprint forward projection: one fragment per detector pixel gathers every voxel whose separable footprint
// (GlCBCTProjectorFootprint.glsl) covers the pixel, times its weight there. The footprint backprojection
// (GlCBCTProjectorBackward.glsl with FOOTPRINTS) gathers the same weights per voxel: the two are each other's
// transpose, and both integrate the voxels over the pixel's area at any ratio of voxel to pixel.
//
// The voxels are found slice by slice along the axis the pixel's central ray runs most along (voxel
// coordinates): the four rays through the pixel's corners, taken through a slab a quarter of a voxel thicker
// than the slice on both faces, bound the candidates' centres with three quarters of a voxel to spare (the
// footprint's rectangle may reach a little beyond the voxel's own outline). A draw takes the slices
// _sliceFirst ... _sliceFirst + _sliceCount - 1 of that axis and the caller adds the draws (blending):
// llvmpipe ends every loop of an invocation after 65535 iterations in all, and the caller keeps a draw's
// candidates well below that.
//
// Uniforms: _matrix takes voxel coordinates (index + 0.5) to (u w, v w, -, w), _density its three ray-density
// vectors (both exactly as the backprojection gets them), _inverse its inverse and _source the source in voxel
// coordinates. Several frames may share the render target: the frame's pixels start at _tileOrigin. The
// volume's mask ("maskIn") zeroes a voxel, the frames' ("maskOut") a pixel.
in vec3 tc;
layout(location = 0) out vec4 _fragOut;

uniform sampler3D _vol;
uniform ivec3 _size;
uniform ivec2 _frameSize;
uniform mat4 _matrix;
uniform mat4 _inverse;
uniform vec3 _density[3];
uniform vec3 _source;
uniform int _footprintAxis;
uniform ivec2 _footprintMost;
uniform int _sliceFirst;
uniform int _sliceCount;
uniform ivec2 _tileOrigin = ivec2(0);
uniform float _inScale = 1.0;
uniform float _inShift = 0.0;
uniform float _typeShift = 0.0;
uniform float _typeScale = 1.0;
uniform float _imgShift = 0.0;
uniform float _imgScale = 1.0;
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetCurvature;
uniform float _radiusCurvature;
uniform float _detVerRatio;
uniform vec2 _principalPoint;
#endif

#include "GlCBCTProjectorFootprint.glsl"

#ifdef FOOTPRINT_TABLE
// The frame's footprints, computed once a voxel (GlCBCTProjectorFootprintTable.comp): the very numbers the
// program would compute here, read instead of computed again for each pixel.
uniform samplerBuffer _table;
uniform int _tableFirst;

Footprint footprintAt(ivec3 k) {
  int i = 3 * (_tableFirst + k.x + _size.x * (k.y + _size.y * k.z));
  Footprint f;
  f.tau = texelFetch(_table, i);
  vec4 r = texelFetch(_table, i + 1);
  f.rows = r.xy;
  f.g = r.z;
  vec4 span = texelFetch(_table, i + 2);
  f.first = ivec2(span.xy);
  f.count = ivec2(span.zw);
  return f;
}
#endif

#ifdef FOOTPRINT_COLUMNS
// A frame that keeps every voxel column on one span of detector columns (GlCBCTProjectorFootprintColumns.comp):
// the pixel's value was summed with three others of its column (PIXEL_SUMS in GlCBCTProjectorFootprintColumns.frag),
// row 4 q + i in component i of texel (u, _pixelOrigin + q).
uniform sampler2D _pixelSums;
uniform int _pixelOrigin;
#endif

// The volume's real value at voxel k.
float voxelValue(ivec3 k) {
  vec3 p = (vec3(k) + 0.5) / vec3(_size);
#ifdef INCLUDE_maskIn
  if (!maskIn_inside(p)) return 0.0;
#endif
#ifdef INCLUDE_exprIn
  return exprIn_value(p, vec4(0.0)).r;
#else
  return _inScale * texelFetch(_vol, k, 0).r + _inShift;
#endif
}

// The point of the line through the source and flat detector position uv.
vec3 rayPoint(vec2 uv) {
  vec4 h = _inverse * vec4(uv, 0.0, 1.0);
  return h.xyz / h.w;
}

void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy) - _tileOrigin;
  float sum = 0.0;
#ifdef FOOTPRINT_COLUMNS
  sum = texelFetch(_pixelSums, ivec2(pixel.x, _pixelOrigin + (pixel.y >> 2)), 0)[pixel.y & 3];
#else
  vec2 n = vec2(_frameSize);
  vec2 lo = vec2(pixel) / n, hi = vec2(pixel + 1) / n;
  vec2 centre = (vec2(pixel) + 0.5) / n;
  Curve cv = flatCurve();
#ifdef CYLINDRICAL_DETECTOR
  cv.offset = _offsetCurvature;
  cv.radius = _radiusCurvature;
  cv.ratio = _detVerRatio;
  cv.principal = _principalPoint;
  // The curved pixel as a box on the tangent flat detector: u maps monotonically; v scales by 1 / cos of the
  // fan angle, least at the angle nearest 0.
  float r = _radiusCurvature, d = _detVerRatio;
  vec2 pp = _principalPoint, off = _offsetCurvature;
  float g0 = (lo.x - off.x - pp.x) / r, g1 = (hi.x - off.x - pp.x) / r, gc = (centre.x - off.x - pp.x) / r;
  float cLeast = min(cos(g0), cos(g1));
  float cMost = g0 <= 0.0 && g1 >= 0.0 ? 1.0 : max(cos(g0), cos(g1));
  float a0 = (lo.y - off.y - pp.y) * d / r, a1 = (hi.y - off.y - pp.y) * d / r;
  vec4 vs = vec4(a0 / cLeast, a0 / cMost, a1 / cLeast, a1 / cMost);
  lo = vec2(pp.x + d * tan(g0), pp.y + min(min(vs.x, vs.y), min(vs.z, vs.w)));
  hi = vec2(pp.x + d * tan(g1), pp.y + max(max(vs.x, vs.y), max(vs.z, vs.w)));
  centre = vec2(pp.x + d * tan(gc), pp.y + (centre.y - off.y - pp.y) * d / (r * cos(gc)));
#endif
  vec3 s = _source;
  vec3 dc = rayPoint(centre) - s;
  vec3 ad = abs(dc);
  int a = ad.x >= ad.y && ad.x >= ad.z ? 0 : (ad.y >= ad.z ? 1 : 2);
  int b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  vec3 corner[4];
  corner[0] = rayPoint(lo) - s;
  corner[1] = rayPoint(vec2(hi.x, lo.y)) - s;
  corner[2] = rayPoint(vec2(lo.x, hi.y)) - s;
  corner[3] = rayPoint(hi) - s;
  bool bounded = true;
  for (int k = 0; k < 4; ++k) bounded = bounded && abs(corner[k][a]) > 1e-6 * length(corner[k]);
  ivec3 size = _size;
  int last = min(_sliceFirst + _sliceCount, size[a]);
  vec3 n0 = _density[0], n1 = _density[1], n2 = _density[2];
  for (int sl = _sliceFirst; sl < last; ++sl) {
    vec2 bmin = vec2(1e30), bmax = vec2(-1e30);
    for (int e = 0; e < 2; ++e) {
      float plane = float(sl) + (e == 0 ? -0.25 : 1.25);
      for (int k = 0; k < 4; ++k) {
        float t = (plane - s[a]) / corner[k][a];
        vec3 p = s + t * corner[k];
        bmin = min(bmin, vec2(p[b], p[c]));
        bmax = max(bmax, vec2(p[b], p[c]));
      }
    }
    // Voxel centres (index + 0.5) within the box widened by three quarters of a voxel.
    ivec2 i0 = bounded ? ivec2(clamp(ceil(bmin - 1.25), vec2(0.0), vec2(size[b], size[c]))) : ivec2(0);
    ivec2 i1 = bounded ? ivec2(clamp(floor(bmax + 0.25), vec2(-1.0), vec2(size[b] - 1, size[c] - 1)))
                       : ivec2(size[b] - 1, size[c] - 1);
    for (int ib = i0.x; ib <= i1.x; ++ib) {
      for (int ic = i0.y; ic <= i1.y; ++ic) {
        ivec3 k;
        k[a] = sl;
        k[b] = ib;
        k[c] = ic;
#ifdef FOOTPRINT_TABLE
        Footprint f = footprintAt(k);
#else
        Footprint f = footprintOf(_matrix, n0, n1, n2, vec3(k) + 0.5, _footprintAxis, _frameSize, _footprintMost, cv);
#endif
        if (footprintCovers(f, pixel)) {
          float w = footprintWeight(f, footprintColumnShare(f, pixel.x), footprintRowShare(f, pixel.y));
          if (w != 0.0) sum += voxelValue(k) * w;
        }
      }
    }
  }
#endif
#ifdef INCLUDE_maskOut
  if (!maskOut_inside(ivec3(pixel, 0))) sum = 0.0;
#endif
#ifdef INTEGER
  _fragOut = vec4(((sum + _imgShift) * _imgScale - _typeShift) / _typeScale);
#else
  _fragOut = vec4((sum + _imgShift) * _imgScale);
#endif
}
