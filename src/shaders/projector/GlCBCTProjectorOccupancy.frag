#version 450 compatibility
// One fragment per column (x, y) of a volume: the first and the last slice holding a value other than 0
// (first > last when there is none). The forward projection skips the samples that can only read zeros.
layout(location = 0) out vec4 _fragOut;

uniform sampler3D _vol;
uniform int _slices;

void main() {
  ivec2 xy = ivec2(gl_FragCoord.xy);
  float first = float(_slices), last = -1.0;
  for (int z = 0; z < _slices; ++z) {
    // NaN counts as a value: it must reach the line integrals.
    if (texelFetch(_vol, ivec3(xy, z), 0).r != 0.0) {
      first = min(first, float(z));
      last = float(z);
    }
  }
  _fragOut = vec4(first, last, 0.0, 1.0);
}
