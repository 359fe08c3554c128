// Inpainting of the metal shadow in one projection frame. Pixels the mask marks (include "mask", value not
// 0) are filled from the nearest unmarked pixels along the row and along the column: each direction gives
// the linear interpolation between its two ends (or the one end it finds), and the two directions are
// blended by the inverse of their spans, so the shorter, better-supported gap weighs more. Unmarked
// pixels pass through. Texels are copied in the frame's own format, so no intensity mapping is needed.
// The pass renders into a scratch texture: it never samples what it writes.
in vec3 tc;
out vec4 fragOut;

uniform sampler2D u_texIn;
uniform vec3 u_step;  // 1 / width, 1 / height, 1 / slices

const int MAX_SEARCH = 512;

bool marked(ivec2 q) { return mask_value(ivec3(q, 0), vec4(0.0)) != 0.0; }

// Nearest unmarked pixel from p along d (at most MAX_SEARCH steps); its distance, or 0 when none.
int search(ivec2 p, ivec2 d, ivec2 size) {
  for (int k = 1; k <= MAX_SEARCH; ++k) {
    ivec2 q = p + k * d;
    if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, size))) return 0;
    if (!marked(q)) return k;
  }
  return 0;
}

// Interpolated value along one axis; w receives its weight (0 when neither end exists).
vec4 along(ivec2 p, ivec2 d, ivec2 size, out float w) {
  int a = search(p, -d, size);
  int b = search(p, d, size);
  w = 0.0;
  if (a == 0 && b == 0) return vec4(0.0);
  if (a == 0) {
    w = 1.0 / float(b);
    return texelFetch(u_texIn, p + b * d, 0);
  }
  if (b == 0) {
    w = 1.0 / float(a);
    return texelFetch(u_texIn, p - a * d, 0);
  }
  w = 1.0 / float(a + b);
  return mix(texelFetch(u_texIn, p - a * d, 0), texelFetch(u_texIn, p + b * d, 0), float(a) / float(a + b));
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = ivec2(round(1.0 / u_step.xy));
  vec4 v = texelFetch(u_texIn, p, 0);
  if (marked(p)) {
    float wr, wc;
    vec4 r = along(p, ivec2(1, 0), size, wr);
    vec4 c = along(p, ivec2(0, 1), size, wc);
    if (wr + wc > 0.0) v = (wr * r + wc * c) / (wr + wc);
  }
  fragOut = v;
}
