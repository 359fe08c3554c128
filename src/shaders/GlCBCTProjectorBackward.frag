#version 450 compatibility
// Voxel-driven cone-beam backprojection of the NUMPROJ frames of one pass: one fragment per column of
// SLICES voxels (the target's slices _slice0 ... _slice0 + SLICES - 1, one colour attachment each).
// Each frame adds its bilinearly interpolated value at the voxel's projection, weighted by the voxel
// volume times the density of detector rays through the voxel (|grad u x grad v| over the pixel area),
// which makes this the adjoint of the ray-driven forward projection of the same geometry.
// Projections outside the detector contribute nothing.
in vec3 tc;

#ifndef SLICES
#define SLICES 1
#endif
layout(location = 0) out vec4 _outs[SLICES];

uniform vec2 _halfPixel;
uniform mat4 _matrices[NUMPROJ];
uniform vec3 _vbox;
uniform vec3 _spacing;
uniform vec2 fadeOff;
uniform float _typeShift = 0.0;
uniform float _typeScale = 1.0;
uniform float _imgShift = 0.0;
uniform float _imgScale = 1.0;
uniform sampler2DArray _proj;  // layer j holds the pass's frame j
uniform int _slice0;
uniform ivec3 _size;
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[NUMPROJ];
uniform float _radiiCurvature[NUMPROJ];
uniform vec2 _principalPoints[NUMPROJ];
uniform float _detVerRatios[NUMPROJ];
#endif

void main() {
  float acc[SLICES];
  for (int s = 0; s < SLICES; ++s) acc[s] = 0.0;
  vec3 x0 = (vec3(gl_FragCoord.xy, float(_slice0) + 0.5) / vec3(_size) - 0.5) * _vbox;

  for (int j = 0; j < NUMPROJ; ++j) {
    mat4 m = _matrices[j];
    vec3 a = vec3(m[0][0], m[1][0], m[2][0]);
    vec3 b = vec3(m[0][1], m[1][1], m[2][1]);
    vec3 c = vec3(m[0][3], m[1][3], m[2][3]);
    vec3 n0 = cross(a, b), n1 = cross(a, c), n2 = cross(c, b);
    vec4 h = m * vec4(x0, 1.0);
    vec4 dh = m[2] * _spacing.z;
    for (int s = 0; s < SLICES; ++s, h += dh) {
      if (h.w <= 0.0) continue;
      float u = h.x / h.w, v = h.y / h.w;
      float g = length(n0 - v * n1 - u * n2) / (h.w * h.w);
#ifdef CYLINDRICAL_DETECTOR
      float ratio = _radiiCurvature[j] / _detVerRatios[j];
      float gamma = atan((u - _principalPoints[j].x) / _detVerRatios[j]);
      float cg = cos(gamma);
      v = _principalPoints[j].y + (v - _principalPoints[j].y) * ratio * cg + _offsetsCurvature[j].y;
      u = _principalPoints[j].x + _radiiCurvature[j] * gamma + _offsetsCurvature[j].x;
      g *= ratio * ratio * cg * cg * cg;
#endif
      if (u < 0.0 || u > 1.0 || v < 0.0 || v > 1.0) continue;
      acc[s] += texture(_proj, vec3(u, v, float(j))).r * g;
    }
  }
  // Voxel volume over the area of one detector pixel in normalised units.
  float w = _spacing.x * _spacing.y * _spacing.z / (4.0 * _halfPixel.x * _halfPixel.y);
  for (int s = 0; s < SLICES; ++s) {
    float val = acc[s] * w;
#ifdef INTEGER
    _outs[s] = vec4(((val + _imgShift) * _imgScale - _typeShift) / _typeScale);
#else
    _outs[s] = vec4((val + _imgShift) * _imgScale);
#endif
  }
}
