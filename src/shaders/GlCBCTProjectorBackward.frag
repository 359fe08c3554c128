#version 450 compatibility
// Voxel-driven cone-beam backprojection of the NUMPROJ frames of one pass: one fragment per column of
// SLICES voxels (the target's slices _slice0 ... _slice0 + SLICES - 1, one colour attachment each).
// Each frame adds its bilinearly interpolated value at the voxel's projection, weighted by the voxel
// volume times the density of detector rays through the voxel (|grad u x grad v| over the pixel area),
// which makes this the adjoint of the ray-driven forward projection of the same geometry.
// Projections outside the detector contribute nothing.
//
// With ANGULAR_WEIGHT defined (a program variant of its own, so the adjoint pays nothing for it; no longer
// the adjoint) every ray is instead weighted by _angularScale times the angle the source path around its
// frame subtends at the voxel, seen along _axis: _sources[j] is the frame's source, _tangents[j] the
// source's step per frame, both in the centred physical coordinates (voxel coordinates times _voxelSize
// minus _halfExtent). Back-projecting redundancy weights this way
// measures how they cover the voxel's ray directions, free of the distance dependence of the density.
//
// Everything that is constant per frame comes from the CPU: _matrices[j] takes voxel coordinates
// (gl_FragCoord.xy, slice + 0.5) straight to the homogeneous detector position (u w, v w, -, w), and
// _density[3j .. 3j+2] are the three vectors whose combination n0 - v n1 - u n2 has the length
// w^2 times the ray density, already multiplied by the voxel volume over the pixel area.
//
// With DENSITY defined _densityImage (single-channel float, the target's size) also receives the weights alone,
// what frames of ones would add: the normaliser of FDK, in the same pass. It is read and written as an image,
// not drawn to, so that every slice keeps a single colour attachment and a draw covers as many slices as
// there are draw buffers; each fragment owns its voxels within a pass, and the caller puts a barrier between
// passes. Only the first _sliceCount slices of the draw are the caller's.
//
// Includes: "maskOut" (the output volume's mask, voxels outside receive 0), "deformOut" (the inverse
// deformation of the output volume: a voxel takes the backprojection at its displaced position) and "exprOut"
// (the output expression: the voxel receives its value with the pass's backprojection as its Variable,
// reading the voxel's own value where it reads the output).
in vec3 tc;

#ifndef SLICES
#define SLICES 1
#endif
layout(location = 0) out vec4 _outs[SLICES];
#ifdef DENSITY
layout(r32f) uniform image3D _densityImage;
uniform int _sliceCount = SLICES;
#endif

uniform mat4 _matrices[NUMPROJ];
uniform vec3 _density[3 * NUMPROJ];
#ifdef ANGULAR_WEIGHT
uniform float _angularScale = 0.0;
uniform vec3 _sources[NUMPROJ];
uniform vec3 _tangents[NUMPROJ];
uniform vec3 _axis;
uniform vec3 _voxelSize;
uniform vec3 _halfExtent;
#endif
uniform float _typeShift = 0.0;
uniform float _typeScale = 1.0;
uniform float _imgShift = 0.0;
uniform float _imgScale = 1.0;
uniform sampler2DArray _proj;  // layer j holds the pass's frame j
uniform int _slice0;
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetsCurvature[NUMPROJ];
uniform float _radiiCurvature[NUMPROJ];
uniform vec2 _principalPoints[NUMPROJ];
uniform float _detVerRatios[NUMPROJ];
#endif

void main() {
  float acc[SLICES];
  for (int s = 0; s < SLICES; ++s) acc[s] = 0.0;
#ifdef DENSITY
  float dacc[SLICES];
  for (int s = 0; s < SLICES; ++s) dacc[s] = 0.0;
#endif
  vec4 x0 = vec4(gl_FragCoord.xy, float(_slice0) + 0.5, 1.0);
#ifdef INCLUDE_deformOut
  vec4 xs[SLICES];
  for (int s = 0; s < SLICES; ++s) xs[s] = vec4(deformOut_position(x0.xyz + vec3(0.0, 0.0, float(s))), 1.0);
#endif

  for (int j = 0; j < NUMPROJ; ++j) {
    mat4 m = _matrices[j];
    vec3 n0 = _density[3 * j], n1 = _density[3 * j + 1], n2 = _density[3 * j + 2];
    vec4 h = m * x0;
    vec4 dh = m[2];
    for (int s = 0; s < SLICES; ++s, h += dh) {
#ifdef INCLUDE_deformOut
      h = m * xs[s];
#endif
      float iw = 1.0 / h.w;
      float u = h.x * iw, v = h.y * iw;
      float g = length(n0 - v * n1 - u * n2) * (iw * iw);
#ifdef CYLINDRICAL_DETECTOR
      float ratio = _radiiCurvature[j] / _detVerRatios[j];
      float gamma = atan((u - _principalPoints[j].x) / _detVerRatios[j]);
      float cg = cos(gamma);
      v = _principalPoints[j].y + (v - _principalPoints[j].y) * ratio * cg + _offsetsCurvature[j].y;
      u = _principalPoints[j].x + _radiiCurvature[j] * gamma + _offsetsCurvature[j].x;
      g *= ratio * ratio * cg * cg * cg;
#endif
#ifdef ANGULAR_WEIGHT
      {
#ifdef INCLUDE_deformOut
        vec3 d = xs[s].xyz * _voxelSize - _halfExtent - _sources[j];
#else
        vec3 d = (x0.xyz + vec3(0.0, 0.0, float(s))) * _voxelSize - _halfExtent - _sources[j];
#endif
        vec3 c = cross(_tangents[j], d);
        float da = dot(d, _axis);
        g = _angularScale * abs(dot(c, _axis)) / max(dot(d, d) - da * da, 1e-12);
      }
#endif
      bool inside = h.w > 0.0 && u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0;
      float value = texture(_proj, vec3(u, v, float(j))).r * g;
      acc[s] += inside ? value : 0.0;
#ifdef DENSITY
      dacc[s] += inside ? g : 0.0;
#endif
    }
  }
  for (int s = 0; s < SLICES; ++s) {
    float val = acc[s];
#ifdef INCLUDE_maskOut
    if (!maskOut_inside(ivec3(ivec2(gl_FragCoord.xy), _slice0 + s))) {
      val = 0.0;
#ifdef DENSITY
      dacc[s] = 0.0;
#endif
    }
#endif
#ifdef INCLUDE_exprOut
    val = exprOut_value((vec3(ivec3(ivec2(gl_FragCoord.xy), _slice0 + s)) + 0.5) / vec3(exprOut_size), vec4(val)).r;
#endif
#ifdef DENSITY
    if (s < _sliceCount) {
      ivec3 p = ivec3(ivec2(gl_FragCoord.xy), _slice0 + s);
      imageStore(_densityImage, p, imageLoad(_densityImage, p) + vec4(dacc[s]));
    }
#endif
#ifdef INTEGER
    _outs[s] = vec4(((val + _imgShift) * _imgScale - _typeShift) / _typeScale);
#else
    _outs[s] = vec4((val + _imgShift) * _imgScale);
#endif
  }
}
