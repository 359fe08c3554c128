#pragma once
// "XRayFixture": masks every selected image of a set with a circular field of view, in place. A pixel whose
// centre lies closer than "fixture_radius_tex" (texture units, default 0.5) to the image centre keeps its
// stored value untouched; every other pixel becomes 0 (stored through the image's intensity mapping). Each
// axis is normalised by its own length, so in pixels the kept region is an ellipse (an ellipsoid in a
// volume) with semi-axes r * n; a radius of 0, below 0 or NaN zeroes everything (a configuration gives 0 or
// more: a negative or NaN "fixture_radius_tex" is refused when configured). Policy 0 (targets are
// left alone). GPU where the image has a GPU copy and allows it, else the CPU kernels of its pixel type.
// Tests: tests/ml/AppearanceOperationsTest.
#include "ml/AdvancedParameter.h"

#include "ML/Operation.h"

namespace Tessarin::CT {

class XRayFixtureOperation : public ML::Operation {
public:
  XRayFixtureOperation();
  ~XRayFixtureOperation() override;

  ML::AdvancedParameter<double> p_radius{"fixture_radius_tex", 0.5, this, ML::ParamRequired::No};

protected:
  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) const override;
};

}  // namespace Tessarin::CT
