#version 450 compatibility
// A float result written into an image stored as unsigned 8 or 16-bit texels, one slice per draw: the stored
// number (value + _imgShift) * _imgScale, rounded and saturated as the CPU stores it (NaN as 0), over
// _typeScale, the texel's normalisation. _src may hold a slab of the target only, from slice _srcSlice0 on.
layout(location = 0) out vec4 _fragOut;

uniform sampler3D _src;
uniform int _slice;
uniform int _srcSlice0 = 0;  // the slice of the target _src's first slice holds
uniform float _imgShift = 0.0;
uniform float _imgScale = 1.0;
uniform float _typeShift = 0.0;
uniform float _typeScale = 1.0;

void main() {
  float v = texelFetch(_src, ivec3(ivec2(gl_FragCoord.xy), _slice - _srcSlice0), 0).r;
  float stored = clamp(floor((v + _imgShift) * _imgScale + 0.5), 0.0, _typeScale);
  if (isnan(v)) stored = 0.0;
  _fragOut = vec4((stored - _typeShift) / _typeScale);
}
