// The point-set fits of GridBasedDistortionCorrectionUtils.h.
#include "calibration/distortion/GridBasedDistortionCorrectionUtils.h"

#include "Core/Random.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace Tessarin::CT::GridBasedDistortionCorrectionUtils {

namespace {
ScaleAndRotationFit refused() {
  ScaleAndRotationFit f;
  f.valid = false;
  return f;
}

bool finite(ScaleAndRotationFit const& f) {
  return std::isfinite(f.scale) && f.rotation.allFinite() && f.translation.allFinite();
}
}  // namespace

// The rotation comes from target times source transposed, so U V^T turns source directions into
// target directions. For (0,0), (2,0) onto (1,1), (1,5) the means are (1,0) and (1,3), the spreads
// 2 and 8, so the scale is 2; the rotation takes x to y and the translation is (1,3) - 2 (0,1) =
// (1,1).
ScaleAndRotationFit fitScaleAndRotation(std::vector<Eigen::Vector2d> const& source,
                                        std::vector<Eigen::Vector2d> const& target) {
  if (source.size() != target.size()) return refused();
  Eigen::Index const n = Eigen::Index(source.size());
  Eigen::MatrixXd a(2, n), b(2, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    a.col(i) = source[std::size_t(i)];
    b.col(i) = target[std::size_t(i)];
  }
  Eigen::Vector2d const ma = a.rowwise().sum() / double(n);
  Eigen::Vector2d const mb = b.rowwise().sum() / double(n);
  a.colwise() -= ma;
  b.colwise() -= mb;
  double const va = a.colwise().squaredNorm().sum();
  double const vb = b.colwise().squaredNorm().sum();
  Eigen::Matrix2d const h = b * a.transpose();
  // BDCSVD hands matrices this small to its Jacobi SVD: the same decomposition, compiled once.
  Eigen::JacobiSVD<Eigen::Matrix2d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  ScaleAndRotationFit fit;
  fit.rotation = svd.matrixU() * svd.matrixV().transpose();
  // An empty list, or source points that all coincide, make this 0/0 or x/0; the finite check
  // below then marks the fit invalid.
  fit.scale = std::sqrt(vb / va);
  fit.translation = mb - fit.scale * fit.rotation * ma;
  fit.valid = finite(fit);
  return fit;
}

ScaleAndRotationFit fitScaleAndRotationRobust(std::vector<Eigen::Vector2d> const& source,
                                              std::vector<Eigen::Vector2d> const& target) {
  // Three distinct pairs are needed to draw a sample at all.
  if (source.size() != target.size() || source.size() < 3) return refused();
  int const n = int(source.size());
  Random::Generator random;
  double bestMedian = std::numeric_limits<double>::max();
  ScaleAndRotationFit best = refused();
  std::vector<double> residuals(source.size());
  for (int trial = 0; trial < 100; ++trial) {
    std::set<int> drawn;
    std::vector<Eigen::Vector2d> a, b;
    // Redraws an index that was already taken. The size check above is what lets this loop end, as
    // fewer than three pairs could never fill the set.
    while (drawn.size() < 3) {
      int i = int(random.getUniformInt(0, n - 1));
      if (!drawn.insert(i).second) continue;
      a.push_back(source[std::size_t(i)]);
      b.push_back(target[std::size_t(i)]);
    }
    ScaleAndRotationFit f = fitScaleAndRotation(a, b);
    // Every pair is measured, not just the three drawn. The residuals are rewritten in each trial
    // because nth_element below reorders them.
    for (int i = 0; i < n; ++i)
      residuals[std::size_t(i)] =
          (target[std::size_t(i)] - (f.scale * f.rotation * source[std::size_t(i)] + f.translation)).squaredNorm();
    // With 10 pairs this is the sixth smallest residual, so up to four gross outliers cannot raise
    // it for a sample drawn from good pairs.
    auto middle = residuals.begin() + n / 2;
    std::nth_element(residuals.begin(), middle, residuals.end());
    if (*middle < bestMedian) {
      bestMedian = *middle;
      best = f;
      best.valid = true;
    }
  }
  return best;
}

Eigen::Matrix3d fitAffineMatrix(std::vector<Eigen::Vector2d> const& source, std::vector<Eigen::Vector2d> const& target) {
  if (source.size() != target.size()) return Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
  Eigen::Index const n = Eigen::Index(source.size());
  Eigen::MatrixXd l = Eigen::MatrixXd::Zero(2 * n, 6);
  Eigen::VectorXd y(2 * n);
  for (Eigen::Index k = 0; k < n; ++k) {
    Eigen::Vector2d const& s = source[std::size_t(k)];
    // Each pair fills two rows, one per target coordinate: (2,3) onto (7,1) gives 2 3 1 0 0 0 with
    // right side 7, and 0 0 0 2 3 1 with right side 1.
    l.row(2 * k) << s.x(), s.y(), 1.0, 0.0, 0.0, 0.0;
    l.row(2 * k + 1) << 0.0, 0.0, 0.0, s.x(), s.y(), 1.0;
    y[2 * k] = target[std::size_t(k)].x();
    y[2 * k + 1] = target[std::size_t(k)].y();
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(l, Eigen::ComputeThinU | Eigen::ComputeThinV);
  Eigen::VectorXd p = svd.solve(y);
  Eigen::Matrix3d m;
  m << p[0], p[1], p[2], p[3], p[4], p[5], 0.0, 0.0, 1.0;
  return m;
}

// The root of the area factor, hence the geometric mean of unequal spacings: 0.2 and 0.8 give 0.4,
// and the inverse matrix gives 2.5 pixels per unit.
double pixelSize(Eigen::Matrix4d const& m) {
  // |det|: a mirrored frame has a negative determinant and the same pixel size.
  return std::sqrt(std::abs(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)));
}

}  // namespace Tessarin::CT::GridBasedDistortionCorrectionUtils
