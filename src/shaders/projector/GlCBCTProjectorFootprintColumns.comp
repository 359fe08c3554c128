#version 450
// The separable footprints where a frame keeps every voxel column (the voxels along the footprints' axial
// axis) on one span of detector columns at one depth: a scan about the grid's axis, the usual case. A voxel's
// weight on pixel (u, v) is then its column's share on u (the frame's table of columns, filled once a frame on
// the CPU) times its own rectangle's share on v and its sum over the detector (rowsAt):
//   forward   G(column, v) = sum over the column's voxels of rowShare g value  (GlCBCTProjectorFootprintColumns.frag)
//             p(u, v)      = sum over the columns on u of columnShare G        (GlCBCTProjectorFootprintForward.frag)
//   backward  x(voxel)    += g sum over the voxel's rows of rowShare
//                              sum over its column's pixels of columnShare p   (here)
// Both directions read the same column shares and evaluate the same rows, so they are each other's transpose
// to float rounding, as the general footprint pair is. A detector turned in its plane (DRIFT) moves each
// column across the detector's columns as it runs down the rows: columnShare then depends on the row too
// (driftShare, the same on both sides), and its pixels are those the column's edges sweep; a column tilted out
// of the detector's plane changes depth as it runs, its voxels' rows and sums over the detector then taken at
// each voxel's own depth (rowsAt).
//
// The backward: one invocation a column of SLICES voxels along z (the columns' axis for every frame of the
// dispatch), adding the dispatch's frames (layers _layer0 ... of the pass) to what the target holds. A
// column's shares come from the table: no trapezoid is worked out on the GPU, but for a drifting column's.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "GlCBCTProjectorFootprintColumns.glsl"

// SLICES voxels an invocation (FootprintColumnBuffers::kTransposeSlices), walked in four parts of eight
// (HAND_ROWS): the set-up of a column and frame then serves 32 voxels, a row goes to eight (fewer voxels
// repeat the set-up, more overflow the registers).
#if SLICES != 32
#error "the transpose walks four parts of eight voxels"
#endif
#ifndef HELD
#define HELD 4
#endif

layout(r32f) uniform image3D _target;
uniform samplerBuffer _frameTexels;  // the dispatch's frames, one after another, row by row
uniform int _layer0;            // the layer (and mask index) of the dispatch's first frame
uniform int _spanFirsts[MAX_FRAMES];
#ifdef DRIFT
uniform int _driftFirsts[MAX_FRAMES];  // a drifting frame's column lines (ColumnDrift), else -1
#endif
uniform int _slice0;            // the first slice (volume z) of the dispatch
uniform int _sliceLast;         // its last (inclusive)
uniform int _targetSlice0 = 0;  // the volume's slice _target's first slice holds (a slab of the volume)

// Rows 4 q ... 4 q + 3 of pixel column u of the dispatch's frame j (the pass's layer `layer`), 0 outside the
// frame's mask: the frames four rows a texel (FootprintColumnBuffers::bindFrames), one fetch for four of a
// column's rows.
vec4 framePixels(int j, int u, int q, int layer) {
  vec4 p = texelFetch(_frameTexels, (j * ((_frameSize.y + 3) / 4) + q) * _frameSize.x + u);
#ifdef INCLUDE_maskIn
  for (int r = 0; r < 4; ++r)
    if (!maskIn_inside((vec2(u, 4 * q + r) + 0.5) / vec2(_frameSize), layer)) p[r] = 0.0;
#endif
  return p;
}

#ifdef DRIFT
#define DRIFT_ARGS , drifts, d
#else
#define DRIFT_ARGS
#endif

