#version 450
// FDK's closing normalisation x = x * N / D where D is not 0, on a float volume and its density of the same
// size, one invocation per voxel. The expression engine draws a volume slice by slice, and a draw keeps
// only as many of a software renderer's threads busy as its slice has tiles; a dispatch spreads over all.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(r32f) uniform image3D _x;
// A density of view counts comes in half floats (DENSITY_HALF); _frames then carries the count's weight.
#ifdef DENSITY_HALF
layout(r16f) uniform readonly image3D _density;
#elif defined(DENSITY_SAMPLED)
// A density of a few slices over the same box (weights alike in every slice), sampled linearly.
uniform sampler3D _densitySampler;
#else
layout(r32f) uniform readonly image3D _density;
#endif
uniform float _frames;
// A density below _trusted (a small share of _full, what a voxel every weighted ray reaches gets) is too small
// to divide by: such voxels take the scale without normalisation, x * N / _full, or 0 with _zero; _count
// counts them.
uniform float _trusted = -3.4e38;
uniform float _full = 1.0;
uniform int _zero = 0;
layout(std430, binding = 0) buffer Untrusted { uint _count; };

void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(p, imageSize(_x)))) return;
#ifdef DENSITY_SAMPLED
  float d = textureLod(_densitySampler, (vec3(p) + 0.5) / vec3(imageSize(_x)), 0.0).r;
#else
  float d = imageLoad(_density, p).r;
#endif
  // Voxels no weighted ray reaches keep their value.
  if (d == 0.0) return;
  if (d < _trusted) {
    atomicAdd(_count, 1u);
    imageStore(_x, p, vec4(_zero != 0 ? 0.0 : imageLoad(_x, p).r * (_frames / _full)));
    return;
  }
  imageStore(_x, p, vec4(imageLoad(_x, p).r * _frames / d));
}
