// Field-of-view crop of one slice of a reconstructed volume. Drawn once per slice with the fixed-function
// vertex stage: gl_TexCoord[0].xy is the texel centre of the slice in [0, 1], u_sliceOffset its z.
//   radius      cylinder radius around the rotation axis, in units of the volume's width
//   extent      physical size of the volume (mm); center the axis offset in units of the extent
//   srcPatDist  source-to-axis distance (mm); phiMin/phiMax the cone's elevation limits seen from the source
//   CROP_FAN    apply the elevation limits; CROP_REAR apply the cylinder only behind the axis (y > axis)
// Voxels outside the field of view become 0; the others keep their stored value. `vol` is a copy of the
// volume, never the texture being drawn.
uniform sampler3D vol;
uniform float radius;
uniform vec3 extent;
uniform vec3 center;
uniform float srcPatDist;
uniform float tiltOffset;
uniform float phiMin;
uniform float phiMax;
uniform float u_sliceOffset;
out vec4 fragOut;

void main() {
  vec3 tc = vec3(gl_TexCoord[0].xy, u_sliceOffset);
  ivec3 size = textureSize(vol, 0);
  ivec3 texel = clamp(ivec3(floor(tc * vec3(size))), ivec3(0), size - 1);
  vec4 value = texelFetch(vol, texel, 0);

  vec3 rel = (tc - vec3(0.5) + center) * extent;  // mm from the rotation axis (z: from the central plane)
  float dist = length(rel.xy);
  bool inside = dist / extent.x <= radius;
#ifdef CROP_REAR
  inside = inside || rel.y <= 0.0;
#endif
#ifdef CROP_FAN
  // The tilt is already in the limits (a shifted detector); tiltOffset is kept for geometries that need it.
  float phi = atan(rel.z, srcPatDist - dist);
  inside = inside && phi >= phiMin && phi <= phiMax;
#endif
  fragOut = inside ? value : vec4(0.0);
}
