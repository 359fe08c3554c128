#pragma once
// The backprojection of the pass's NUMPROJ frames onto one column of SLICES voxels, shared by the fragment
// program (one fragment per column, one colour attachment per slice) and the compute program (one invocation
// per column, image stores): both add the same floats in the same order, so they give the same volume.
// `voxel` is the column's first voxel centre in voxel coordinates (x + 0.5, y + 0.5, slice + 0.5); acc[s]
// receives the weighted frame values of slice s, dacc[s] (with DENSITY) the weights alone. With
// RAY_DENSITY_AT_PIXELS the frames come stored times the ray density at their pixel centres, and the weight
// here is 1 / w^2.
// The frames are sampled at level 0 explicitly: a compute program has no derivatives, and the stack has no
// other level.
#ifndef SLICES
#define SLICES 1
#endif

uniform mat4 _matrices[NUMPROJ];
uniform vec3 _density[3 * NUMPROJ];
#ifdef DENSITY_COUNT
// What every frame adds to the density where a voxel projects onto it, in place of the ray density.
uniform float _densityCountWeight;
#endif
#ifdef DENSITY_COLUMNS
// The density's weights: every frame's redundancy weights over its own detector, frame by frame of the whole
// set (row _densityRows[j] for the pass's frame j), as pairs of neighbouring columns (c - 1 and c, clamped to
// the detector: _densityWidth + 1 pairs a row), one load a sample. The frames back-projected may be wider
// (padded): their own detector starts _densityOffset texels in and is _densityWidth texels wide. With
// DENSITY_ANGULAR each weight counts times the angular weight, else times the exact ray density.
layout(std430, binding = 4) readonly buffer DensityColumns { vec2 _densityPairs[]; };
uniform int _densityRows[NUMPROJ];
uniform int _densityWidth;
uniform float _densityOffset;
#endif
#if defined(ANGULAR_WEIGHT) || defined(DENSITY_ANGULAR)
uniform float _angularScale = 0.0;
uniform vec3 _sources[NUMPROJ];
uniform vec3 _tangents[NUMPROJ];
uniform vec3 _axis;
uniform vec3 _voxelSize;
uniform vec3 _halfExtent;
#endif
// The input's mask ("maskIn": bool maskIn_inside(vec2 p, int j), whether the pixel that normalised detector
// position p lies in is inside frame j's mask) and deformation ("deformIn": vec2 deformIn_position(vec2 p), the
// position whose stored value p shows) are evaluated at every sample, on the frames as stored: a sample at p
// takes the stored frame at deformIn_position(p), bilinear (NEAREST_SAMPLES: the nearest texel) and 0 beyond
// the frame, and adds nothing where p's pixel is outside the mask. Moved samples read the frames texel by
// texel (the texture's filter and edge clamp would extend the border); a mask alone leaves the sampling as it
// is, the column steps included.
#ifdef INCLUDE_deformIn
#define FRAMES_SHOWN_HERE
#endif
#ifdef FRAMES_AS_IMAGE
// The pass's frames as images, the interpolation written out here: a software renderer's sampler gathers
// the four texels one by one. For bilinear samples _framePairs holds each row's neighbouring texels in one
// texel (GlCBCTProjectorPackFrames.comp): two loads per sample. Texel indices are clamped to the frame, as
// the texture's edge clamp did. FRAME_PAIRS_IN_BUFFER: the pairs lie in a buffer, frame by frame and row by
// row, (width + 1) pairs a row.
#if defined(NEAREST_FRAMES) || defined(FRAMES_SHOWN_HERE) || defined(FOOTPRINTS)
layout(r32f) readonly uniform image2DArray _frameImage;
#elif defined(FRAME_PAIRS_IN_BUFFER)
layout(rg32f) readonly uniform imageBuffer _framePairs;
#else
layout(rg32f) readonly uniform image2DArray _framePairs;
#endif
#else
uniform sampler2DArray _proj;  // layer j holds the pass's frame j
#endif
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[NUMPROJ];
uniform float _radiiCurvature[NUMPROJ];
uniform vec2 _principalPoints[NUMPROJ];
uniform float _detVerRatios[NUMPROJ];
#endif

