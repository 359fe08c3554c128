#pragma once
// What both programs of the footprints by columns share (GlCBCTProjectorFootprintColumns.frag, .comp): the
// frames' uniforms and a voxel's rows evaluated the same way on both sides of the pair.
uniform ivec3 _size;
uniform ivec2 _frameSize;
uniform isamplerBuffer _columnSpans;  // per column: first pixel column, pixel columns, first share, -
uniform samplerBuffer _columnShares;

#ifndef MAX_FRAMES
#define MAX_FRAMES 1
#endif
// Per frame: the voxels' matrix (the table's: no column moves across the detector's columns), the ray density's
// vectors and the detector's curvature.
uniform mat4 _matrices[MAX_FRAMES];
uniform vec3 _density[3 * MAX_FRAMES];
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[MAX_FRAMES];
uniform float _radiiCurvature[MAX_FRAMES];
uniform vec2 _principalPoints[MAX_FRAMES];
uniform float _detVerRatios[MAX_FRAMES];
#endif

#define FRAME_CURVES
#include "GlCBCTProjectorFootprint.glsl"

// What the voxels of one column share in frame j: along the column only the centre's v w and the ray density's
// vector move, both linearly, so a voxel's rows and sum over the detector come from its index alone. Both
// halves of the pair evaluate them so: the same floats.
struct ColumnRows {
  vec4 h0;      // the column's voxel 0 projected
  float dy;     // v w's step a voxel
  float dw;     // w's step a voxel: not 0 where the column changes depth (a tilted column)
  vec3 q0, dq;  // the ray density's vector at voxel 0 and its step
  float vScale, vShift;  // v w to detector rows (pixels)
  float gScale;
  bool front;  // voxel 0 in front of the source
};

ColumnRows columnRowsOf(ivec3 k0, int axis, int j) {
  ColumnRows r;
  mat4 m = _matrices[j];
  vec3 n0 = _density[3 * j], n1 = _density[3 * j + 1], n2 = _density[3 * j + 2];
  vec3 centre = vec3(k0) + 0.5;
  centre[axis] = 0.5;
  r.h0 = m * vec4(centre, 1.0);
  r.dy = m[axis].y;
  r.dw = m[axis].w;
  r.q0 = r.h0.w * n0 - r.h0.y * n1 - r.h0.x * n2;
  // A drifting column's voxels also move along u (m[axis].x is 0 for the others), a tilted one's in depth.
  r.dq = -r.dy * n1 - m[axis].x * n2;
#ifdef TILT
  if (r.dw != 0.0) r.dq += r.dw * n0;
#endif
  float iw = 1.0 / r.h0.w, n = float(_frameSize.y);
  r.vScale = iw * n;
  r.vShift = 0.0;
  r.gScale = abs(iw * iw * iw);
#ifdef CYLINDRICAL_DETECTOR
  Curve cv = curveOf(j);
  float gamma = footprintAtan((r.h0.x * iw - cv.principal.x) / cv.ratio);
  float cg = cos(gamma), k = cv.radius / cv.ratio;
  r.vScale = iw * k * cg * n;
  r.vShift = (cv.principal.y * (1.0 - k * cg) + cv.offset.y) * n;
  r.gScale *= k * k * cg * cg * cg;
#endif
  r.front = r.h0.w > 0.0;
  return r;
}

// The column's rows as the column rows pass stored them (GlCBCTProjectorFootprintColumnRows.comp) from texel
// `at` of _columnRows on.
uniform samplerBuffer _columnRows;

ColumnRows storedColumnRows(int at) {
  ColumnRows r;
  vec4 b = texelFetch(_columnRows, at + 1), q = texelFetch(_columnRows, at + 2), d = texelFetch(_columnRows, at + 3);
  r.h0 = texelFetch(_columnRows, at);
  r.dy = b.x;
  r.dw = b.y;
  r.vScale = b.z;
  r.vShift = b.w;
  r.q0 = q.xyz;
  r.gScale = q.w;
  r.dq = d.xyz;
  r.front = d.w > 0.0;
  return r;
}

