#version 450
// FDK's closing normalisation x = x * N / D where D is not 0, on a float volume and its density of the same
// size, one invocation per voxel. The expression engine draws a volume slice by slice, and a draw keeps
// only as many of a software renderer's threads busy as its slice has tiles; a dispatch spreads over all.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(r32f) uniform image3D _x;
// A density of view counts comes in half floats (DENSITY_HALF); _frames then carries the count's weight.
#ifdef DENSITY_HALF
layout(r16f) uniform readonly image3D _density;
#else
layout(r32f) uniform readonly image3D _density;
#endif
uniform float _frames;

void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(p, imageSize(_x)))) return;
  float d = imageLoad(_density, p).r;
  // Voxels no weighted ray reaches keep their value.
  if (d == 0.0) return;
  imageStore(_x, p, vec4(imageLoad(_x, p).r * _frames / d));
}
