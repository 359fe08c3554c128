#pragma once
// A smooth 2-D field as a sum of Zernike polynomials of radial order 0..N ((N + 1)(N + 2) / 2 terms; 21 for
// the order 5 the distortion correction uses). Terms run by radial order n, then angular frequency m
// (n - m even); each (n, m) gives R cos(m theta) and, for m > 0, then R sin(-m theta); the radial
// polynomials are not normalised (R = 1 at rho = 1). Points are not clipped to the unit disc.
// Tests: tests/calibration/DistortionModelTest.
#include <Eigen/Core>

#include <vector>

namespace Tessarin::CT::detail {

struct UnitDiskPointWithValue {
  Eigen::Vector2d point;
  double value = 0.0;
};

/// n choose k in 64-bit integers (0 for k > n).
unsigned long binom(unsigned long n, unsigned long k);

/// The design matrix: a row per sample (its point), a column per term.
Eigen::MatrixXd evalZernikeAtPts(std::vector<UnitDiskPointWithValue> const& samples, int order);
/// Least-squares coefficients of the samples' values (column-pivoting QR; rank-deficient columns get 0,
/// no samples give zeros). Row i of the matrix belongs to sample i.
Eigen::VectorXd fitZernike(Eigen::MatrixXd const& designMatrix, std::vector<UnitDiskPointWithValue> const& samples);
/// The field of the coefficients at the point.
double evalZernike(Eigen::VectorXd const& coefficients, Eigen::Vector2d const& point, int order);

}  // namespace Tessarin::CT::detail
