#pragma once
// r = A x - b. A is owned and may be null (the identity); b is borrowed and may be null (zero).
// Tests: tests/reconstruction/FunctionalTest.
#include "reconstruction/LinearOperator.h"

namespace Tessarin::CT {

class LinearResidual {
public:
  LinearResidual(std::unique_ptr<LinearOperator> A, SharedImageSet const* b) : m_A(std::move(A)), m_b(b) {}

  LinearOperator* A() { return m_A.get(); }
  LinearOperator const* A() const { return m_A.get(); }
  SharedImageSet const* b() const { return m_b; }

  /// Overwrites the selected frames of r with A x - b; the operator's status is returned.
  Status eval(SharedImageSet const& x, SharedImageSet& r) const;

private:
  std::unique_ptr<LinearOperator> m_A;
  SharedImageSet const* m_b;
};

}  // namespace Tessarin::CT