// The sums over the column's pixels, each by its share, of rows 4 q ... 4 q + 3 (0 outside rows v0 ... v1).
vec4 columnRowSums(int j, int q, int layer, ivec4 span, float held[HELD], int heldCount, int v0, int v1
#ifdef DRIFT
                   , bool drifts, ColumnDrift d
#endif
) {
  vec4 rows = vec4(0.0);
  // All held pixels are read, those past the span adding an exact 0 (and never a NaN of theirs): a loop that
  // lanes leave at different counts runs for the slowest of them anyway.
  for (int t = 0; t < HELD; ++t) {
    vec4 p = framePixels(j, min(span.x + t, _frameSize.x - 1), q, layer);
    rows += t < heldCount ? held[t] * p : vec4(0.0);
  }
#ifdef DRIFT
  if (drifts) {
    // Only the pixels each row's trapezoid covers, of the column's sweep: one wholly beside it takes a share
    // of exactly 0 (both its integrals the same floats), as the forward's pixel sums give it. The four rows'
    // pixels together, a fetch for the four: a pixel of one row's but beside another's adds nothing there.
    Trapezoid t[4];
    ivec4 u0, u1;
    vec4 below;
    for (int r = 0; r < 4; ++r) {
      int v = 4 * q + r;
      vec4 tau = driftTrapezoid(d, v);
      u0[r] = max(span.x, int(floor(tau.x)));
      u1[r] = v >= v0 && v <= v1 ? min(span.x + span.y - 1, int(floor(tau.w))) : u0[r] - 1;
      t[r] = trapezoidOf(tau);
    }
    int first = min(min(u0.x, u0.y), min(u0.z, u0.w)), last = max(max(u1.x, u1.y), max(u1.z, u1.w));
    // Each pixel's share as trapezoidShare gives it, a boundary's integral taken once for both its pixels.
    for (int r = 0; r < 4; ++r) below[r] = trapezoidUpTo(t[r], float(first));
    for (int u = first; u <= last; ++u) {
      vec4 p = framePixels(j, u, q, layer);
      for (int r = 0; r < 4; ++r) {
        float upTo = trapezoidUpTo(t[r], float(u + 1));
        if (u >= u0[r] && u <= u1[r]) rows[r] += (upTo - below[r]) * t[r].inverseArea * p[r];
        below[r] = upTo;
      }
    }
  }
#endif
#ifdef HELD_MORE
#ifdef DRIFT
  if (!drifts)
#endif
    for (int t = HELD; t < span.y; ++t)
      rows += texelFetch(_columnShares, span.z + t).r * framePixels(j, span.x + t, q, layer);
#endif
  for (int r = 0; r < 4; ++r)
    if (!(4 * q + r >= v0 && 4 * q + r <= v1)) rows[r] = 0.0;
  return rows;
}

