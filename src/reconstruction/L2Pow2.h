#pragma once
// f(r) = 1/2 ||r||^2 over every pixel, channel and image of r (real units, summed in double); gradient r;
// hessian the identity, so the term's hessian is A^T A. The data term of the least-squares problems.
// Tests: tests/reconstruction/FunctionalTest.
#include "reconstruction/Functional.h"

namespace Tessarin::CT {

class L2Pow2 : public Functional {
public:
  explicit L2Pow2(std::unique_ptr<LinearResidual> residual) : Functional(std::move(residual), false) {}
  L2Pow2(std::unique_ptr<LinearOperator> A, SharedImageSet const* b) : Functional(std::move(A), b, false) {}

protected:
  float evalImpl(SharedImageSet const& r) const override;
  Status gradientImpl(SharedImageSet const& r, SharedImageSet& g) const override;
  std::unique_ptr<LinearOperator> hessianImpl(SharedImageSet const& r) const override;
};

}  // namespace Tessarin::CT
