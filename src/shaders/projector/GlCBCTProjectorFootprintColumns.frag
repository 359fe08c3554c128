#version 450 compatibility
// The column sums of the footprint forward projection by columns, 4 SUM_OUTPUTS rows a fragment: component i
// of the sums' texel SUM_OUTPUTS q + o of column _columnFirst + r (fragment (q, r)) is the sum over that
// column's voxels on row 4 (SUM_OUTPUTS q + o) + i, each by its rectangle's share and its sum over the
// detector (GlCBCTProjectorFootprintColumns.comp says what the pair is; the volume's mask and expression as in
// the general forward projection). A renderer in software pays for every fragment it shades: eight rows in one
// take an eighth of the fragments.
// PIXEL_SUMS: the forward projection's second half, four rows of a pixel column a fragment: component i of
// texel (u, _rowOrigin + q) is the sum over the columns on pixel column u of their share there times their sums on row
// 4 q + i (the entries as GlCBCTProjectorFootprintForward.frag reads them, which then unpacks the rows): one
// pass over a pixel column's entries serves four pixels.
// Drawn, not dispatched: a renderer in software runs fragments of a tile together, and its texel fetches for
// all of them at once.
in vec3 tc;
// SUM_OUTPUTS: the column sums' texels a fragment (1 or 2), four rows each.
#ifndef SUM_OUTPUTS
#define SUM_OUTPUTS 1
#endif
// The column sums, a column's SUM_OUTPUTS fragments' texels one after another (_sumsStride a column), frame k's
// from texel _sumsFirst on: written by image stores, read as a buffer texture, whose texels llvmpipe fetches
// for less than an array texture's (the stores cost a little more than a render target's, the reads save more).
uniform int _sumsFirst;
uniform int _sumsStride;
#ifdef PIXEL_SUMS
layout(location = 0) out vec4 _fragOut;
#endif

#include "GlCBCTProjectorFootprintColumns.glsl"

#ifdef PIXEL_SUMS
uniform samplerBuffer _columnEntries;
uniform isamplerBuffer _columnOffsets;
uniform samplerBuffer _columnSums;
uniform int _offsetFirst;
uniform int _rowOrigin;  // the frame's first texel row in the target
#ifdef DRIFT
uniform int _driftFirst;  // a drifting frame's column lines in the table (ColumnDrift)
uniform float _binSlant, _binOrigin;  // its entries by bins of u - _binSlant (v + 0.5) (FootprintColumnFrame)
uniform int _bins;
#endif

void main() {
  int u = int(gl_FragCoord.x), q = int(gl_FragCoord.y) - _rowOrigin;
  // Rows 4 q ... are texel q of each column's sums.
  int texel = _sumsFirst + q;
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
    int at = texel + int(entry.y) * _sumsStride;
#ifdef DRIFT
    ColumnDrift d = columnDriftOf(_driftFirst, int(entry.y));
    int v = 4 * q;
    vec4 w = vec4(driftShare(d, u, v), driftShare(d, u, v + 1), driftShare(d, u, v + 2), driftShare(d, u, v + 3));
    if (any(notEqual(w, vec4(0.0)))) sum += w * texelFetch(_columnSums, at);
#else
    sum += entry.x * texelFetch(_columnSums, at);
#endif
  }
  _fragOut = sum;
}
#else
uniform int _axis;
uniform int _spanFirst;    // the frame's first column in the table
uniform int _rowsFirst;    // the frame's first column in the stored rows (storedColumnRows)

uniform sampler3D _vol;
uniform float _inScale = 1.0;
uniform float _inShift = 0.0;

#ifdef VOLUME_COLUMNS
// The volume's texels column by column (GlCBCTProjectorFootprintVolumeColumns.comp).
uniform samplerBuffer _volColumns;
#endif