void main() {
  ivec2 xy = ivec2(gl_GlobalInvocationID.xy);
  int z0 = _slice0 + SLICES * int(gl_GlobalInvocationID.z);
  if (xy.x >= _size.x || xy.y >= _size.y || z0 > _sliceLast) return;
  // Each frame adds to what the voxel holds, one after another: the same sum in the same order however the
  // frames are split into passes and dispatches (a solve with a progress takes smaller passes). Through an
  // output expression ("exprOut") the dispatch's frames' sum goes into it, which reads what the voxel holds.
  float acc[SLICES];
  for (int s = 0; s < SLICES; ++s)
#ifdef INCLUDE_exprOut
    acc[s] = 0.0;
#else
    acc[s] = z0 + s <= _sliceLast ? imageLoad(_target, ivec3(xy, z0 + s - _targetSlice0)).r : 0.0;
#endif
  int index = xy.x + _size.x * xy.y;
  // MAX_FRAMES is the dispatch's frame count: a loop the compiler unrolls, every frame's uniforms at an index it
  // knows.
  for (int j = 0; j < MAX_FRAMES; ++j) {
    ivec4 span = texelFetch(_columnSpans, _spanFirsts[j] + index);
    if (span.y == 0) continue;
    int layer = _layer0 + j;
    ColumnRows cr = columnRowsOf(ivec3(xy, 0), 2, j);
    // An upright column behind the source has no footprint; a tilted one's voxels are taken one by one.
    bool tilted = false;
#ifdef TILT
    tilted = cr.dw != 0.0;
#endif
    if (!tilted && !cr.front) continue;
    // The column's voxels cover consecutive rows, each row one or two of them: each row's sum over the
    // column's pixels is taken once and handed to the voxels that cover it. Whether a voxel has a footprint
    // at all is asked after the rows: a voxel without one takes nothing of them.
    float F[SLICES + 1];  // the voxels' faces' rows: voxel s between F[s] and F[s + 1]
    F[0] = faceRow(cr, z0);
    float lo = F[0], hi = F[0];
    for (int s = 0; s < SLICES; ++s) {
      F[s + 1] = faceRow(cr, z0 + s + 1);
      if (z0 + s <= _sliceLast) {
        lo = min(lo, F[s + 1]);
        hi = max(hi, F[s + 1]);
      }
    }
    if (!(hi > 0.0 && lo < float(_frameSize.y))) continue;
    int v0 = detectorRow(lo), v1 = detectorRow(hi);
    // The shares of the column's first HELD pixel columns, held for every row (HELD: the most pixel columns a
    // column of the dispatch's frames covers, up to kMostHeld).
#ifdef DRIFT
    bool drifts = _driftFirsts[j] >= 0;
    ColumnDrift d;
    if (drifts) d = columnDriftOf(_driftFirsts[j], index);
    int heldCount = drifts ? 0 : min(span.y, HELD);
#else
    int heldCount = min(span.y, HELD);
#endif
    float held[HELD];
    for (int t = 0; t < HELD; ++t) held[t] = t < heldCount ? texelFetch(_columnShares, span.z + t).r : 0.0;
    float D[SLICES];  // each voxel's rows, by its rectangle's part of each
    for (int s = 0; s < SLICES; ++s) D[s] = 0.0;
    // Four rows at a time, as the frames hold them; those of a texel beyond the column's add an exact 0. Each
    // part of eight voxels walks only its own voxels' rows (a row then goes to eight voxels, not all of the
    // column's): the rows where two parts meet are summed for both, the same floats.
#define HAND_ROWS(S0, S1)                                                                                   \
    {                                                                                                       \
      float fa = F[S0], fb = F[S0];                                                                         \
      for (int s = S0 + 1; s <= S1; ++s) fa = min(fa, F[s]), fb = max(fb, F[s]);                           \
      int qa = max(v0, detectorRow(fa)) / 4, qb = min(v1, detectorRow(fb)) / 4;                        \
      for (int q = qa; q <= qb; ++q) {                                                                      \
        vec4 rows = columnRowSums(j, q, layer, span, held, heldCount, v0, v1 DRIFT_ARGS);                   \
        for (int r = 0; r < 4; ++r) {                                                                       \
          float row = rows[r], v = float(4 * q + r);                                                        \
          float below = clamp(F[S0] - v, 0.0, 1.0);                                                         \
          for (int s = S0; s < S1; ++s) {                                                                   \
            float above = clamp(F[s + 1] - v, 0.0, 1.0);                                                    \
            D[s] += row * (above - below);                                                                  \
            below = above;                                                                                  \
          }                                                                                                 \
        }                                                                                                   \
      }                                                                                                     \
    }
    HAND_ROWS(0, 8)
    HAND_ROWS(8, 16)
    HAND_ROWS(16, 24)
    HAND_ROWS(24, 32)
    for (int s = 0; s < SLICES; ++s) {
      float g;
      if (voxelFootprint(cr, z0 + s, F[s], F[s + 1], g) && z0 + s <= _sliceLast) acc[s] += D[s] / (F[s + 1] - F[s]) * g;
    }
  }
  for (int s = 0; s < SLICES; ++s) {
    ivec3 p = ivec3(xy, z0 + s);
    if (p.z > _sliceLast) break;
#ifdef INCLUDE_exprOut
    // Outside the output's mask the expression takes a sum of 0, as the drawn backprojection gives it.
    float sum = acc[s];
#ifdef INCLUDE_maskOut
    if (!maskOut_inside(p)) sum = 0.0;
#endif
    imageStore(_target, p - ivec3(0, 0, _targetSlice0), vec4(exprOut_value((vec3(p) + 0.5) / vec3(exprOut_size), vec4(sum)).r));
#else
#ifdef INCLUDE_maskOut
    // Voxels outside the output's mask keep the 0 the target was cleared to.
    if (!maskOut_inside(p)) continue;
#endif
    imageStore(_target, p - ivec3(0, 0, _targetSlice0), vec4(acc[s]));
#endif
  }
}
