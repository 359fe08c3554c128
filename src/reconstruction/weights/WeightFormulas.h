#pragma once
// Per-pixel values of the projective weights, evaluated on the CPU. The GLSL texts of the weight leaves
// compute the same formulas; the GPU tests compare the two.
//
// Units: detector offsets are in texture units (0..1 across the detector width), `detSrcRatio` is the
// source-detector distance divided by the detector width, so atan2(offset, detSrcRatio) is the physical fan
// angle of the ray. Angles in radians.
#include <Eigen/Core>

namespace Tessarin::CT::Weights {

/// Cosine of the angle between a pixel's ray and the principal ray of a flat detector. `offset` is the
/// pixel's position minus the principal point in texture units, `detVerRatio` = height / width and
/// `invDetSrcRatioSquared` = (width / distance)^2.
double cosProjectionAngle(Eigen::Vector2d const& offset, double detVerRatio, double invDetSrcRatioSquared);

/// Smooth step of the short-scan weights: 0 below -0.5, 1 above 0.5, a sine ramp in between.
double parkerS(double b);

/// Fan angle of the ray through a pixel `dx` texture units right of the principal point, signed by the
/// rotation direction `direction` (+1 or -1).
double parkerFanAngle(double dx, double detSrcRatio, double direction);

/// Short-scan weight of the ray with fan angle `gamma` at view angle `beta`, for a fan half-angle `delta` and
/// an over-scan `overScan`. Conjugate rays (beta, gamma) and (beta + pi + 2 gamma, -gamma) inside the scan sum
/// to 1.
double parkerWeight(double beta, double gamma, double delta, double overScan);

/// Over-scan of a scan of `angleRangeRad`: the range beyond pi plus the full fan, never below 0.
double parkerOverScan(double angleRangeRad, double delta);

/// Signed distance from the principal point u0 (texture units) to the nearer detector edge.
double wangTheta(double u0);

/// Offset-detector weight of a pixel `dx` texture units right of the principal point: 1 outside the band
/// |dx| <= |theta|, a sine blend inside it that is 1 at dx = theta and 0 at dx = -theta, so that mirrored
/// columns sum to 1.
double wangWeight(double dx, double theta, double detSrcRatio);

/// Offset-detector weight of the ray `gamma` radians from the ray through the rotation axis, with the band
/// edge `thetaAngle` (the mirror of the short edge, signed towards the long side): 1 outside |gamma| <=
/// |thetaAngle| and for thetaAngle 0, a sine blend inside that is 1 at thetaAngle and 0 at -thetaAngle, so
/// the two rays of one line sum to 1.
double wangWeightAngle(double gamma, double thetaAngle);

/// Short-scan weight of a ray that an offset-detector weight `wang` also weighs: the short-scan share of the
/// ray among the two measurements of its line (this ray and its conjugate at beta + pi + 2 gamma, whose
/// offset-detector weight is 1 - wang), divided by `wang`, so that its product with `wang` and that of the
/// conjugate sum to 1. A line measured once (wang 1 beyond the overlap band) gets 1. The plain product of
/// the two weights does not pair: a line the long side alone sees would keep only its short-scan share.
double pairedParkerWeight(double beta, double gamma, double delta, double overScan, double wang);

/// Field-of-view modes (the values of CBCTPostProcessing::CropFanMode).
enum class CropFanMode : int { None = 0, Both = 1, TopOnly = 2, BottomOnly = 3 };

/// Field-of-view mask of a point in geometry-centre coordinates (axis along z): 1 inside, 0 outside.
/// `cropRadius` 0 switches the radial bound off; the cone bounds compare the elevation seen from the nearest
/// source position with [phiMin, phiMax]. An invalid mode gives 0 everywhere.
double cropFanMask(Eigen::Vector3d const& coordGeom, double srcPatDist, double phiMin, double phiMax,
                   double cropRadius, bool radialTest, int mode);

}  // namespace Tessarin::CT::Weights
