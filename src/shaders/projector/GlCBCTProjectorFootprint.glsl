#pragma once
// The separable footprint of a voxel on the detector, shared by the footprint forward projection (a gather per
// pixel, GlCBCTProjectorFootprintForward.frag) and the footprint backprojection (a gather per voxel,
// GlCBCTProjectorBackward.glsl with FOOTPRINTS): both evaluate the weight of a voxel on a pixel with this code,
// so the two are each other's transpose to float rounding.
//
// A voxel's footprint is a trapezoid across the detector's columns (u: the four corners of the voxel's section
// across its axial axis, projected) times a rectangle along its rows (v: the centre moved half a voxel either
// way along the axial axis, projected). The axial axis is the voxel axis whose projection runs most along v.
// The voxel's weight on a pixel is the ray density at its centre (its sum over the detector) times the shares
// of the trapezoid and of the rectangle that fall on the pixel: the sums keep the line integrals' mass at every
// ratio of voxel to pixel, and no pattern locks onto where the voxel centres fall between pixels.
// A footprint covers at most `most` pixels either way from its first one (the caller bounds the loops that
// walk them); pixels beyond count 0 on both sides alike.

struct Curve {
  vec2 offset;
  float radius;
  float ratio;  // the detector's vertical ratio
  vec2 principal;
};

struct Footprint {
  vec4 tau;     // the trapezoid's corners along u, in pixels, ascending
  vec2 rows;    // the rectangle along v, in pixels, ascending
  ivec2 first;  // the first pixel along u and v
  ivec2 count;  // pixels along u and v (0: no footprint)
  float g;      // the voxel's sum over the detector
};

// A flat detector's curve: its coordinates are the flat ones.
Curve flatCurve() {
  Curve cv;
  cv.offset = vec2(0.0);
  cv.radius = 1.0;
  cv.ratio = 1.0;
  cv.principal = vec2(0.0);
  return cv;
}

#ifdef FRAME_CURVES
// Frame j's curve, from the per-frame arrays the program declares before this file (curved detectors).
Curve curveOf(int j) {
  Curve cv = flatCurve();
#ifdef CYLINDRICAL_DETECTOR
  cv.offset = _offsetsCurvature[j];
  cv.radius = _radiiCurvature[j];
  cv.ratio = _detVerRatios[j];
  cv.principal = _principalPoints[j];
#endif
  return cv;
}
#endif

// The arc tangent to float rounding: llvmpipe's is some 1e-6 off, which a curved detector's radius (several
// widths) makes a few ten-thousandths of a pixel at every footprint corner. The angle halved twice, then five
// terms of the series: what they leave is below float rounding up to 45 degrees, wider than any fan.
float footprintAtan(float x) {
  float y = x / (1.0 + sqrt(1.0 + x * x));
  y = y / (1.0 + sqrt(1.0 + y * y));
  float y2 = y * y;
  return 4.0 * y * (1.0 - y2 * (1.0 / 3.0 - y2 * (1.0 / 5.0 - y2 * (1.0 / 7.0 - y2 * (1.0 / 9.0)))));
}

// Normalised flat detector coordinates to those of the detector (curved: arc length over the width).
vec2 footprintOnDetector(vec2 uv, Curve c) {
#ifdef CYLINDRICAL_DETECTOR
  float gamma = footprintAtan((uv.x - c.principal.x) / c.ratio);
  return vec2(c.principal.x + c.radius * gamma + c.offset.x,
              c.principal.y + (uv.y - c.principal.y) * (c.radius / c.ratio) * cos(gamma) + c.offset.y);
#else
  return uv;
#endif
}

// The rectangle half of a footprint: the rows the voxel's rectangle along v covers and the voxel's sum over the
// detector. `m` takes voxel coordinates (index + 0.5) to (u w, v w, -, w); n0, n1, n2 are the ray density's
// vectors. Where a frame keeps each voxel column (along `axis`) on one span of detector columns at one depth
// (GlCBCTProjectorFootprintColumns.comp), this is all of the footprint that varies along the column.
struct FootprintRows {
  vec2 rows;  // the rectangle along v, in pixels, ascending
  int first;  // the first row
  int count;  // rows (0: none)
  float g;    // the voxel's sum over the detector
};

FootprintRows footprintRowsOf(mat4 m, vec3 n0, vec3 n1, vec3 n2, vec3 centre, int axis, ivec2 size, int most,
                              Curve cv) {
  FootprintRows f;
  vec4 h = m * vec4(centre, 1.0);
  vec4 ea = 0.5 * m[axis];
  vec4 pa = h - ea, pz = h + ea;
  vec2 n = vec2(size);
  float r0 = footprintOnDetector(pa.xy / pa.w, cv).y * n.y;
  float r1 = footprintOnDetector(pz.xy / pz.w, cv).y * n.y;
  f.rows = vec2(min(r0, r1), max(r0, r1));
  vec3 q = h.w * n0 - h.y * n1 - h.x * n2;
  float iw = 1.0 / h.w;
  f.g = length(q) * abs(iw * iw * iw);
#ifdef CYLINDRICAL_DETECTOR
  float gamma = footprintAtan((h.x * iw - cv.principal.x) / cv.ratio);
  float cg = cos(gamma), k = cv.radius / cv.ratio;
  f.g *= k * k * cg * cg * cg;
#endif
  bool valid = min(min(pa.w, pz.w), h.w) > 0.0 && f.rows.y > f.rows.x && f.rows.y > 0.0 && f.rows.x < n.y;
  float lo = clamp(floor(f.rows.x), 0.0, n.y - 1.0), hi = clamp(floor(f.rows.y), 0.0, n.y - 1.0);
  f.first = int(lo);
  f.count = valid ? min(int(hi) - f.first + 1, most) : 0;
  return f;
}

