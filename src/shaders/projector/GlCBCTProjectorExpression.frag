#version 450 compatibility
// One frame of the backprojection's input expression, drawn into its layer of the frame stack: pixel p
// takes the "exprIn" value at its centre.
layout(location = 0) out vec4 _fragOut;

void main() {
#ifdef INCLUDE_exprIn
  vec3 c = vec3((vec2(ivec2(gl_FragCoord.xy)) + 0.5) / vec2(exprIn_size.xy), 0.5);
  _fragOut = vec4(exprIn_value(c, vec4(0.0)).r);
#else
  _fragOut = vec4(0.0);
#endif
}