// The row of voxel i's face towards voxel i - 1. A voxel's rectangle lies between its two faces, each taken
// once for both voxels beside it: the rectangles tile the column's rows without a gap, on both sides of the pair.
float faceRow(ColumnRows c, int i) {
  float y = c.h0.y + (float(i) - 0.5) * c.dy;
#ifdef TILT
  if (c.dw != 0.0) return y / (c.h0.w + (float(i) - 0.5) * c.dw) * float(_frameSize.y);
#endif
  return y * c.vScale + c.vShift;
}

// Whether voxel i of the column, its rectangle between rows r0 and r1 (its faces' faceRow), has a footprint:
// in front of the source, of some height and on the detector. `g` is its sum over the detector.
bool voxelFootprint(ColumnRows c, int i, float r0, float r1, out float g) {
  bool front = c.front;
#ifdef TILT
  if (c.dw != 0.0) {
    // A tilted column (flat detectors only): each voxel at its own depth.
    float w = c.h0.w + float(i) * c.dw, iw = 1.0 / w;
    g = length(c.q0 + float(i) * c.dq) * abs(iw * iw * iw);
    if (!(min(w - 0.5 * c.dw, w + 0.5 * c.dw) > 0.0)) front = false;
  } else
#endif
    g = length(c.q0 + float(i) * c.dq) * c.gScale;
  float lo = min(r0, r1), hi = max(r0, r1);
  return front && hi > lo && hi > 0.0 && lo < float(_frameSize.y);
}

// The detector row that row coordinate r lies on, the frame's first or last beyond it.
int detectorRow(float r) { return int(clamp(floor(r), 0.0, float(_frameSize.y) - 1.0)); }

// Voxel i of the column, its rectangle between rows r0 and r1.
FootprintRows rowsBetween(ColumnRows c, int i, float r0, float r1) {
  FootprintRows f;
  bool valid = voxelFootprint(c, i, r0, r1, f.g);
  f.rows = vec2(min(r0, r1), max(r0, r1));
  f.first = detectorRow(f.rows.x);
  // Every row the rectangle covers, however many (both directions take them by their rows); a voxel without a
  // footprint gets a rectangle below the detector, where every row's share of it is exactly 0.
  f.count = valid ? detectorRow(f.rows.y) - f.first + 1 : 0;
  if (!valid) f.rows = vec2(-2.0, -1.0);
  return f;
}

FootprintRows rowsAt(ColumnRows c, int i) { return rowsBetween(c, i, faceRow(c, i), faceRow(c, i + 1)); }

// A drifting column (a detector turned in its plane, or a column tilted out of it): on row v its share on
// pixel column u is that of the trapezoid the column's four edges cut from the row's centre line. Each edge
// projects onto a straight line of the detector, so each corner moves linearly with the row; where the column
// changes depth the lines converge and the trapezoid widens or narrows. The same on both sides of the pair,
// from the table's two texels a column after the frame's spans (`first`, float bits): the corners at row 0
// and their moves a row.
struct ColumnDrift {
  vec4 at0;     // the edges' u at row 0, pixels
  vec4 perRow;  // their moves a row
};

ColumnDrift columnDriftOf(int first, int column) {
  ColumnDrift d;
  d.at0 = intBitsToFloat(texelFetch(_columnSpans, first + 2 * column));
  d.perRow = intBitsToFloat(texelFetch(_columnSpans, first + 2 * column + 1));
  return d;
}

// The column's trapezoid on row v, its corners ascending: the table holds them so at the column's first row,
// and where two of a frame's edges cross (SORT_CORNERS) they are sorted on every row (which leaves the others'
// as they are).
vec4 driftTrapezoid(ColumnDrift d, int v) {
  vec4 t = d.at0 + (float(v) + 0.5) * d.perRow;
#ifdef SORT_CORNERS
  return ascending(t);
#else
  return t;
#endif
}

float driftShare(ColumnDrift d, int u, int v) { return trapezoidShare(trapezoidOf(driftTrapezoid(d, v)), u); }
