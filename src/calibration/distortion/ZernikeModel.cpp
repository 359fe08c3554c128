/*
 * Fits and evaluates a Zernike sum through one shared term enumeration, so the columns of the
 * design matrix and the coefficients read at evaluation follow the same numbering. A fit is usable
 * only with the order its matrix was built for.
 */
#include "calibration/distortion/ZernikeModel.h"

#include <Eigen/QR>

#include <cmath>

namespace Tessarin::CT::detail {

namespace {

// Needs m <= n and n - m even. For n = 4, m = 0 the loop yields 6 rho^4 - 6 rho^2 + 1, which is 1
// at rho = 1.
double radial(int n, int m, double rho) {
  int const h = (n - m) / 2;
  double r = 0.0;
  for (int s = 0; s <= h; ++s) {
    double sign = s % 2 == 0 ? 1.0 : -1.0;
    r += sign * double(binom(n - s, s)) * double(binom(n - 2 * s, h - s)) * std::pow(rho, double(n - 2 * s));
  }
  return r;
}

/// Calls f(index, value) for every term at the point, in term order.
template <typename F>
void forEachTerm(Eigen::Vector2d const& p, int order, F&& f) {
  double const rho = std::sqrt(p.x() * p.x() + p.y() * p.y());
  double const theta = std::atan2(p.y(), p.x());
  // The running index defines the term order: 0 is the constant, 1 is x, 2 is -y, 3 is 2 rho^2 -
  // 1.
  int index = 0;
  for (int n = 0; n <= order; ++n)
    for (int m = 0; m <= n; ++m) {
      if ((n - m) % 2 != 0) continue;
      if (n == 0) {
        f(index++, 1.0);
        continue;
      }
      double r = radial(n, m, rho);
      f(index++, std::cos(m * theta) * r);
      if (m > 0) f(index++, std::sin(-m * theta) * r);
    }
}

}  // namespace

unsigned long binom(unsigned long n, unsigned long k) {
  if (k > n) return 0;
  if (k == 0 || k == n) return 1;
  if (k == 1 || k == n - 1) return n;
  // Multiplying before dividing keeps the division exact: binom(5, 2) = binom(4, 1) * 5 / 2 = 20 /
  // 2 = 10.
  if (n > 2 * k) return binom(n - 1, k - 1) * n / k;
  return binom(n - 1, k) * n / (n - k);
}

Eigen::MatrixXd evalZernikeAtPts(std::vector<UnitDiskPointWithValue> const& samples, int order) {
  int const terms = order < 0 ? 0 : (order + 1) * (order + 2) / 2;
  Eigen::MatrixXd m(Eigen::Index(samples.size()), terms);
  for (std::size_t i = 0; i < samples.size(); ++i)
    forEachTerm(samples[i].point, order, [&](int j, double v) { m(Eigen::Index(i), j) = v; });
  return m;
}

Eigen::VectorXd fitZernike(Eigen::MatrixXd const& designMatrix, std::vector<UnitDiskPointWithValue> const& samples) {
  if (designMatrix.rows() == 0 || Eigen::Index(samples.size()) != designMatrix.rows())
    return Eigen::VectorXd::Zero(designMatrix.cols());
  Eigen::VectorXd b(designMatrix.rows());
  for (Eigen::Index i = 0; i < b.size(); ++i) b[i] = samples[std::size_t(i)].value;
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(designMatrix);
  return qr.solve(b);
}

double evalZernike(Eigen::VectorXd const& coefficients, Eigen::Vector2d const& point, int order) {
  double sum = 0.0;
  forEachTerm(point, order, [&](int j, double v) {
    // Terms beyond the end of a shorter coefficient vector count as zero.
    if (j < coefficients.size()) sum += coefficients[j] * v;
  });
  return sum;
}

}  // namespace Tessarin::CT::detail
