#pragma once
// Anisotropic total variation over a volume set x: with r = D x the forward differences,
//   TV(x) = sum over images, voxels and channels of |r_c(p)|,   grad = D^T sign(r)   (sign(0) = sign(NaN) = 0).
// No Hessian (hasHessian() is false; hessian() throws "Not implemented"). Tests: tests/reconstruction/TotalVariationTest.
#include "reconstruction/Functional.h"

namespace Tessarin::CT {

class AnisotropicTV : public Functional {
public:
  /// x is borrowed and must outlive the term.
  explicit AnisotropicTV(SharedImageSet const& x);

  bool hasHessian() const override { return false; }

protected:
  float evalImpl(SharedImageSet const& r) const override;
  Status gradientImpl(SharedImageSet const& r, SharedImageSet& g) const override;
  std::unique_ptr<LinearOperator> hessianImpl(SharedImageSet const& r) const override;
};

}  // namespace Tessarin::CT
