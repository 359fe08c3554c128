#pragma once
// Approximate equality of geometry values: a and b are equal when the squared norm of a - b is at most
// 1e-24 times the smaller of their squared norms (relative precision 1e-12). A zero value equals only zero.
#include <Eigen/Core>

#include <algorithm>

namespace Tessarin::CT {

template <typename A, typename B>
bool approxEqual(Eigen::MatrixBase<A> const& a, Eigen::MatrixBase<B> const& b) {
  double const diff = (a - b).squaredNorm();
  return diff <= 1e-24 * std::min(a.squaredNorm(), b.squaredNorm());
}

}  // namespace Tessarin::CT
