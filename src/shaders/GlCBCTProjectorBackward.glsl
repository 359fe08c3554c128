#pragma once
// The backprojection of the pass's NUMPROJ frames onto one column of SLICES voxels, shared by the fragment
// program (one fragment per column, one colour attachment per slice) and the compute program (one invocation
// per column, image stores): both add the same floats in the same order, so they give the same volume.
// `voxel` is the column's first voxel centre in voxel coordinates (x + 0.5, y + 0.5, slice + 0.5); acc[s]
// receives the weighted frame values of slice s, dacc[s] (with DENSITY) the weights alone.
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
#ifdef ANGULAR_WEIGHT
uniform float _angularScale = 0.0;
uniform vec3 _sources[NUMPROJ];
uniform vec3 _tangents[NUMPROJ];
uniform vec3 _axis;
uniform vec3 _voxelSize;
uniform vec3 _halfExtent;
#endif
uniform sampler2DArray _proj;  // layer j holds the pass's frame j
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[NUMPROJ];
uniform float _radiiCurvature[NUMPROJ];
uniform vec2 _principalPoints[NUMPROJ];
uniform float _detVerRatios[NUMPROJ];
#endif

#ifdef ANGULAR_WEIGHT
// The angle (radians, times the scale) frame j's source step subtends about the orbit's axis as the voxel
// centre at `voxelPos` (voxel coordinates) sees it.
float angularWeight(vec3 voxelPos, int j) {
  vec3 d = voxelPos * _voxelSize - _halfExtent - _sources[j];
  vec3 c = cross(_tangents[j], d);
  float da = dot(d, _axis);
  return _angularScale * abs(dot(c, _axis)) / max(dot(d, d) - da * da, 1e-12);
}
#endif

// Frame j's share of one voxel: the frame's value at (u, v) times g where the voxel projects onto the frame.
void addSample(inout float acc, inout float dacc, float u, float v, int j, float g, bool inside) {
  float value = textureLod(_proj, vec3(u, v, float(j)), 0.0).r * g;
  acc += inside ? value : 0.0;
#ifdef DENSITY
#ifdef DENSITY_COUNT
  dacc += inside ? _densityCountWeight : 0.0;
#else
  dacc += inside ? g : 0.0;
#endif
#endif
}

void backprojectColumn(vec3 voxel, out float acc[SLICES], out float dacc[SLICES]) {
  for (int s = 0; s < SLICES; ++s) acc[s] = 0.0;
  for (int s = 0; s < SLICES; ++s) dacc[s] = 0.0;
  vec4 x0 = vec4(voxel, 1.0);
#ifdef INCLUDE_deformOut
  vec4 xs[SLICES];
  for (int s = 0; s < SLICES; ++s) xs[s] = vec4(deformOut_position(x0.xyz + vec3(0.0, 0.0, float(s))), 1.0);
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
#if defined(COLUMNS_ALONG_V) && !defined(INCLUDE_deformOut) && !defined(CYLINDRICAL_DETECTOR)
    // Every frame of the pass sees the columns parallel to its detector's columns (the usual case: the
    // volume's z along the rotation axis): a column projects onto one detector column at one depth, so u and
    // 1 / w are the column's and only v steps. A variant of its own, not a branch: a software renderer runs
    // both sides of a branch under a mask.
    {
      float iw = 1.0 / h.w;
      float u = h.x * iw, v = h.y * iw, dv = dh.y * iw;
      float iw3 = abs(iw * iw * iw);
      bool insideU = h.w > 0.0 && u >= 0.0 && u <= 1.0;
      for (int s = 0; s < SLICES; ++s, v += dv, q += dq) {
        float g = length(q) * iw3;
#ifdef ANGULAR_WEIGHT
        g = angularWeight(x0.xyz + vec3(0.0, 0.0, float(s)), j);
#endif
        addSample(acc[s], dacc[s], u, v, j, g, insideU && v >= 0.0 && v <= 1.0);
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
      float g = length(q) * abs(iw * iw * iw);
#ifdef CYLINDRICAL_DETECTOR
      float ratio = _radiiCurvature[j] / _detVerRatios[j];
      float gamma = atan((u - _principalPoints[j].x) / _detVerRatios[j]);
      float cg = cos(gamma);
      v = _principalPoints[j].y + (v - _principalPoints[j].y) * ratio * cg + _offsetsCurvature[j].y;
      u = _principalPoints[j].x + _radiiCurvature[j] * gamma + _offsetsCurvature[j].x;
      g *= ratio * ratio * cg * cg * cg;
#endif
#ifdef ANGULAR_WEIGHT
#ifdef INCLUDE_deformOut
      g = angularWeight(xs[s].xyz, j);
#else
      g = angularWeight(x0.xyz + vec3(0.0, 0.0, float(s)), j);
#endif
#endif
      addSample(acc[s], dacc[s], u, v, j, g, h.w > 0.0 && u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0);
    }
#endif
  }
}
