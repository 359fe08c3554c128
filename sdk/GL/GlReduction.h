#pragma once
// Reductions of a GPU image inside a mask: per channel the minimum, maximum or average of the texels the
// mask admits. One pass renders the texels with the mask's verdict into a float texture (the mask's GPU form
// when it has one, else its explicit uint8 image sampled as a second texture); the pass is downloaded once
// and folded in double. Values are what the texture samples: stored numbers for float images, stored /
// type maximum for normalised integer textures (GlUtils::normalizedToStorage maps them back), before the
// image's intensity mapping. NaN texels are never an extreme and make an average NaN.
//
// One instance per GL context: GlMinReduction::get(), GlMaxReduction::get(), GlAverageReduction::get().
// Tests: tests/sdk/GL/GlReductionTest.
#include "GL/InstanceManager.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin {

class Mask;
class SharedImage;

namespace GL {
class ImageProgram;
}

class GlReduction {
public:
  /// The reduction operators.
  enum Operator : int { Min = 0, Max = 1, Average = 4 };

  explicit GlReduction(int op);
  virtual ~GlReduction();

  int reductionOperator() const { return m_operator; }

  /// One value per channel (at most 3) of the image's GPU copy over the pixels with a nonzero mask value
  /// (every pixel without mask). Empty, with a log line in "GL.Reduction", when the mask admits no pixel,
  /// the mask does not fit the image, the image has more than 3 channels, or a GL step fails.
  /// Needs the GL context current.
  std::vector<double> reduce(SharedImage const& image, Mask const* mask = nullptr);

private:
  GL::ImageProgram* program(std::string const& maskCode, bool explicitMask, bool volume);

  int m_operator;
  std::map<std::string, std::unique_ptr<GL::ImageProgram>> m_programs;
  int m_sourceCount = 0;
};

class GlMinReduction : public GlReduction, public GL::InstanceManager<GlMinReduction> {
public:
  GlMinReduction() : GlReduction(Min) {}
};

class GlMaxReduction : public GlReduction, public GL::InstanceManager<GlMaxReduction> {
public:
  GlMaxReduction() : GlReduction(Max) {}
};

class GlAverageReduction : public GlReduction, public GL::InstanceManager<GlAverageReduction> {
public:
  GlAverageReduction() : GlReduction(Average) {}
};

}  // namespace Tessarin
