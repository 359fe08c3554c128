/*
 * Checks a generator that describes a circular scan by a few parameters, in both directions.
 * Computing forward, it turns the parameters and a frame's persistent index into a source position
 * and a detector matrix. Constructed from an image set, it fits the parameters to the stored
 * frames; constructed from a ConeBeamGeometry, it converts the older description. The fit tests
 * write the views of known() into a set with generate and expect the same parameters back. The
 * conversion tests compare parameters first and then whole projections.
 */
#include <gtest/gtest.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

#include "Lib/Geometry/Pose.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SourceDataComponent.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

/// Frames of 4 x 3 pixels of 1 mm... with persistent pairs (i, n) and a detector of 400 x 300 mm.
std::unique_ptr<SharedImageSet> setOf(int frames) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < frames; ++i) {
    auto image = MemImage::create(ImageDescriptor(PixelType::Float, 4, 3));
    set->add(std::shared_ptr<Image>(std::move(image)));
    set->get(i)->setSpacing(Eigen::Vector3d(100, 100, 1), true);
    // The pair, not the position in the set, decides a frame's angle, so it has to be present
    // before any view is computed.
    DetectorDataComponent::getOrCreate(*set, i).persistentIndexAndRange.setValue(Eigen::Vector2i(i, frames));
  }
  return set;
}

void generate(ParametricGeometryGenerator const& g, SharedImageSet& set) {
  // A failing ASSERT only leaves this helper; the calling test carries on and has to detect the
  // consequences itself.
  ASSERT_TRUE(GeometryUtils::applyFullGeometryRepresentation(set, g.computeFullGeometryRepresentation(set)));
}

ParametricGeometryGenerator known() {
  ParametricGeometryGenerator g;
  // Each parameter set here is non-zero and differs from the others, so a fit that drops or swaps
  // one does not return these values.
  g.p_sourceDetDistance.setValue(1100);
  g.p_sourcePatDistance.setValue(700);
  g.p_angleRange.setValue(210);
  g.p_detSrcXShift.setValue(35);
  g.p_detRotation.setValue(4);
  g.p_detShear.setValue(Eigen::Vector2d(6, -9));
  g.p_transformationSetup->p_transformation.setValue(
      Pose::eulerToMat(Eigen::Vector3d(12, -5, 30), Eigen::Vector3d(3, -2, 40)));
  return g;
}

}  // namespace

TEST(ParametricGeometryGenerator, FirstFrameOfPlainCircle) {
  ParametricGeometryGenerator g;
  g.p_sourceDetDistance.setValue(1000);
  g.p_sourcePatDistance.setValue(600);
  auto set = setOf(1);
  auto rep = g.computeFullGeometryRepresentation(*set, 0);
  // At angle 0 the source sits on the +y axis at the source-patient distance. The detector lies on
  // the far side of the origin, at 600 - 1000 = -400.
  EXPECT_TRUE(GeometryUtils::sourcePositionWorld(rep).isApprox(Eigen::Vector3d(0, 600, 0), 1e-9));
  // The detector's own origin is its centre, so mapping it back through the inverse gives the
  // centre in world space.
  Eigen::Vector4d const centre = rep.matrixWorldToDetector.inverse() * Eigen::Vector4d(0, 0, 0, 1);
  EXPECT_NEAR(centre.x(), 0, 1e-9);
  EXPECT_NEAR(centre.y(), -400, 1e-9);
  EXPECT_NEAR(centre.z(), 0, 1e-9);
  EXPECT_NEAR(GeometryUtils::sourceToDetectorDistance(rep), 1000, 1e-9);
}

