#version 450
// The backprojection into a float volume as a compute program, without an output expression; the output's
// mask ("maskOut") and the inverse of its deformation ("deformOut") come in as includes. One invocation per column of SLICES voxels (_slice0 + SLICES * z ...), adding the pass's
// frames to what the target holds (image load and store; the caller puts a barrier between passes).
// A draw into a render target runs on as many threads as the target has 64 x 64 tiles (4 for 128^2);
// a dispatch spreads its work groups over every thread whatever the volume's size.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#ifndef SLICES
#define SLICES 1
#endif

#include "GlCBCTProjectorBackward.glsl"

layout(r32f) uniform image3D _target;
#ifdef DENSITY
layout(r32f) uniform image3D _densityImage;
#endif
uniform int _slice0;
uniform int _sliceLast;  // the last slice of the pass (inclusive)

void main() {
  ivec3 size = imageSize(_target);
  ivec2 xy = ivec2(gl_GlobalInvocationID.xy);
  int z0 = _slice0 + SLICES * int(gl_GlobalInvocationID.z);
  if (xy.x >= size.x || xy.y >= size.y || z0 > _sliceLast) return;
  float acc[SLICES], dacc[SLICES];
  backprojectColumn(vec3(vec2(xy) + 0.5, float(z0) + 0.5), acc, dacc);
  int slices = min(SLICES, _sliceLast - z0 + 1);
  for (int s = 0; s < SLICES; ++s) {
    if (s >= slices) break;
    ivec3 p = ivec3(xy, z0 + s);
#ifdef INCLUDE_maskOut
    // Voxels outside the output's mask keep the 0 the target was cleared to.
    if (!maskOut_inside(p)) continue;
#endif
    imageStore(_target, p, imageLoad(_target, p) + vec4(acc[s]));
#ifdef DENSITY
    imageStore(_densityImage, p, imageLoad(_densityImage, p) + vec4(dacc[s]));
#endif
  }
}
