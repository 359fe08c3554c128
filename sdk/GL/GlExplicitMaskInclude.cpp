/*
 * Builds the GLSL lookup that a program includes to read a 2-D mask under a chosen name, and sets
 * the matching sampler argument from the mask's valid GPU image.
 */
#include "GL/GlExplicitMaskInclude.h"

#include "GL/GlImage.h"
#include "GL/Program.h"
#include "Lib/ExplicitMask.h"

#include <fmt/format.h>

namespace Tessarin {

std::string GlExplicitMaskInclude::includeCode() const {
  // Doubled braces come out as single ones after formatting. Rounding undoes 8-bit normalisation:
  // a stored 3 is sampled as 3/255 and returns 3.
  return fmt::format(R"(uniform sampler2D {0}_texture;
float {0}_value(ivec3 position, vec4 pixelValue) {{
  ivec2 size = textureSize({0}_texture, 0);
  if (any(lessThan(position.xy, ivec2(0))) || any(greaterThanEqual(position.xy, size))) return 0.0;
  return floor(texelFetch({0}_texture, position.xy, 0).r * 255.0 + 0.5);
}}
)",
                     m_name);
}

bool GlExplicitMaskInclude::setIncludeArguments(GL::Program& program, ExplicitMask const& mask) const {
  SharedImage const* image = mask.maskImage();
  GlImage* gl = image ? image->gl() : nullptr;
  if (!gl || !gl->valid()) return false;
  return program.setArgument(m_name + "_texture", *gl);
}

}  // namespace Tessarin