TEST(ParametricGeometryGenerator, AnglesSpreadOverTheRange) {
  ParametricGeometryGenerator g;
  g.p_sourceDetDistance.setValue(1000);
  g.p_sourcePatDistance.setValue(600);
  g.p_angleRange.setValue(360);
  auto set = setOf(4);
  // The range includes both ends: frame i of n stands at i * range / (n - 1), here in steps of 360
  // / 3 = 120 degrees. The last frame therefore coincides with the first.
  double const expected[] = {0, 120, 240, 360};
  for (int i = 0; i < 4; ++i) {
    Eigen::Vector3d const s = GeometryUtils::sourcePositionWorld(g.computeFullGeometryRepresentation(*set, i));
    double const t = expected[i] * M_PI / 180;
    // isApprox compares relative to the length of the vectors, so the rounding residue of sin(360
    // degrees) does not matter beside a radius of 600.
    EXPECT_TRUE(s.isApprox(Eigen::Vector3d(600 * std::sin(t), 600 * std::cos(t), 0), 1e-9)) << i << ": " << s.transpose();
  }
  // A single-frame acquisition sits at 0.
  DetectorDataComponent::get(*set, 2)->persistentIndexAndRange.setValue(Eigen::Vector2i(0, 1));
  EXPECT_TRUE(GeometryUtils::sourcePositionWorld(g.computeFullGeometryRepresentation(*set, 2))
                  .isApprox(Eigen::Vector3d(0, 600, 0), 1e-9));
}

TEST(ParametricGeometryGenerator, ShiftAndRotationTranslateTheView) {
  ParametricGeometryGenerator g;
  g.p_sourcePatDistance.setValue(600);
  g.p_detSrcXShift.setValue(50);
  g.p_detRotation.setValue(30);
  Eigen::Matrix4d const v = g.modelView(0);
  // The shift turns with the detector: 50 * cos 30 = 43.30 in x and 50 * sin 30 = 25 in y, while z
  // holds the negative source-patient distance.
  EXPECT_NEAR(v(0, 3), 43.30127018922193, 1e-9);
  EXPECT_NEAR(v(1, 3), 25, 1e-9);
  EXPECT_NEAR(v(2, 3), -600, 1e-9);
}

TEST(ParametricGeometryGenerator, FitRecoversKnownParameters) {
  ParametricGeometryGenerator const truth = known();
  auto set = setOf(12);
  generate(truth, *set);
  // Constructing from a set runs the fit on the views that generate has just stored.
  ParametricGeometryGenerator const fitted(*set);
  EXPECT_NEAR(fitted.p_sourceDetDistance.value(), 1100, 1e-6);
  EXPECT_NEAR(fitted.p_sourcePatDistance.value(), 700, 1e-6);
  EXPECT_NEAR(fitted.p_angleRange.value(), 210, 1e-6);
  EXPECT_NEAR(fitted.p_detSrcXShift.value(), 35, 1e-6);
  EXPECT_NEAR(fitted.p_detRotation.value(), 4, 1e-6);
  EXPECT_TRUE(fitted.p_detShear.value().isApprox(Eigen::Vector2d(6, -9), 1e-9));
  EXPECT_LT((fitted.p_transformationSetup->p_transformation.value() -
             truth.p_transformationSetup->p_transformation.value()).norm(), 1e-6);
  // The fitted generator reproduces every frame.
  for (int i = 0; i < set->size(); ++i) {
    auto a = truth.computeFullGeometryRepresentation(*set, i);
    auto b = fitted.computeFullGeometryRepresentation(*set, i);
    EXPECT_LT((a.matrixWorldToDetector - b.matrixWorldToDetector).norm(), 1e-6) << i;
  }
}

// Frames 3..8 only: the fit uses the selected frames and still finds the whole acquisition's range.
TEST(ParametricGeometryGenerator, FitHonoursFrameSelection) {
  auto set = setOf(12);
  generate(known(), *set);
  // Spoil the frames outside the selection.
  for (int i : {0, 1, 2, 9, 10, 11})
    DetectorDataComponent::get(*set, i)->matrixWorldToDetector.setValue(Eigen::Matrix4d::Identity());
  set->setSelection(Selection::fromFirstLastSkip(3, 8, 0));
  ParametricGeometryGenerator const fitted(*set);
  // Frames 3 to 8 cover only 5 of the 11 steps, about 95.5 degrees. The persistent indices let the
  // fit scale this up: 95.45 * 11 / 5 = 210.
  EXPECT_NEAR(fitted.p_angleRange.value(), 210, 1e-6);
  EXPECT_NEAR(fitted.p_sourcePatDistance.value(), 700, 1e-6);
  EXPECT_TRUE(fitted == known());
}

