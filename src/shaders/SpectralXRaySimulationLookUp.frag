// Polychromatic intensity read from a table over the integrated densities of up to two materials:
// the table holds I(d0, d1) at texel centres, t = offset + slope * d maps a density pair to its
// texture coordinate (slope 0 and the first texel centre for a channel without range). Linear
// filtering interpolates between the tabulated densities.
out vec4 fragOut;
uniform sampler2D u_lookUp;
uniform sampler2D u_intDensity;
uniform vec2 u_lenToTexOffset;
uniform vec2 u_lenToTexSlope;
uniform vec3 u_intDensityMapping;  // texel-to-stored factor, scale, shift of the densities
uniform vec3 u_intensityMapping;   // the same of the target

void main() {
  vec4 d = texelFetch(u_intDensity, ivec2(gl_FragCoord.xy), 0);
  d = d * u_intDensityMapping.x / u_intDensityMapping.y - u_intDensityMapping.z;
  vec2 t = u_lenToTexOffset + u_lenToTexSlope * d.xy;
  float v = texture(u_lookUp, t).r;
  fragOut = vec4((v + u_intensityMapping.z) * u_intensityMapping.y / u_intensityMapping.x);
}
