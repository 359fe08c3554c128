#version 450 compatibility
// Legacy cone-beam forward projection, one fragment per target pixel.
//   matInv   clip space of the target to the volume's centred physical coordinates (mm)
//   vbox     physical size of the volume, vofs the offset of its centre
//   step     one voxel along x in texture coordinates; rays are sampled every half voxel
//   minVal   texel value that counts as nothing (air); lower samples add nothing
//   scale    factor of the line integral (1 / the simulation's scaling)
//   DETVAL   photon count i0 * exp(-p * attScale / 0.12022812) instead of the attenuation p
//   DIFF     result subtracted from the projection image "proj" (MULT: multiplied with it)
//   METAL    only samples at or above metalThreshold are integrated; METAL_MASK_ONLY writes 1 where the
//            ray meets such a sample, else 0
//   MASK     pixels where "mask" is 0 are written as 0
//   FANBEAM  rays parallel in y: each row has its own source, yScaleFarPlane scales the far plane's height
in vec2 ndc;
layout(location = 0) out vec4 fragOut;

uniform sampler3D vol;
uniform mat4 matInv;
uniform float minVal;
uniform vec3 vbox;
uniform vec3 vofs;
uniform float step;
uniform float scale;
#ifdef MULTI
uniform sampler3D vol2;
uniform vec3 vbox2;
uniform float stepRatio;
#endif
#ifdef DIFF
uniform sampler2D proj;
#endif
#ifdef MASK
uniform sampler2D mask;
#endif
#ifdef DETVAL
uniform float i0;
uniform float attScale;
#endif
#ifdef METAL
uniform float metalThreshold;
#endif
#ifdef FANBEAM
uniform float yScaleFarPlane;
#endif

vec3 dehom(vec4 p) { return p.xyz / p.w; }

// Midpoint-rule integral over [box] centred at c, sampling every h mm; returns (sum, hit count).
vec2 integrate(sampler3D tex, vec3 box, vec3 c, vec3 src, vec3 dir, float h) {
  vec3 inv = vec3(abs(dir.x) > 1e-12 ? 1.0 / dir.x : 1e12, abs(dir.y) > 1e-12 ? 1.0 / dir.y : 1e12,
                  abs(dir.z) > 1e-12 ? 1.0 / dir.z : 1e12);
  vec3 t0 = (c - 0.5 * box - src) * inv, t1 = (c + 0.5 * box - src) * inv;
  vec3 tmin = min(t0, t1), tmax = max(t0, t1);
  float tNear = max(max(tmin.x, tmin.y), tmin.z);
  float tFar = min(min(tmax.x, tmax.y), tmax.z);
  if (!(tFar > tNear)) return vec2(0.0);
  int n = max(1, int(ceil((tFar - tNear) / h)));
  float dt = (tFar - tNear) / float(n);
  vec3 p = (src + dir * (tNear + 0.5 * dt) - c) / box + 0.5;
  vec3 dp = dir * dt / box;
  float sum = 0.0, hits = 0.0;
  for (int k = 0; k < n; ++k) {
    float v = texture(tex, p).r;
#ifdef METAL
    if (v >= metalThreshold) { sum += v - minVal; hits += 1.0; }
#else
    sum += max(v - minVal, 0.0);
#endif
    p += dp;
  }
  return vec2(sum * dt, hits);
}

void main() {
  vec2 tcPix = vec2(ndc.x, -ndc.y) * 0.5 + 0.5;
#ifdef MASK
  if (texture(mask, tcPix).r == 0.0) { fragOut = vec4(0.0); return; }
#endif
  vec3 eye = dehom(matInv * vec4(0.0, 0.0, 1.0, 0.0));
  vec3 src, dir;
#ifdef FANBEAM
  vec3 farC = dehom(matInv * vec4(0.0, 0.0, 1.0, 1.0));
  vec3 up = dehom(matInv * vec4(0.0, 1.0, 1.0, 1.0)) - farC;
  vec3 shift = up * (ndc.y * yScaleFarPlane);
  vec3 far0 = dehom(matInv * vec4(ndc.x, 0.0, 1.0, 1.0));
  src = eye + shift;
  dir = normalize(far0 - eye);
#else
  src = eye;
  dir = normalize(dehom(matInv * vec4(ndc, 1.0, 1.0)) - eye);
#endif
  float h = 0.5 * step * vbox.x;
  vec2 r = integrate(vol, vbox, vofs, src, dir, h);

  float p = r.x * scale;
#ifdef METAL_MASK_ONLY
  fragOut = vec4(r.y > 0.0 ? 1.0 : 0.0);
  return;
#endif
  float value = p;
#ifdef DETVAL
  value = i0 * exp(-p * attScale / 0.12022812);
#endif
#ifdef DIFF
  float measured = texture(proj, tcPix).r;
#ifdef MULT
  value = measured * value;
#else
  value = measured - value;
#endif
#endif
  fragOut = vec4(value);
}