// The volume's real value at voxel k, texel `at` of the columns' copy.
float voxelValue(ivec3 k, int at) {
  vec3 p = (vec3(k) + 0.5) / vec3(_size);
#ifdef INCLUDE_maskIn
  if (!maskIn_inside(p)) return 0.0;
#endif
#ifdef INCLUDE_exprIn
  return exprIn_value(p, vec4(0.0)).r;
#elif defined(VOLUME_COLUMNS)
  return _inScale * texelFetch(_volColumns, at).r + _inShift;
#else
  return _inScale * texelFetch(_vol, k, 0).r + _inShift;
#endif
}

// The rows a column sums fragment takes.
const int R = 4 * SUM_OUTPUTS;

// A column of the frame: its first voxel and its rows.
struct Column {
  int index;
  ivec3 k;
  ColumnRows rows;
};

Column columnOf(int index) {
  Column col;
  col.index = index;
  int a = _axis, b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
  col.k[a] = 0;
  // No integer division per lane: the quotient in float, within one of the true one, then put right.
  int nb = _size[b], kc = int(floor((float(index) + 0.5) / float(nb))), kb = index - kc * nb;
  if (kb < 0) kb += nb, --kc;
  if (kb >= nb) kb -= nb, ++kc;
  col.k[b] = kb;
  col.k[c] = kc;
  col.rows = storedColumnRows(4 * (_rowsFirst + index));
  return col;
}

// The column's sums on rows v0 ... v0 + R - 1, the column one with a footprint.
void columnSums(Column col, int v0, out float sum[R]) {
  int a = _axis, index = col.index;
  for (int r = 0; r < R; ++r) sum[r] = 0.0;
  ivec3 k = col.k;
  // The rectangles of a column's voxels tile its rows in order: voxel i's centre lies on row c0 + i d, its
  // faces at i - 0.5 and i + 0.5. Those whose rectangles reach into rows v0 ... v0 + R - 1, with a hundredth
  // of a voxel for the rounding of their rows; each is then taken as it is.
  ColumnRows cr = col.rows;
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
    float w = voxelValue(k, index * _size[a] + i) * f.g;
    // Exactly 0 on a row beside the rectangle, as in the transpose: no test for the rows it covers.
    for (int r = 0; r < R; ++r) sum[r] += w * footprintRowsShare(f, v0 + r);
  }
}

#ifdef BAND_SUMS
// BAND_SUMS: both halves of the forward projection in one fragment for frames whose columns do not drift:
// four pixel columns (a band) and BAND_PARTS times R rows a fragment. It walks the union of the band's four
// pixel columns' entries, columns ascending, takes each column's sums on its rows as the column sums fragment
// does and adds them into each pixel column whose entries hold the column, by its share there: the same floats
// added in the same order as the two halves give through the sums' buffer, but with no buffer between them,
// whose first reads from memory were most of the pixel sums' time.
uniform samplerBuffer _columnEntries;
uniform isamplerBuffer _columnOffsets;
uniform int _offsetFirst;
uniform ivec2 _fragOrigin;  // the draw's first fragment
uniform int _bandFirst;     // the draw's first band
uniform int _rowOrigin;     // the frame's first texel row of the pixel sums
// The walk's columns: _walk.x ... _walk.y - 1 (FootprintColumnFrame::bandWalks). A walk after the first adds
// to what the one before stored.
uniform ivec2 _walk;
layout(rgba32f) uniform coherent image2D _pixelSums;
// BAND_PARTS: the parts of R rows a fragment, 1 or 2 (FootprintColumnBuffers::bandParts).
#ifndef BAND_PARTS
#define BAND_PARTS 1
#endif

