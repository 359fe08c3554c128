#include "reconstruction/weights/WeightFormulas.h"

#include <cmath>
#include <numbers>

namespace Tessarin::CT::Weights {

double cosProjectionAngle(Eigen::Vector2d const& offset, double detVerRatio, double invDetSrcRatioSquared) {
  Eigen::Vector2d const detPos(offset.x(), detVerRatio * offset.y());
  return 1.0 / std::sqrt(1.0 + invDetSrcRatioSquared * detPos.squaredNorm());
}

double parkerS(double b) {
  if (b <= -0.5) return 0.0;
  if (b >= 0.5) return 1.0;
  return 0.5 * (1.0 + std::sin(std::numbers::pi * b));
}

double parkerFanAngle(double dx, double detSrcRatio, double direction) {
  // The offset is in units of the detector width and detSrcRatio = D / W, so this is atan(dx * W / D).
  return direction * std::atan2(dx, detSrcRatio);
}

double parkerWeight(double beta, double gamma, double delta, double overScan) {
  double const pi = std::numbers::pi;
  double const rise = 2.0 * delta - 2.0 * gamma + overScan;
  double const a = rise == 0.0 ? 1.0 : parkerS(beta / rise - 0.5);
  double const fall = 2.0 * delta + 2.0 * gamma + overScan;
  double const t = beta - pi + 2.0 * gamma;
  // A ramp of zero width is a step.
  double const b = fall == 0.0 ? (t >= 0.0 ? 1.0 : 0.0) : parkerS(t / fall - 0.5);
  return a - b;
}

double parkerOverScan(double angleRangeRad, double delta) {
  double const q = std::abs(angleRangeRad) - (2.0 * delta + std::numbers::pi);
  return q > 0.0 ? q : (std::isnan(q) ? q : 0.0);
}

double wangTheta(double u0) { return u0 > 0.5 ? u0 - 1.0 : u0; }

double wangWeight(double dx, double theta, double detSrcRatio) {
  if (std::abs(dx) > std::abs(theta)) return 1.0;
  double const band = 2.0 * std::atan2(theta, detSrcRatio);
  if (band == 0.0) return 1.0;
  return 0.5 * (1.0 + std::sin(std::numbers::pi * std::atan2(dx, detSrcRatio) / band));
}

double wangWeightAngle(double gamma, double thetaAngle) {
  if (thetaAngle == 0.0 || std::abs(gamma) > std::abs(thetaAngle)) return 1.0;
  return 0.5 * (1.0 + std::sin(0.5 * std::numbers::pi * gamma / thetaAngle));
}

double pairedParkerWeight(double beta, double gamma, double delta, double overScan, double wang) {
  double const p = parkerWeight(beta, gamma, delta, overScan);
  // The line's other measurement lies half a turn (plus twice the fan angle) later or earlier; the
  // short-scan weight is 0 outside the scan, so both can be added.
  double const pi = std::numbers::pi;
  double const conjugate = parkerWeight(beta + pi + 2.0 * gamma, -gamma, delta, overScan) +
                           parkerWeight(beta - pi + 2.0 * gamma, -gamma, delta, overScan);
  double const sum = p * wang + conjugate * (1.0 - wang);
  // Both shares 0 only at the ends of the scan, where the weight tends to 1.
  return sum > 0.0 ? p / sum : 1.0;
}

double cropFanMask(Eigen::Vector3d const& coordGeom, double srcPatDist, double phiMin, double phiMax,
                   double cropRadius, bool radialTest, int mode) {
  double const dist = coordGeom.head<2>().norm();
  double const phi = std::atan2(coordGeom.z(), srcPatDist - dist);
  bool inside = true;
  switch (static_cast<CropFanMode>(mode)) {
    case CropFanMode::None: break;
    case CropFanMode::Both: inside = !((phi < phiMin) || (phi > phiMax)); break;
    case CropFanMode::TopOnly: inside = !(phi > phiMax); break;
    case CropFanMode::BottomOnly: inside = !(phi < phiMin); break;
    default: return 0.0;
  }
  if (radialTest) inside = inside && !(dist > cropRadius);
  return inside ? 1.0 : 0.0;
}

}  // namespace Tessarin::CT::Weights
