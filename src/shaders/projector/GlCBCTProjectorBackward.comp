#version 450
// The backprojection into a float volume as a compute program, without an output expression; the output's
// mask ("maskOut") and the inverse of its deformation ("deformOut") come in as includes. A tile is 8 x 8
// columns of SLICES voxels (_slice0 + SLICES * z ...), one invocation per column, adding the pass's frames to
// what the target holds (image load and store; the caller puts a barrier between passes). The target may hold
// a slab of the volume only, from slice _targetSlice0 on.
// A draw into a render target runs on as many threads as the target has 64 x 64 tiles (4 for 128^2);
// a dispatch spreads its work groups over every thread whatever the volume's size.
// Each work group takes one run of tiles (at most _runTiles along x of one row) from a shared counter
// (_nextTile, zeroed by the caller before the dispatch): a software renderer hands each of its threads a fixed
// share of the work groups, and a thread that shares its core (with the filtering of the next frames, or
// another program) would hold the whole dispatch up at its end with fixed work of its own; from the counter,
// the next run goes to whichever group starts next, so a held-up thread takes fewer. The caller dispatches a
// few groups for every run, so that a thread done with its share of the groups early has more to take;
// groups that find the work done end at once.
// One run per group, never a loop over the counter: llvmpipe ends every loop of an invocation once that
// invocation has run 65535 loop iterations in all, so the later tiles would silently miss frames. The caller
// keeps a run's iterations well below that (_runTiles) whatever the volume's size.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#ifndef SLICES
#define SLICES 1
#endif

#include "GlCBCTProjectorBackward.glsl"

layout(r32f) uniform image3D _target;
#ifdef DENSITY
// Counts of views (DENSITY_HALF) are exact in half floats up to 2048 frames, at half the memory.
#ifdef DENSITY_HALF
layout(r16f) uniform image3D _densityImage;
#else
layout(r32f) uniform image3D _densityImage;
#endif
#endif
layout(std430, binding = 3) buffer TileCounter { uint _nextTile; };
uniform int _slice0;
uniform int _sliceLast;  // the last slice of the pass (inclusive)
uniform int _targetSlice0 = 0;  // the volume's slice _target's first slice holds (a slab of the volume)
uniform ivec3 _tiles;    // tiles along x, y and z
uniform int _runTiles;   // tiles of a run along x
uniform int _runsPerRow; // runs of a row of tiles along x

shared uint tile;

void backprojectTile(ivec3 size, ivec2 xy, int z0) {
  if (xy.x >= size.x || xy.y >= size.y || z0 > _sliceLast) return;
#ifdef INCLUDE_maskOut
  // A column wholly outside the output's mask keeps its zeros: a field-of-view mask spares a third of the
  // volume's work, and a renderer that runs groups of columns together skips a group whose columns all fail.
  bool anyInside = false;
  for (int s = 0; s < SLICES; ++s)
    if (z0 + s <= _sliceLast) anyInside = anyInside || maskOut_inside(ivec3(xy, z0 + s));
  if (!anyInside) return;
#endif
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
    ivec3 t = p - ivec3(0, 0, _targetSlice0);
    imageStore(_target, t, imageLoad(_target, t) + vec4(acc[s]));
#ifdef DENSITY
    imageStore(_densityImage, p, imageLoad(_densityImage, p) + vec4(dacc[s]));
#endif
  }
}

void main() {
  ivec3 size = imageSize(_target);
  if (gl_LocalInvocationIndex == 0u) tile = atomicAdd(_nextTile, 1u);
  barrier();
  uint t = tile;
  if (t >= uint(_runsPerRow * _tiles.y * _tiles.z)) return;
  // A run of neighbouring tiles along x: neighbouring tiles see neighbouring parts of the frames.
  int run = int(t % uint(_runsPerRow));
  uint row = t / uint(_runsPerRow);
  ivec2 yz = ivec2(int(row % uint(_tiles.y)), int(row / uint(_tiles.y)));
  int x1 = min(_tiles.x, (run + 1) * _runTiles);
  for (int x = run * _runTiles; x < x1; ++x)
    backprojectTile(size, ivec2(x, yz.x) * 8 + ivec2(gl_LocalInvocationID.xy), _slice0 + SLICES * yz.y);
}
