#pragma once
// The GPU form of a 2-D ExplicitMask for programs that include it under a name (base "mask"):
//     uniform sampler2D <name>_texture;
//     float <name>_value(ivec3 position, vec4 pixelValue)   // the mask value, 0 outside the image
// setIncludeArguments binds the mask image's GPU copy to <name>_texture.
// Tests: tests/corrections/MetalArtifactReductionTest.cpp (the inpainting program reads its mask so).
#include "GL/AbstractInclude.h"

#include <string>

namespace Tessarin {

class ExplicitMask;
namespace GL {
class Program;
}

class GlExplicitMaskInclude : public GL::AbstractInclude {
public:
  explicit GlExplicitMaskInclude(std::string name = "mask") : m_name(std::move(name)) {}
  std::string includeName() const override { return m_name; }
  std::string includeCode() const override;
  /// False for an empty mask or a mask image without pixels.
  bool setIncludeArguments(GL::Program& program, ExplicitMask const& mask) const;

private:
  std::string m_name;
};

}  // namespace Tessarin
