// Unsigned distance from every voxel centre to the nearest triangle of a mesh, in the mesh's units.
//
// SEARCH: invocation (x, y, z + depth * g) searches the triangle chunks g, g + G, g + 2G, ...; a chunk whose
// bounding sphere lies beyond the best distance found so far is skipped. The G searches of a voxel meet in
// the work image through an atomic minimum on the distance's bits (non-negative floats order as their bits).
// STORE: the work image's distances written as floats into the target.
#ifdef VOLUME
#define IMAGE3 image3D
#define UIMAGE3 uimage3D
#define AT(p) (p)
#else
#define IMAGE3 image2D
#define UIMAGE3 uimage2D
#define AT(p) (p).xy
#endif

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(r32ui) uniform UIMAGE3 _work;
uniform ivec3 _size;

#ifdef SEARCH
layout(std430, binding = 0) readonly buffer Triangles { vec4 _tri[]; };  // three corners per triangle
layout(std430, binding = 1) readonly buffer Chunks { vec4 _chunk[]; };   // bounding sphere: centre, radius
uniform mat4 _pixelToMesh;  // voxel index to mesh coordinates (relative to the grid's centre)
uniform int _triangles;
uniform int _chunkSize;
uniform int _groups;

float segment2(vec3 p, vec3 a, vec3 b) {
  vec3 d = b - a;
  float l2 = dot(d, d);
  float t = l2 > 0.0 ? clamp(dot(p - a, d) / l2, 0.0, 1.0) : 0.0;
  vec3 q = p - (a + t * d);
  return dot(q, q);
}

// Squared distance by the Voronoi regions of the triangle; the face region through its plane, which keeps
// precision far from a large triangle.
float triangle2(vec3 p, vec3 a, vec3 b, vec3 c) {
  vec3 ab = b - a, ac = c - a, ap = p - a;
  float d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0.0 && d2 <= 0.0) return dot(ap, ap);
  vec3 bp = p - b;
  float d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0.0 && d4 <= d3) return dot(bp, bp);
  float vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return segment2(p, a, b);
  vec3 cp = p - c;
  float d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0.0 && d5 <= d6) return dot(cp, cp);
  float vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return segment2(p, a, c);
  float va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) return segment2(p, b, c);
  vec3 n = cross(ab, ac);
  float nn = dot(n, n);
  if (!(abs(va + vb + vc) > 0.0) || !(nn > 0.0))
    return min(segment2(p, a, b), min(segment2(p, b, c), segment2(p, c, a)));
  float h = dot(ap, n);
  return h * h / nn;
}

void main() {
  ivec3 v = ivec3(gl_GlobalInvocationID.xy, int(gl_GlobalInvocationID.z) % _size.z);
  int g = int(gl_GlobalInvocationID.z) / _size.z;
  if (v.x >= _size.x || v.y >= _size.y || g >= _groups) return;
  vec3 p = (_pixelToMesh * vec4(vec3(v), 1.0)).xyz;
  float best = uintBitsToFloat(imageLoad(_work, AT(v)).r);
  float best2 = best * best;
  int chunks = (_triangles + _chunkSize - 1) / _chunkSize;
  for (int k = g; k < chunks; k += _groups) {
    vec4 s = _chunk[k];
    float lower = max(length(p - s.xyz) - s.w, 0.0);
    if (lower * lower > best2) continue;
    int end = min(_triangles, (k + 1) * _chunkSize);
    for (int t = k * _chunkSize; t < end; ++t)
      best2 = min(best2, triangle2(p, _tri[3 * t].xyz, _tri[3 * t + 1].xyz, _tri[3 * t + 2].xyz));
  }
  imageAtomicMin(_work, AT(v), floatBitsToUint(sqrt(best2)));
}
#endif

#ifdef STORE
layout(r32f) uniform writeonly IMAGE3 _target;

void main() {
  ivec3 v = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(v, _size))) return;
  imageStore(_target, AT(v), vec4(uintBitsToFloat(imageLoad(_work, AT(v)).r)));
}
#endif
