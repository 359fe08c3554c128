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
// The dispatch may normalise a run of slices only, _slices of them (0: all) from _slice0 on: the density then
// holds (or, sampled, spans) those slices alone.
uniform int _slice0 = 0;
uniform int _slices = 0;
layout(std430, binding = 0) buffer Untrusted { uint _count; };

void main() {
  ivec3 q = ivec3(gl_GlobalInvocationID);
  ivec3 size = imageSize(_x);
  ivec3 run = ivec3(size.xy, _slices > 0 ? _slices : size.z);
  if (any(greaterThanEqual(q, run))) return;
  ivec3 p = q + ivec3(0, 0, _slice0);
#ifdef DENSITY_SAMPLED
  float d = textureLod(_densitySampler, (vec3(q) + 0.5) / vec3(run), 0.0).r;
#else
  float d = imageLoad(_density, q).r;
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