#if defined(ANGULAR_WEIGHT) || defined(DENSITY_ANGULAR)
// The angle (radians, times the scale) frame j's source step subtends about the orbit's axis as the voxel
// centre at `voxelPos` (voxel coordinates) sees it.
float angularWeight(vec3 voxelPos, int j) {
  vec3 d = voxelPos * _voxelSize - _halfExtent - _sources[j];
  vec3 c = cross(_tangents[j], d);
  float da = dot(d, _axis);
  return _angularScale * abs(dot(c, _axis)) / max(dot(d, d) - da * da, 1e-12);
}
#endif

#ifdef FRAMES_AS_IMAGE
uniform ivec2 _frameSize;
ivec2 frameSize() { return _frameSize; }

#if !defined(NEAREST_FRAMES) && !defined(FRAMES_SHOWN_HERE) && !defined(FOOTPRINTS)
// The pair of column c (texels c - 1 and c) in row r of frame j.
vec2 framePair(int c, int r, int j) {
#ifdef FRAME_PAIRS_IN_BUFFER
  return imageLoad(_framePairs, (j * _frameSize.y + r) * (_frameSize.x + 1) + c).xy;
#else
  return imageLoad(_framePairs, ivec3(c, r, j)).xy;
#endif
}
#endif

// Along one axis of n texels: for bilinear samples the first of the two texels plus 1 (clamped to 0 ... n:
// the pair's column, the second row) and the second texel's weight; for nearest ones the texel, clamped to
// the frame.
void texels(float t, int n, out int i, out float w) {
#ifdef NEAREST_FRAMES
  i = clamp(int(floor(t * float(n))), 0, n - 1);
  w = 0.0;
#else
  float x = t * float(n) - 0.5;
  float f = floor(x);
  w = x - f;
  i = clamp(int(f) + 1, 0, n);
#endif
}

#if !defined(FRAMES_SHOWN_HERE) && !defined(FOOTPRINTS)
// Frame j at row coordinate v, in column c (from texels) with weight wu.
float frameValue(int j, int c, float wu, float v) {
  int r;
  float wv;
  texels(v, frameSize().y, r, wv);
#ifdef NEAREST_FRAMES
  return imageLoad(_frameImage, ivec3(c, r, j)).r;
#else
  int n = frameSize().y;
  vec2 q0 = framePair(c, clamp(r - 1, 0, n - 1), j);
  vec2 q1 = framePair(c, min(r, n - 1), j);
  return mix(mix(q0.x, q0.y, wu), mix(q1.x, q1.y, wu), wv);
#endif
}
#endif
#else
ivec2 frameSize() { return textureSize(_proj, 0).xy; }
#endif

#ifdef FRAMES_SHOWN_HERE
// Texel k of frame j as stored; beyond the frame 0 where the deformation moves the samples, else the edge's.
float storedTexel(ivec2 k, int j) {
  ivec2 n = frameSize();
  ivec2 c = clamp(k, ivec2(0), n - 1);
#ifdef FRAMES_AS_IMAGE
  float t = imageLoad(_frameImage, ivec3(c, j)).r;
#else
  float t = texelFetch(_proj, ivec3(c, j), 0).r;
#endif
#ifdef INCLUDE_deformIn
  return c == k ? t : 0.0;
#else
  return t;
#endif
}

// Frame j as stored at normalised detector position p.
float storedAt(vec2 p, int j) {
  vec2 x = p * vec2(frameSize());
#if defined(NEAREST_SAMPLES) || defined(NEAREST_FRAMES)
  return storedTexel(ivec2(floor(x)), j);
#else
  x -= 0.5;
  vec2 f = floor(x);
  vec2 w = x - f;
  ivec2 k = ivec2(f);
  float a = mix(storedTexel(k, j), storedTexel(k + ivec2(1, 0), j), w.x);
  float b = mix(storedTexel(k + ivec2(0, 1), j), storedTexel(k + ivec2(1, 1), j), w.x);
  return mix(a, b, w.y);
#endif
}
#endif

