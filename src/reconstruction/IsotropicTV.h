#pragma once
// Isotropic total variation over a volume set x: with r = D x the forward differences
// (operators/FiniteDifferences.h, one channel per image axis),
//   TV(x) = sum over images and voxels of |r(p)|,        |r| = sqrt(sum_c r_c^2),
//   grad  = D^T n,   n_c = r_c / sqrt(sum_k r_k^2 + eps),  eps = 1e-32f,
// so a voxel without differences gets 0, never a division by zero. The value is summed in double and
// rounded to float once. There is no Hessian (hasHessian() is false; hessian() throws "Not implemented").
// The term of "LeastSquaresIsotropicTV" and of the ASD-POCS steps. Tests: tests/reconstruction/TotalVariationTest.
#include "reconstruction/Functional.h"

namespace Tessarin::CT {

class IsotropicTV : public Functional {
public:
  /// x is borrowed and must outlive the term.
  explicit IsotropicTV(SharedImageSet const& x);

  bool hasHessian() const override { return false; }

protected:
  float evalImpl(SharedImageSet const& r) const override;
  Status gradientImpl(SharedImageSet const& r, SharedImageSet& g) const override;
  std::unique_ptr<LinearOperator> hessianImpl(SharedImageSet const& r) const override;
};

}  // namespace Tessarin::CT
