#pragma once
// GPU form of a host Mask: GLSL read from a shader source (a built-in text, a resolver or a resource
// repository), written with the base name "mask" and renamed per use, so several masks fit in one program.
//
// Contract of the code, under base name "mask":
//     float mask_value(ivec3 position, vec4 pixelValue)
// gives the mask value of the pixel (an unsigned integer as float; 0 is outside); pixelValue is the pixel's
// real value (first four channels, 0 for missing ones), as Mask::maskValue receives it on the CPU. Uniforms
// of the code start with the base name too; Mask::setIncludeArguments uploads them under the use's name.
// The includes Mask::dependentIncludes() lists are renamed the same way and placed before the code.
//
// Built in: "TessarinLib/ImageMath/OpenGL/ImageMathOperandMask.glh", the form of masks made of an image
// expression (ImageMath::OperandMask).
#include "GL/MultiInclude.h"

#include <memory>
#include <string>
#include <vector>

namespace Tessarin {

class Mask;
class SharedImage;

class GlMask : public GL::MultiIncludable<GlMask> {
public:
  explicit GlMask(std::string includePath);
  ~GlMask() override;

  std::string const& includePath() const { return m_includePath; }
  /// The code under its base name; empty (with an error in "GL.Mask") when the source cannot be resolved.
  std::string multiIncludeCode() const override;

  /// The code of `mask` and of its dependent includes, renamed for use under `name`, ready to be placed
  /// at global scope of a program. Empty when the mask has no GPU form or its source is missing.
  static std::string programCode(Mask const& mask, std::string const& name);

  bool setIncludeArguments(GL::Program& program, std::string const& name);

  /// The mask as an explicit uint8 GPU image of `image`'s size and pose (values saturate at 255; the CPU copy
  /// is made on demand), rendered from the mask's GPU form; a CroppingMask's is built in here. A mask without
  /// a GPU form is made explicit on the CPU and uploaded. Null, with a line in "GL.Mask", for an incompatible
  /// image or a failed pass. Needs the GL context current.
  static std::shared_ptr<SharedImage> createExplicitMaskGl(Mask const& mask, SharedImage const& image);

private:
  Mask const* owner() const;
  std::string m_includePath;
};

}  // namespace Tessarin
