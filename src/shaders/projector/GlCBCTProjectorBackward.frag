#version 450 compatibility
// Voxel-driven cone-beam backprojection of the NUMPROJ frames of one pass: one fragment per column of
// SLICES voxels (the target's slices _slice0 ... _slice0 + SLICES - 1, one colour attachment each).
// Each frame adds its bilinearly interpolated value at the voxel's projection, weighted by the voxel
// volume times the density of detector rays through the voxel (|grad u x grad v| over the pixel area),
// which makes this the adjoint of the ray-driven forward projection of the same geometry.
// Projections outside the detector contribute nothing. The sums themselves are GlCBCTProjectorBackward.glsl,
// which the compute program of the plain case shares.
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
// Counts of views (DENSITY_HALF) are exact in half floats up to 2048 frames, at half the memory.
#ifdef DENSITY_HALF
layout(r16f) uniform image3D _densityImage;
#else
layout(r32f) uniform image3D _densityImage;
#endif
uniform int _sliceCount = SLICES;
#endif

#include "GlCBCTProjectorBackward.glsl"

uniform int _slice0;
uniform float _typeShift = 0.0;
uniform float _typeScale = 1.0;
uniform float _imgShift = 0.0;
uniform float _imgScale = 1.0;

void main() {
  float acc[SLICES], dacc[SLICES];
  backprojectColumn(vec3(gl_FragCoord.xy, float(_slice0) + 0.5), acc, dacc);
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
