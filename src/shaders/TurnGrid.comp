#version 450
// Copies a volume into a grid over the same voxels with its axes turned (FDK and the iterative solvers
// reconstruct in a grid whose z is the rotation axis): voxel q of _to is voxel
// _origin + q.x * _stepX + q.y * _stepY + q.z * _stepZ of _from.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(r32f) uniform readonly image3D _from;
layout(r32f) uniform writeonly image3D _to;
uniform ivec3 _origin;
uniform ivec3 _stepX;
uniform ivec3 _stepY;
uniform ivec3 _stepZ;

void main() {
  ivec3 q = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(q, imageSize(_to)))) return;
  imageStore(_to, q, imageLoad(_from, _origin + q.x * _stepX + q.y * _stepY + q.z * _stepZ));
}