TEST(ParametricGeometryGenerator, ShearFromTwoFramesAndEmptySet) {
  auto set = setOf(2);
  // The shear is the negated mean of the two source positions: x gives -(-3 - 1) / 2 = 2 and y
  // gives -(2 + 4) / 2 = -3. The common depth of 1000 becomes the source-detector distance.
  SourceDataComponent::getOrCreate(*set, 0).locationSourceInDetectorSpace.setValue({-3, 2, -1000});
  SourceDataComponent::getOrCreate(*set, 1).locationSourceInDetectorSpace.setValue({-1, 4, -1000});
  Log::ScopedCapture capture;
  ParametricGeometryGenerator const g(*set);
  EXPECT_TRUE(g.p_detShear.value().isApprox(Eigen::Vector2d(2, -3)));
  EXPECT_DOUBLE_EQ(g.p_sourceDetDistance.value(), 1000);
  SharedImageSet empty;
  // With no frames to fit, the parameters keep their defaults.
  ParametricGeometryGenerator const none(empty);
  EXPECT_TRUE(none == ParametricGeometryGenerator());
}

TEST(ParametricGeometryGenerator, EqualityTolerance) {
  ParametricGeometryGenerator a = known(), b = known();
  // Equality tolerates rounding: a relative difference of 1e-13 still counts as equal, while 1e-6
  // in the next step does not.
  b.p_detShear.setValue(a.p_detShear.value() * (1 + 1e-13));
  EXPECT_TRUE(a == b);
  b.p_angleRange.setValue(a.p_angleRange.value() * (1 + 1e-6));
  EXPECT_FALSE(a == b);
}

TEST(ParametricGeometryGenerator, FromLegacyGeometry) {
  ConeBeamGeometry legacy;
  legacy.sourceDetDistance = 1000;
  legacy.sourcePatDistance = 600;
  legacy.detOffsetX = 12;
  legacy.angleRange = 200;
  legacy.detShearX = 3;
  legacy.detShearY = 4;
  legacy.reconOffsetX = 5;
  legacy.angles = {0, 1, 2.5};
  Log::ScopedCapture capture;
  ParametricGeometryGenerator const g(legacy);
  EXPECT_EQ(capture->records().size(), 1u);
  // The shear is the principal point; the source moves with it, so the shift and the offset along the axis
  // give the shear back (the cameras are checked below).
  EXPECT_DOUBLE_EQ(g.p_detSrcXShift.value(), 12 - 3);
  // The y shear changes sign on conversion, and the same -4 reappears as the z component of the
  // iso-centre offset below. The x component there is reconOffsetX.
  EXPECT_TRUE(g.p_detShear.value().isApprox(Eigen::Vector2d(3, -4)));
  EXPECT_TRUE(g.p_transformationSetup->p_useIsoCenterParameters.value());
  EXPECT_TRUE(g.p_transformationSetup->p_isoCenterOffset.value().isApprox(Eigen::Vector3d(5, 0, -4)));
  // The global setup turned the iso parameters into its matrix.
  EXPECT_NEAR(g.p_transformationSetup->p_transformation.value()(0, 3), 5, 1e-12);
}