// Frame j at (u, v), as its mask and deformation show it; `inside` turns false outside its mask.
float sampleFrame(float u, float v, int j, inout bool inside) {
#ifdef INCLUDE_maskIn
  inside = inside && maskIn_inside(vec2(u, v), j);
#endif
#ifdef FRAMES_SHOWN_HERE
  return storedAt(deformIn_position(vec2(u, v)), j);
#elif defined(FRAMES_AS_IMAGE) && !defined(FOOTPRINTS)
  int c;
  float wu;
  texels(u, frameSize().x, c, wu);
  return frameValue(j, c, wu, v);
#elif defined(FRAMES_AS_IMAGE)
  return 0.0;
#else
  return textureLod(_proj, vec3(u, v, float(j)), 0.0).r;
#endif
}

#ifdef DENSITY_COLUMNS
// Frame j's weight at normalised position u of the frames back-projected, sampled as a frame of the weights
// would be (bilinear between column centres, clamped to its edges); `inside`: u lies on its own detector.
float densityColumn(float u, int j, out bool inside) {
  int n = _densityWidth;
  float t = u * float(frameSize().x) - _densityOffset;
  inside = t >= 0.0 && t <= float(n);
  float x = t - 0.5;
  float f = floor(x);
  vec2 pair = _densityPairs[_densityRows[j] * (n + 1) + clamp(int(f) + 1, 0, n)];
  return mix(pair.x, pair.y, x - f);
}
#endif

// Frame j's share of one voxel: the frame's value times g where the voxel projects onto the frame.
void addSample(inout float acc, inout float dacc, float sampled, float g, bool inside) {
  float value = sampled * g;
  acc += inside ? value : 0.0;
#if defined(DENSITY) && !defined(DENSITY_COLUMNS)
#ifdef DENSITY_COUNT
  dacc += inside ? _densityCountWeight : 0.0;
#else
  dacc += inside ? g : 0.0;
#endif
#endif
}

#ifdef FOOTPRINTS
#define FRAME_CURVES
#include "GlCBCTProjectorFootprint.glsl"
// Per frame the voxel axis of the footprints' rectangles.
uniform int _footprintAxes[NUMPROJ];
// Per frame the most pixels a footprint covers along u and v.
uniform int _footprintMostU[NUMPROJ];
uniform int _footprintMostV[NUMPROJ];

// Texel `pixel` of frame j.
float frameTexel(ivec2 pixel, int j) {
#ifdef FRAMES_AS_IMAGE
  return imageLoad(_frameImage, ivec3(pixel, j)).r;
#else
  return texelFetch(_proj, ivec3(pixel, j), 0).r;
#endif
}

// Frame j's share of the voxel centred at `centre`: the frame's pixels under its footprint times their
// weights (the footprint forward projection's, term by term), and the weights' sum.
void addFootprint(inout float acc, inout float dacc, vec3 centre, int j) {
  Curve cv = curveOf(j);
  ivec2 size = frameSize();
  Footprint f = footprintOf(_matrices[j], _density[3 * j], _density[3 * j + 1], _density[3 * j + 2], centre,
                            _footprintAxes[j], size, ivec2(_footprintMostU[j], _footprintMostV[j]), cv);
  float sum = 0.0, weights = 0.0;
  for (int y = 0; y < f.count.y; ++y) {
    int py = f.first.y + y;
    float rowShare = footprintRowShare(f, py);
    for (int x = 0; x < f.count.x; ++x) {
      int px = f.first.x + x;
      float w = footprintWeight(f, footprintColumnShare(f, px), rowShare);
#ifdef INCLUDE_maskIn
      if (!maskIn_inside((vec2(px, py) + 0.5) / vec2(size), j)) w = 0.0;
#endif
      sum += frameTexel(ivec2(px, py), j) * w;
      weights += w;
    }
  }
  acc += sum;
#if defined(DENSITY) && !defined(DENSITY_COLUMNS)
  dacc += weights;
#endif
}
#endif

