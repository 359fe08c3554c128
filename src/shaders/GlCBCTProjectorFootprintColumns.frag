#version 450 compatibility
// The column sums of the footprint forward projection by columns, 4 SUM_OUTPUTS rows a fragment: component i
// of output o's texel (q, r) (layer o of the frame's column layer) is the sum over column _columnFirst + r's
// voxels on row 4 (SUM_OUTPUTS q + o) + i, each by its rectangle's share and its sum over the detector
// (GlCBCTProjectorFootprintColumns.comp says what the pair is; the volume's mask and expression as in the
// general forward projection). A renderer in software pays for every fragment it shades, and each one works
// out its column's rows anew: eight rows in one take an eighth of the fragments.
// PIXEL_SUMS: the forward projection's second half, four rows of a pixel column a fragment: component i of
// texel (u, _rowOrigin + q) is the sum over the columns on pixel column u of their share there times their sums on row
// 4 q + i (the entries as GlCBCTProjectorFootprintForward.frag reads them, which then unpacks the rows): one
// pass over a pixel column's entries serves four pixels.
// Drawn, not dispatched: a renderer in software runs fragments of a tile together, and its texel fetches for
// all of them at once.
in vec3 tc;
// SUM_OUTPUTS: the column sums' outputs a fragment (1 or 2), four rows each (one layer of the sums apiece).
#ifndef SUM_OUTPUTS
#define SUM_OUTPUTS 1
#endif
layout(location = 0) out vec4 _fragOut;
#if SUM_OUTPUTS > 1 && !defined(PIXEL_SUMS)
layout(location = 1) out vec4 _fragOut1;
#endif

#include "GlCBCTProjectorFootprintColumns.glsl"

#ifdef PIXEL_SUMS
uniform samplerBuffer _columnEntries;
uniform isamplerBuffer _columnOffsets;
uniform sampler2DArray _columnSums;
uniform int _offsetFirst;
uniform int _sumLayer;
uniform float _layerColumnsInverse;
uniform int _rowOrigin;  // the frame's first texel row in the target
#ifdef DRIFT
uniform int _driftFirst;  // a drifting frame's column lines in the table (ColumnDrift)
uniform float _binSlant, _binOrigin;  // its entries by bins of u - _binSlant (v + 0.5) (FootprintColumnFrame)
uniform int _bins;
#endif

void main() {
  int u = int(gl_FragCoord.x), q = int(gl_FragCoord.y) - _rowOrigin;
  // Rows 4 q ... are output q % SUM_OUTPUTS of the fragment q / SUM_OUTPUTS of the sums.
  int texel = q / SUM_OUTPUTS, sumLayer = _sumLayer + q % SUM_OUTPUTS;
#ifdef DRIFT
  // The bin of the pixel's centre at the middle of the fragment's four rows.
  int list = clamp(int(floor(float(u) + 0.5 - _binSlant * float(4 * q + 2) - _binOrigin)), 0, _bins - 1);
#else
  int list = u;
#endif
  int e0 = texelFetch(_columnOffsets, _offsetFirst + list).r, e1 = texelFetch(_columnOffsets, _offsetFirst + list + 1).r;
  vec4 sum = vec4(0.0);
  for (int e = e0; e < e1; ++e) {
    vec2 entry = texelFetch(_columnEntries, e).xy;
    // The column's layer and row there in float: whole numbers below 2^24, and no integer division per lane.
    float layer = floor((entry.y + 0.5) * _layerColumnsInverse);
    ivec3 at = ivec3(texel, int(entry.y - layer * float(_layerColumns)), sumLayer + SUM_OUTPUTS * int(layer));
#ifdef DRIFT
    ColumnDrift d = columnDriftOf(_driftFirst, int(entry.y));
    int v = 4 * q;
    vec4 w = vec4(driftShare(d, u, v), driftShare(d, u, v + 1), driftShare(d, u, v + 2), driftShare(d, u, v + 3));
    if (any(notEqual(w, vec4(0.0)))) sum += w * texelFetch(_columnSums, at, 0);
#else
    sum += entry.x * texelFetch(_columnSums, at, 0);
#endif
  }
  _fragOut = sum;
}
#else
uniform int _axis;
uniform int _spanFirst;    // the frame's first column in the table
uniform int _columnFirst;  // the layer's first column
uniform int _rowsFirst;    // the frame's first column in the stored rows (storedColumnRows)

uniform sampler3D _vol;
uniform float _inScale = 1.0;
uniform float _inShift = 0.0;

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

void main() {
  const int R = 4 * SUM_OUTPUTS;
  int v0 = R * int(gl_FragCoord.x);
  int index = _columnFirst + int(gl_FragCoord.y);
  int a = _axis, b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  float sum[R];
  for (int r = 0; r < R; ++r) sum[r] = 0.0;
  ivec4 span = texelFetch(_columnSpans, _spanFirst + index);
  // A column without a footprint: nobody reads its sums.
  if (span.y > 0) {
    ivec3 k;
    k[a] = 0;
    // No integer division per lane: the quotient in float, within one of the true one, then put right.
    int nb = _size[b], kc = int(floor((float(index) + 0.5) / float(nb))), kb = index - kc * nb;
    if (kb < 0) kb += nb, --kc;
    if (kb >= nb) kb -= nb, ++kc;
    k[b] = kb;
    k[c] = kc;
    // The rectangles of a column's voxels tile its rows in order: voxel i's centre lies on row c0 + i d, its
    // faces at i - 0.5 and i + 0.5. Those whose rectangles reach into rows v0 ... v0 + R - 1, with a hundredth
    // of a voxel for the rounding of their rows; each is then taken as it is.
    ColumnRows cr = storedColumnRows(4 * (_rowsFirst + index));
    float d = cr.dy * cr.vScale, c0 = cr.h0.y * cr.vScale + cr.vShift;
    int first = 0, last = _size[a] - 1;
    if (abs(d) > 1e-6) {
      float t0 = (float(v0) - c0) / d, t1 = (float(v0 + R) - c0) / d;
      float margin = 0.51;
#ifdef TILT
      if (cr.dw != 0.0) {
        // A tilted column (flat detector): the voxels whose centres project onto rows v0 and v0 + R,
        // projectively, and one more either way for the rounding of the faces' rows.
        float n = float(_frameSize.y), va = float(v0) / n, vz = float(v0 + R) / n;
        t0 = (va * cr.h0.w - cr.h0.y) / (cr.dy - va * cr.dw);
        t1 = (vz * cr.h0.w - cr.h0.y) / (cr.dy - vz * cr.dw);
        margin = 1.5;
      }
#endif
      // Clamped in float first: a column far off the rows has no integer of its own.
      float lo = clamp(min(t0, t1) - margin, -1.0, float(last + 1));
      float hi = clamp(max(t0, t1) + margin, -1.0, float(last + 1));
      if (!isnan(lo) && !isnan(hi)) {
        first = max(first, int(floor(lo)) + 1);
        last = min(last, int(ceil(hi)) - 1);
      }
    }
    for (int i = first; i <= last; ++i) {
      FootprintRows f = rowsAt(cr, i);
      k[a] = i;
      float w = voxelValue(k) * f.g;
      // Exactly 0 on a row beside the rectangle, as in the transpose: no test for the rows it covers.
      for (int r = 0; r < R; ++r) sum[r] += w * footprintRowsShare(f, v0 + r);
    }
  }
  _fragOut = vec4(sum[0], sum[1], sum[2], sum[3]);
#if SUM_OUTPUTS > 1
  _fragOut1 = vec4(sum[4], sum[5], sum[6], sum[7]);
#endif
}
#endif
