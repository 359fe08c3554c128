#version 450 compatibility
// Forward projection as the exact transpose of the voxel-driven backprojection (GlCBCTProjectorBackward.glsl):
// one fragment per detector pixel gathers every voxel whose projection the backprojection would sample with a
// weight on this pixel, times that weight. For voxel x projecting to (u, v): the ray density g(x) (voxel volume
// over the pixel area times the density of rays through the voxel, so the sums are line integrals in mm), times
// the bilinear weight of this pixel at (u, v) with the texel indices clamped to the frame (the backprojection's
// edge clamp; NEAREST_FRAMES: 1 on the pixel u lies in), where (u, v) lies on the detector and, with "maskOut",
// inside the frame's mask. The volume's values are those of its voxels (its mask, "maskIn", zeroes a voxel).
//
// The voxels are found slice by slice along the axis the pixel's central ray runs most along (voxel
// coordinates): on each slice the four rays through the corners of the pixel's reach (one pixel beyond its
// centre, bilinear) bound the candidates. A draw takes the slices _sliceFirst ... _sliceFirst + _sliceCount - 1
// of that axis and the caller adds the draws (blending): llvmpipe ends every loop of an invocation after 65535
// iterations in all, and the caller keeps a draw's candidates well below that.
//
// Uniforms: _matrix takes voxel coordinates (index + 0.5) to (u w, v w, -, w), _density its three ray-density
// vectors (both exactly as the backprojection gets them), _inverse its inverse and _source the source in voxel
// coordinates. Several frames may share the render target: the frame's pixels start at _tileOrigin.
in vec3 tc;
layout(location = 0) out vec4 _fragOut;

uniform sampler3D _vol;
uniform ivec3 _size;
uniform ivec2 _frameSize;
uniform mat4 _matrix;
uniform mat4 _inverse;
uniform vec3 _density[3];
uniform vec3 _source;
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

// The weight of texel `pixel` (one axis of n texels) in the sample at normalised position t.
float texelWeight(float t, int n, int pixel) {
#ifdef NEAREST_FRAMES
  return clamp(int(floor(t * float(n))), 0, n - 1) == pixel ? 1.0 : 0.0;
#else
  float x = clamp(t * float(n) - 0.5, 0.0, float(n - 1));
  return max(0.0, 1.0 - abs(x - float(pixel)));
#endif
}

// The point of the line through the source and flat detector position uv.
vec3 rayPoint(vec2 uv) {
  vec4 h = _inverse * vec4(uv, 0.0, 1.0);
  return h.xyz / h.w;
}

void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy) - _tileOrigin;
  vec2 n = vec2(_frameSize);
  // The samples that weigh this pixel lie within [lo, hi] (normalised detector coordinates).
#ifdef NEAREST_FRAMES
  vec2 lo = vec2(pixel) / n, hi = vec2(pixel + 1) / n;
#else
  vec2 lo = (vec2(pixel) - 0.5) / n, hi = (vec2(pixel) + 1.5) / n;
#endif
  lo = max(lo, vec2(0.0));
  hi = min(hi, vec2(1.0));
  vec2 centre = (vec2(pixel) + 0.5) / n;
#ifdef CYLINDRICAL_DETECTOR
  // The curved region as a box on the tangent flat detector: u maps monotonically; v scales by 1 / cos of the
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
  float sum = 0.0;
  if (all(lessThanEqual(lo, hi))) {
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
      float plane = float(sl) + 0.5;
      vec2 bmin = vec2(1e30), bmax = vec2(-1e30);
      for (int k = 0; k < 4; ++k) {
        float t = (plane - s[a]) / corner[k][a];
        vec3 p = s + t * corner[k];
        bmin = min(bmin, vec2(p[b], p[c]));
        bmax = max(bmax, vec2(p[b], p[c]));
      }
      // Voxel centres (index + 0.5) within the box, a hair wider for rounding.
      ivec2 i0 = bounded ? ivec2(max(ceil(bmin - 0.5 - 1e-3), vec2(0.0))) : ivec2(0);
      ivec2 i1 = bounded ? ivec2(min(floor(bmax - 0.5 + 1e-3), vec2(size[b] - 1, size[c] - 1)))
                         : ivec2(size[b] - 1, size[c] - 1);
      for (int ib = i0.x; ib <= i1.x; ++ib) {
        for (int ic = i0.y; ic <= i1.y; ++ic) {
          ivec3 k;
          k[a] = sl;
          k[b] = ib;
          k[c] = ic;
          // The backprojection's sample of this voxel, term by term.
          vec4 h = _matrix * vec4(vec3(k) + 0.5, 1.0);
          vec3 q = h.w * n0 - h.y * n1 - h.x * n2;
          float iw = 1.0 / h.w;
          float u = h.x * iw, v = h.y * iw;
          float g = length(q) * abs(iw * iw * iw);
#ifdef CYLINDRICAL_DETECTOR
          float ratio = r / d;
          float gamma = atan((u - pp.x) / d);
          float cg = cos(gamma);
          v = pp.y + (v - pp.y) * ratio * cg + off.y;
          u = pp.x + r * gamma + off.x;
          g *= ratio * ratio * cg * cg * cg;
#endif
          bool inside = h.w > 0.0 && u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0;
#ifdef INCLUDE_maskOut
          inside = inside && maskOut_insideAt(vec2(u, v));
#endif
          float w = texelWeight(u, _frameSize.x, pixel.x) * texelWeight(v, _frameSize.y, pixel.y);
          if (inside && w > 0.0) sum += voxelValue(k) * (g * w);
        }
      }
    }
  }
#ifdef INTEGER
  _fragOut = vec4(((sum + _imgShift) * _imgScale - _typeShift) / _typeScale);
#else
  _fragOut = vec4((sum + _imgShift) * _imgScale);
#endif
}
