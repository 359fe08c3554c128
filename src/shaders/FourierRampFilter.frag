// Row-wise ramp filter of one projection.
//   DO_CONVOLUTION    convolve each row with the kernel (taps -h..h at columns 0..2h); otherwise pass through
//   PARKER            multiply by the short-scan weight of the frame
//   SHIFTED_DETECTOR  multiply by the offset-detector weight (principal point detSrcProj.x)
//   DETVAL            the input holds raw intensities: use ln(i0 / I)
// Samples outside the row count as 0, so the kernel's tails see no replicated border.
in vec3 tc;
out vec4 fragOut;

uniform sampler2D texIn;
uniform sampler2D texKernel;
uniform float scaling;
uniform vec2 step;
uniform vec2 kernelStep;
uniform ivec2 kernelSize;
uniform float detSrcRatio;
uniform float detVerRatio;
uniform vec2 detSrcProj;
#ifdef PARKER
uniform float viewAngle;
uniform float dir;
uniform float maxFanBeamAngle;
uniform float overScan;
#endif
#ifdef DETVAL
uniform float i0;
uniform float attScale;
#endif

const float PI = 3.14159265358979;

float sFunction(float b) {
  if (b <= -0.5) return 0.0;
  if (b >= 0.5) return 1.0;
  return 0.5 * (1.0 + sin(PI * b));
}

// Weight of column x (texture units) of the current frame.
float columnWeight(float x) {
  float w = 1.0;
  float dx = x - detSrcProj.x;
#ifdef PARKER
  // Physical fan angle: the offset is in detector widths and detSrcRatio = distance / width.
  float gamma = dir * atan(dx, detSrcRatio);
  float rise = 2.0 * maxFanBeamAngle - 2.0 * gamma + overScan;
  float a = rise == 0.0 ? 1.0 : sFunction(viewAngle / rise - 0.5);
  float fall = 2.0 * maxFanBeamAngle + 2.0 * gamma + overScan;
  float t = viewAngle - PI + 2.0 * gamma;
  float b = fall == 0.0 ? (t >= 0.0 ? 1.0 : 0.0) : sFunction(t / fall - 0.5);
  w *= a - b;
#endif
#ifdef SHIFTED_DETECTOR
  float theta = detSrcProj.x > 0.5 ? detSrcProj.x - 1.0 : detSrcProj.x;
  if (abs(dx) <= abs(theta)) {
    float band = 2.0 * atan(theta, detSrcRatio);
    if (band != 0.0) w *= 0.5 * (1.0 + sin(PI * atan(dx, detSrcRatio) / band));
  }
#endif
  return w;
}

float sampleRow(int x, int y, int width) {
  if (x < 0 || x >= width) return 0.0;
  float v = texelFetch(texIn, ivec2(x, y), 0).r;
#ifdef DETVAL
  v = log(i0 / max(v, 1e-30));
#endif
  return v * columnWeight((float(x) + 0.5) * step.x);
}

void main() {
  ivec2 size = textureSize(texIn, 0);
  int x = int(floor(tc.x * float(size.x)));
  int y = int(floor(tc.y * float(size.y)));
#ifdef DO_CONVOLUTION
  int h = kernelSize.x / 2;
  float sum = 0.0;
  for (int k = 0; k < kernelSize.x; ++k) {
    int j = k - h;
    sum += texelFetch(texKernel, ivec2(k, 0), 0).r * sampleRow(x - j, y, size.x);
  }
  fragOut = vec4(scaling * sum);
#else
  fragOut = vec4(scaling * sampleRow(x, y, size.x));
#endif
}
