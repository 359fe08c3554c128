#version 450
// Every voxel's footprint on one frame (GlCBCTProjectorFootprint.glsl), computed once so that the footprint
// forward projection reads it for each pixel whose candidates the voxel is among instead of computing it there
// again (a pixel has some ten candidates a slice, a voxel's footprint is read by each of them). The entry of
// voxel k is at k.x + size.x (k.y + size.y k.z) from the frame's first.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

uniform int _tableFirst;  // the frame's first entry
uniform ivec3 _size;
uniform ivec2 _frameSize;
uniform mat4 _matrix;
uniform vec3 _density[3];
uniform int _footprintAxis;
uniform ivec2 _footprintMost;
#ifdef CYLINDRICAL_DETECTOR
uniform vec2 _offsetCurvature;
uniform float _radiusCurvature;
uniform float _detVerRatio;
uniform vec2 _principalPoint;
#endif

struct Stored {
  vec4 tau;
  vec4 rows;    // the rectangle, the sum over the detector, -
  vec4 span;    // the first pixel and the pixel counts (whole numbers)
};
layout(std430, binding = 7) writeonly buffer FootprintTable { Stored _table[]; };

#include "GlCBCTProjectorFootprint.glsl"

void main() {
  ivec3 k = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(k, _size))) return;
  Curve cv = flatCurve();
#ifdef CYLINDRICAL_DETECTOR
  cv.offset = _offsetCurvature;
  cv.radius = _radiusCurvature;
  cv.ratio = _detVerRatio;
  cv.principal = _principalPoint;
#endif
  Footprint f = footprintOf(_matrix, _density[0], _density[1], _density[2], vec3(k) + 0.5, _footprintAxis, _frameSize,
                            _footprintMost, cv);
  int i = _tableFirst + k.x + _size.x * (k.y + _size.y * k.z);
  _table[i].tau = f.tau;
  _table[i].rows = vec4(f.rows, f.g, 0.0);
  _table[i].span = vec4(f.first, f.count);
}