void backprojectColumn(vec3 voxel, out float acc[SLICES], out float dacc[SLICES]) {
  for (int s = 0; s < SLICES; ++s) acc[s] = 0.0;
  for (int s = 0; s < SLICES; ++s) dacc[s] = 0.0;
  vec4 x0 = vec4(voxel, 1.0);
#ifdef INCLUDE_deformOut
  vec4 xs[SLICES];
  for (int s = 0; s < SLICES; ++s) xs[s] = vec4(deformOut_position(x0.xyz + vec3(0.0, 0.0, float(s))), 1.0);
#endif

#ifdef FOOTPRINTS
  for (int j = 0; j < NUMPROJ; ++j)
    for (int s = 0; s < SLICES; ++s) addFootprint(acc[s], dacc[s], voxel + vec3(0.0, 0.0, float(s)), j);
  return;
#endif
  for (int j = 0; j < NUMPROJ; ++j) {
    mat4 m = _matrices[j];
    vec3 n0 = _density[3 * j], n1 = _density[3 * j + 1], n2 = _density[3 * j + 2];
    vec4 h = m * x0;
    vec4 dh = m[2];
    // w (n0 - v n1 - u n2) is linear in h, so it steps along the column with h: per voxel one length and
    // no products with the frame's vectors.
    vec3 q = h.w * n0 - h.y * n1 - h.x * n2;
    vec3 dq = dh.w * n0 - dh.y * n1 - dh.x * n2;
#if defined(COLUMNS_ALONG_V) && !defined(FOOTPRINTS) && !defined(INCLUDE_deformOut) && !defined(CYLINDRICAL_DETECTOR) && !defined(FRAMES_SHOWN_HERE)
    // Every frame of the pass sees the columns parallel to its detector's columns (the usual case: the
    // volume's z along the rotation axis): a column projects onto one detector column at one depth, so u and
    // 1 / w are the column's and only v steps. A variant of its own, not a branch: a software renderer runs
    // both sides of a branch under a mask.
    {
      float iw = 1.0 / h.w;
      float u = h.x * iw, v = h.y * iw, dv = dh.y * iw;
      float iw3 = abs(iw * iw * iw);
      bool insideU = h.w > 0.0 && u >= 0.0 && u <= 1.0;
#ifdef DENSITY_COLUMNS
      // The column's weight holds for all its voxels.
      bool onDetector;
      float column = densityColumn(u, j, onDetector);
      onDetector = onDetector && h.w > 0.0;
#ifdef DENSITY_ANGULAR_ALONG_AXIS
      // Columns along the orbit's axis keep the angle the source step subtends: one weight for the column.
      column *= angularWeight(x0.xyz, j);
#endif
#endif
#ifdef FRAMES_AS_IMAGE
      // The column's two detector columns and their weights hold for all its voxels.
      int c;
      float wu;
      texels(u, frameSize().x, c, wu);
#if defined(ROW_STEP_AT_MOST_ONE) && !defined(NEAREST_FRAMES)
      int rows = frameSize().y, r = 0;
      bool up = dv >= 0.0;
      vec2 lower, upper;
#endif
#endif
      for (int s = 0; s < SLICES; ++s, v += dv, q += dq) {
#ifdef RAY_DENSITY_AT_PIXELS
        // The packed frames carry the ray density (GlCBCTProjectorPackFrames.comp).
        float g = iw * iw;
#else
        float g = length(q) * iw3;
#endif
#ifdef ANGULAR_WEIGHT
        g = angularWeight(x0.xyz + vec3(0.0, 0.0, float(s)), j);
#endif
#if defined(FRAMES_AS_IMAGE) && defined(ROW_STEP_AT_MOST_ONE) && !defined(NEAREST_FRAMES)
        // The rows' step is at most one from slice to slice: the row the column moves onto is the only load,
        // the other is the one held (the same two rows, and values, frameValue would load).
        int rs;
        float wv;
        texels(v, rows, rs, wv);
        if (s == 0) {
          lower = framePair(c, clamp(rs - 1, 0, rows - 1), j);
          upper = framePair(c, min(rs, rows - 1), j);
        } else {
          vec2 fresh = framePair(c, up ? min(rs, rows - 1) : clamp(rs - 1, 0, rows - 1), j);
          bool moved = rs != r;
          vec2 l = up ? (moved ? upper : lower) : fresh;
          upper = up ? fresh : (moved ? lower : upper);
          lower = l;
        }
        r = rs;
        float sampled = mix(mix(lower.x, lower.y, wu), mix(upper.x, upper.y, wu), wv);
#elif defined(FRAMES_AS_IMAGE)
        float sampled = frameValue(j, c, wu, v);
#else
        float sampled = textureLod(_proj, vec3(u, v, float(j)), 0.0).r;
#endif
        bool inside = insideU && v >= 0.0 && v <= 1.0;
#ifdef INCLUDE_maskIn
        inside = inside && maskIn_inside(vec2(u, v), j);
#endif
        addSample(acc[s], dacc[s], sampled, g, inside);
#ifdef DENSITY_COLUMNS
#ifdef DENSITY_ANGULAR_ALONG_AXIS
        float weighted = column;
#elif defined(DENSITY_ANGULAR)
        float weighted = column * angularWeight(x0.xyz + vec3(0.0, 0.0, float(s)), j);
#else
        float weighted = column * (length(q) * iw3);
#endif
        dacc[s] += onDetector && v >= 0.0 && v <= 1.0 ? weighted : 0.0;
#endif
      }
    }
#else
    for (int s = 0; s < SLICES; ++s, h += dh, q += dq) {
#ifdef INCLUDE_deformOut
      h = m * xs[s];
      q = h.w * n0 - h.y * n1 - h.x * n2;
#endif
      float iw = 1.0 / h.w;
      float u = h.x * iw, v = h.y * iw;
      // |n0 - v n1 - u n2| / w^2; behind the source (w < 0) nothing is added.
#ifdef RAY_DENSITY_AT_PIXELS
      float g = iw * iw;
#else
      float g = length(q) * abs(iw * iw * iw);
#endif
#if defined(DENSITY_COLUMNS) && !defined(DENSITY_ANGULAR)
      // The density takes the exact ray density (curved detectors keep it in g).
#ifdef RAY_DENSITY_AT_PIXELS
      float dg = length(q) * abs(iw * iw * iw);
#else
      float dg = g;
#endif
#endif
#ifdef CYLINDRICAL_DETECTOR
      float ratio = _radiiCurvature[j] / _detVerRatios[j];
      float gamma = atan((u - _principalPoints[j].x) / _detVerRatios[j]);
      float cg = cos(gamma);
      v = _principalPoints[j].y + (v - _principalPoints[j].y) * ratio * cg + _offsetsCurvature[j].y;
      u = _principalPoints[j].x + _radiiCurvature[j] * gamma + _offsetsCurvature[j].x;
      g *= ratio * ratio * cg * cg * cg;
#if defined(DENSITY_COLUMNS) && !defined(DENSITY_ANGULAR)
      dg = g;
#endif
#endif
#ifdef ANGULAR_WEIGHT
#ifdef INCLUDE_deformOut
      g = angularWeight(xs[s].xyz, j);
#else
      g = angularWeight(x0.xyz + vec3(0.0, 0.0, float(s)), j);
#endif
#endif
      bool inside = h.w > 0.0 && u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0;
#ifdef DENSITY_COLUMNS
      bool onDetector;
      float column = densityColumn(u, j, onDetector);
      onDetector = onDetector && h.w > 0.0 && v >= 0.0 && v <= 1.0;
#ifdef DENSITY_ANGULAR
#ifdef INCLUDE_deformOut
      float dg = angularWeight(xs[s].xyz, j);
#else
      float dg = angularWeight(x0.xyz + vec3(0.0, 0.0, float(s)), j);
#endif
#endif
      float weighted = column * dg;
      dacc[s] += onDetector ? weighted : 0.0;
#endif
      float sampled = sampleFrame(u, v, j, inside);
      addSample(acc[s], dacc[s], sampled, g, inside);
    }
#endif
  }
}