void main() {
  int band = _bandFirst + int(gl_FragCoord.x) - _fragOrigin.x, part = int(gl_FragCoord.y) - _fragOrigin.y;
  int u0 = 4 * band;
  const int none = 1 << 30;
  // Each pixel column's next entry and its end.
  ivec4 e, end;
  for (int i = 0; i < 4; ++i) {
    int u = min(u0 + i, _frameSize.x);
    e[i] = texelFetch(_columnOffsets, _offsetFirst + u).r;
    end[i] = u0 + i < _frameSize.x ? texelFetch(_columnOffsets, _offsetFirst + u + 1).r : e[i];
  }
  int q = 2 * BAND_PARTS * part, quads = (_frameSize.y + 3) / 4;
  // Part p of the fragment's rows, texels 2 p and 2 p + 1 of each pixel column: arrays of their own, as the
  // renderer keeps a local array in registers only where every index is a constant.
  vec4 lo0[4], hi0[4], lo1[4], hi1[4];
  for (int i = 0; i < 4; ++i) lo0[i] = hi0[i] = lo1[i] = hi1[i] = vec4(0.0);
  if (_walk.x > 0) {
    // Each list's first entry of the walk's columns, and what the walks before added.
    for (int i = 0; i < 4; ++i) {
      int a = e[i], b = end[i];
      while (a < b) {
        int m = (a + b) / 2;
        if (int(texelFetch(_columnEntries, m).y) < _walk.x) a = m + 1;
        else b = m;
      }
      e[i] = a;
    }
    for (int i = 0; i < 4; ++i)
      if (u0 + i < _frameSize.x) {
#define BAND_LOAD(t, v) \
        if (q + t < quads) v[i] = imageLoad(_pixelSums, ivec2(u0 + i, _rowOrigin + q + t));
        BAND_LOAD(0, lo0)
        BAND_LOAD(1, hi0)
#if BAND_PARTS > 1
        BAND_LOAD(2, lo1)
        BAND_LOAD(3, hi1)
#endif
      }
  }
  for (;;) {
    vec2 entry[4];
    int column = none;
    for (int i = 0; i < 4; ++i) {
      entry[i] = e[i] < end[i] ? texelFetch(_columnEntries, e[i]).xy : vec2(0.0, float(none));
      column = min(column, int(entry[i].y));
    }
    if (column >= _walk.y) break;
    float sum[R];
    Column col = columnOf(column);
#define BAND_PART(p, lo, hi)                                                                    \
    columnSums(col, R * (BAND_PARTS * part + p), sum);                                         \
    {                                                                                          \
      vec4 s0 = vec4(sum[0], sum[1], sum[2], sum[3]), s1 = vec4(sum[4], sum[5], sum[6], sum[7]); \
      for (int i = 0; i < 4; ++i)                                                              \
        if (int(entry[i].y) == column) {                                                       \
          lo[i] += entry[i].x * s0;                                                            \
          hi[i] += entry[i].x * s1;                                                            \
        }                                                                                      \
    }
    BAND_PART(0, lo0, hi0)
#if BAND_PARTS > 1
    BAND_PART(1, lo1, hi1)
#endif
    for (int i = 0; i < 4; ++i)
      if (int(entry[i].y) == column) ++e[i];
  }
  for (int i = 0; i < 4; ++i)
    if (u0 + i < _frameSize.x) {
#define BAND_STORE(t, v) \
      if (q + t < quads) imageStore(_pixelSums, ivec2(u0 + i, _rowOrigin + q + t), v[i]);
      BAND_STORE(0, lo0)
      BAND_STORE(1, hi0)
#if BAND_PARTS > 1
      BAND_STORE(2, lo1)
      BAND_STORE(3, hi1)
#endif
    }
}
#else
uniform int _columnFirst;  // the draw's first column
layout(rgba32f) uniform writeonly imageBuffer _sumsOut;

void main() {
  int index = _columnFirst + int(gl_FragCoord.y);
  float sum[R];
  // A column without a footprint: nobody reads its sums.
  if (texelFetch(_columnSpans, _spanFirst + index).y > 0)
    columnSums(columnOf(index), R * int(gl_FragCoord.x), sum);
  else
    for (int r = 0; r < R; ++r) sum[r] = 0.0;
  int at = _sumsFirst + index * _sumsStride + SUM_OUTPUTS * int(gl_FragCoord.x);
  imageStore(_sumsOut, at, vec4(sum[0], sum[1], sum[2], sum[3]));
#if SUM_OUTPUTS > 1
  imageStore(_sumsOut, at + 1, vec4(sum[4], sum[5], sum[6], sum[7]));
#endif
}
#endif
#endif