// A legacy geometry converted to the generator keeps its cameras: every frame maps points in and around the
// scanned volume to the same detector positions as the legacy projection matrix. The legacy shear moves the
// detector alone, the generator's moves the source, so the conversion has to put the difference elsewhere.
TEST(ParametricGeometryGenerator, FromLegacyGeometryKeepsEveryCamera) {
  struct Case {
    // Rows of the table fill these members by position, so their order must not change. The rows
    // with a posed volume spell out zeros just to reach isoOffset.
    char const* name;
    double detOffsetX = 0, detShearX = 0, detShearY = 0, detRotation = 0, angleTilt = 0;
    Eigen::Vector3d isoOffset = Eigen::Vector3d::Zero(), isoRotation = Eigen::Vector3d::Zero();
    Eigen::Vector3d rotationCentre = Eigen::Vector3d::Zero();
  };
  Case const cases[] = {
      {"centred"},
      {"shear x", 0, 40},
      {"shear y", 0, 0, -25},
      {"source offset", 20},
      {"source offset and shear", 20, -33},
      {"tilt", 0, 0, 0, 0, 3},
      {"detector rotation", 15, 30, 10, 7},
      {"posed volume", 0, 0, 0, 0, 0, {5, -7, 9}, {4, -3, 25}, {10, 0, -6}},
      {"everything, posed volume", 12, 35, -14, -5, 2, {5, -7, 9}, {4, -3, 25}, {10, 0, -6}},
  };
  constexpr int kFrames = 7;
  // Three positions per axis give 27 points, unevenly spaced around the origin so that a mirrored
  // or swapped axis shows up.
  std::vector<Eigen::Vector3d> points;
  for (double x : {-60.0, 0.0, 45.0})
    for (double y : {-50.0, 0.0, 70.0})
      for (double z : {-40.0, 0.0, 30.0}) points.emplace_back(x, y, z);
  for (Case const& c : cases) {
    // Names the table row in failure messages, since all rows share the assertion at the end.
    SCOPED_TRACE(c.name);
    ConeBeamGeometry legacy;
    legacy.sourceDetDistance = 1100;
    legacy.sourcePatDistance = 700;
    legacy.detSizeX = 400;
    legacy.detSizeY = 300;
    legacy.angleRange = 250;
    // Makes the geometry compute its matrices from the parameters set here.
    legacy.useMatrices = false;
    legacy.detOffsetX = c.detOffsetX;
    legacy.detShearX = c.detShearX;
    legacy.detShearY = c.detShearY;
    legacy.detRotation = c.detRotation;
    legacy.angleTilt = c.angleTilt;
    legacy.setIsoOffset(c.isoOffset);
    // The rotation about z is kept in angleStart; only x and y have members of their own.
    legacy.reconRotX = c.isoRotation.x();
    legacy.reconRotY = c.isoRotation.y();
    legacy.angleStart = c.isoRotation.z();
    legacy.isoMatRotCtr = c.rotationCentre;
    ParametricGeometryGenerator const generator(legacy);
    // The persistent range equals kFrames, so both sides spread the 250 degrees over the same 7
    // frames. The 400 x 300 mm detector of setOf also has to match detSizeX and detSizeY.
    auto set = setOf(kFrames);
    double worst = 0;
    int worstFrame = -1;
    for (int i = 0; i < kFrames; ++i) {
      Eigen::Matrix4d const expected = legacy.matrix(i, kFrames);
      Eigen::Matrix4d const got = GeometryUtils::matrixGlToImage(generator.computeFullGeometryRepresentation(*set, i));
      for (Eigen::Vector3d const& p : points) {
        Eigen::Vector4d const a = expected * p.homogeneous(), b = got * p.homogeneous();
        // Clip coordinates to mm on the detector.
        Eigen::Vector2d const d = (a.head<2>() / a.w() - b.head<2>() / b.w()).cwiseProduct(Eigen::Vector2d(200, 150));
        // A NaN would lose the comparison below and pass unnoticed, so a non-finite difference
        // becomes a huge error.
        double const e = std::isfinite(d.norm()) ? d.norm() : 1e9;
        if (e > worst) worst = e, worstFrame = i;
      }
    }
    EXPECT_LT(worst, 1e-6) << "mm on the detector, worst in frame " << worstFrame;
  }
}