// The share of the rectangle on row `py`.
float footprintRowsShare(FootprintRows f, int py) {
  return max(0.0, min(float(py + 1), f.rows.y) - max(float(py), f.rows.x)) / (f.rows.y - f.rows.x);
}

// Four values in order.
vec4 ascending(vec4 t) {
  float s0 = min(t.x, t.y), s1 = max(t.x, t.y), s2 = min(t.z, t.w), s3 = max(t.z, t.w);
  float x = max(s0, s2), y = min(s1, s3);
  return vec4(min(s0, s2), min(x, y), max(x, y), max(s1, s3));
}

Footprint footprintOf(mat4 m, vec3 n0, vec3 n1, vec3 n2, vec3 centre, int axis, ivec2 size, ivec2 most, Curve cv) {
  Footprint f;
  FootprintRows r = footprintRowsOf(m, n0, n1, n2, centre, axis, size, most.y, cv);
  vec4 h = m * vec4(centre, 1.0);
  int b = axis == 0 ? 1 : 0, c = axis == 2 ? 1 : 2;
  vec4 eb = 0.5 * m[b], ec = 0.5 * m[c];
  vec4 p0 = h - eb - ec, p1 = h + eb - ec, p2 = h - eb + ec, p3 = h + eb + ec;
  float least = min(min(p0.w, p1.w), min(p2.w, p3.w));
  vec2 n = vec2(size);
  float t0 = footprintOnDetector(p0.xy / p0.w, cv).x * n.x;
  float t1 = footprintOnDetector(p1.xy / p1.w, cv).x * n.x;
  float t2 = footprintOnDetector(p2.xy / p2.w, cv).x * n.x;
  float t3 = footprintOnDetector(p3.xy / p3.w, cv).x * n.x;
  f.tau = ascending(vec4(t0, t1, t2, t3));
  f.rows = r.rows;
  f.g = r.g;
  bool valid = least > 0.0 && r.count > 0 && f.tau.w > f.tau.x && f.tau.w > 0.0 && f.tau.x < n.x;
  // Clamped in float first: a footprint far off the detector has no integer of its own.
  float lo = clamp(floor(f.tau.x), 0.0, n.x - 1.0), hi = clamp(floor(f.tau.w), 0.0, n.x - 1.0);
  f.first = ivec2(int(lo), r.first);
  f.count = valid ? ivec2(min(int(hi) - int(lo) + 1, most.x), r.count) : ivec2(0);
  return f;
}

// A trapezoid (height 1, corners ascending) with the reciprocals its integrals take: three divisions a
// trapezoid, however many pixels' shares are taken of it.
struct Trapezoid {
  vec4 tau;
  float halfInverseRise, halfInverseFall, inverseArea;  // 0 for a side (or a trapezoid) of no width
};

Trapezoid trapezoidOf(vec4 tau) {
  Trapezoid t;
  t.tau = tau;
  float rise = tau.y - tau.x, fall = tau.w - tau.z, area = 0.5 * (tau.w + tau.z - tau.y - tau.x);
  t.halfInverseRise = rise > 0.0 ? 0.5 / rise : 0.0;
  t.halfInverseFall = fall > 0.0 ? 0.5 / fall : 0.0;
  t.inverseArea = area > 0.0 ? 1.0 / area : 0.0;
  return t;
}

// The integral of the trapezoid from its start up to x.
float trapezoidUpTo(Trapezoid t, float x) {
  vec4 T = t.tau;
  float a = clamp(x, T.x, T.y), b = clamp(x, T.z, T.w);
  return (a - T.x) * (a - T.x) * t.halfInverseRise + (clamp(x, T.y, T.z) - T.y) + 0.5 * (T.w - T.z) -
         (T.w - b) * (T.w - b) * t.halfInverseFall;
}

// The trapezoid's share on pixel column `px`.
float trapezoidShare(Trapezoid t, int px) {
  return (trapezoidUpTo(t, float(px + 1)) - trapezoidUpTo(t, float(px))) * t.inverseArea;
}

// The share of the footprint's trapezoid on column `px`.
float footprintColumnShare(Footprint f, int px) { return trapezoidShare(trapezoidOf(f.tau), px); }

// The share of the rectangle on row `py`.
float footprintRowShare(Footprint f, int py) {
  FootprintRows r;
  r.rows = f.rows;
  return footprintRowsShare(r, py);
}

// Whether `pixel` is one of the footprint's.
bool footprintCovers(Footprint f, ivec2 pixel) {
  ivec2 k = pixel - f.first;
  return all(greaterThanEqual(k, ivec2(0))) && all(lessThan(k, f.count));
}

// The weight of the voxel on a pixel from its shares: the same product on both sides.
float footprintWeight(Footprint f, float columnShare, float rowShare) {
  return (columnShare * rowShare) * f.g;
}
