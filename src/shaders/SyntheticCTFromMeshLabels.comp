// Inside label map of a closed mesh by ray parity along the grid's rows (parallel to the mesh's x axis).
//
// CROSSINGS: invocation (y, z, g) intersects row (y, z), shifted by a tiny fixed offset that keeps it off
// the edges and vertices two triangles share, with the triangles g, g + G, ...; each crossing at x = h counts
// once, in the work image at the first voxel of the row whose centre lies beyond h.
// PARITY: a row's running count of crossings; odd is inside (label 1, stored in a normalised 8-bit image).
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

#ifdef CROSSINGS
layout(std430, binding = 0) readonly buffer Triangles { vec4 _tri[]; };
uniform mat4 _pixelToMesh;
uniform int _triangles;
uniform int _groups;
uniform float _offset;

void main() {
  int y = int(gl_GlobalInvocationID.x), z = int(gl_GlobalInvocationID.y), g = int(gl_GlobalInvocationID.z);
  if (y >= _size.y || z >= _size.z || g >= _groups) return;
  vec3 o = (_pixelToMesh * vec4(0.0, float(y), float(z), 1.0)).xyz;
  float dx = _pixelToMesh[0][0];
  float py = o.y + _offset * 0.7548776662, pz = o.z + _offset * 0.5698402910;
  for (int t = g; t < _triangles; t += _groups) {
    vec3 a = _tri[3 * t].xyz, b = _tri[3 * t + 1].xyz, c = _tri[3 * t + 2].xyz;
    if (py < min(a.y, min(b.y, c.y)) || py > max(a.y, max(b.y, c.y)) || pz < min(a.z, min(b.z, c.z)) ||
        pz > max(a.z, max(b.z, c.z)))
      continue;
    float det = (b.y - a.y) * (c.z - a.z) - (c.y - a.y) * (b.z - a.z);
    if (det == 0.0) continue;
    float u = ((py - a.y) * (c.z - a.z) - (c.y - a.y) * (pz - a.z)) / det;
    float w = ((b.y - a.y) * (pz - a.z) - (py - a.y) * (b.z - a.z)) / det;
    if (u < 0.0 || w < 0.0 || u + w > 1.0) continue;
    float h = a.x + u * (b.x - a.x) + w * (c.x - a.x);
    int k = int(clamp(floor((h - o.x) / dx) + 1.0, 0.0, float(_size.x)));
    while (k > 0 && o.x + dx * float(k - 1) > h) --k;
    while (k < _size.x && !(o.x + dx * float(k) > h)) ++k;
    if (k < _size.x) imageAtomicAdd(_work, AT(ivec3(k, y, z)), 1u);
  }
}
#endif

#ifdef PARITY
layout(r8) uniform writeonly IMAGE3 _labels;

void main() {
  int y = int(gl_GlobalInvocationID.x), z = int(gl_GlobalInvocationID.y);
  if (y >= _size.y || z >= _size.z) return;
  uint count = 0u;
  for (int x = 0; x < _size.x; ++x) {
    ivec3 v = ivec3(x, y, z);
    count += imageLoad(_work, AT(v)).r;
    imageStore(_labels, AT(v), vec4((count & 1u) == 1u ? 1.0 / 255.0 : 0.0));
  }
}
#endif
