/*
 * Checks how a few control points become one motion matrix per frame, and how a generator applies
 * that motion on top of another generator's geometry. The MotionModel tests feed flat parameter
 * arrays into the model and read its matrices. The MotionModelGenerator tests change the model's
 * properties and expect the lists of control point transforms and locations to follow, then
 * compare the resulting views with those of the input generator. Cloning, storing to Properties
 * and recreating through the factory have to preserve those views. Tests that use the shared
 * factory call registerOnce first.
 */
#include "CircleScan.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/MemImage.h"
#include "Lib/MotionModel.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "geometry/MotionModelGenerator.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "plugin/Registration.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace motion_model_generator_test {

using test::circle;
using test::circleSet;

void registerOnce() {
  // The factory outlives a single test, so the check lets each test ask for registration
  // regardless of which test ran before it.
  if (!geometryGeneratorFactory().hasType("SnapshotGenerator"))
    Registration::registerGeometryGenerators();
}

Eigen::Vector3d worldSource(GeometryUtils::FullGeometryRepresentation const& r) {
  // Taking the first three components without dividing by w relies on an affine matrix, whose last
  // row keeps w at 1.
  return (r.matrixWorldToDetector.inverse() * r.locationSourceInDetectorSpace.homogeneous()).head<3>();
}

TEST(MotionModel, CountsFollowTheFlags) {
  struct Case {
    int points;
    bool first, last, positions, link;
    int c, l;
  };
  // A pinned first point, an unused last point and a linked last point each take one off the
  // number of transforms: 3 points with neither end free leave 1. Locations count only the inner
  // points, so 5 points give 3, and a single point gives 0 rather than a negative number.
  for (Case k : {Case{3, true, true, false, false, 3, 0}, Case{3, false, true, false, false, 2, 0},
                 Case{3, false, false, false, false, 1, 0}, Case{4, true, true, false, true, 3, 0},
                 Case{5, true, true, true, false, 5, 3}, Case{1, true, true, true, false, 1, 0}}) {
    MotionModel m(10);
    m.p_numControlPoints.setValue(k.points);
    m.p_useFirstControlPoint.setValue(k.first);
    m.p_useLastControlPoint.setValue(k.last);
    m.p_optimizeCPPositions.setValue(k.positions);
    m.p_linkLastCPWithPrevious.setValue(k.link);
    EXPECT_EQ(m.numberOfControlPointsToOptimize(), k.c) << k.points << k.first << k.last << k.link;
    EXPECT_EQ(m.numberOfControlPointLocationsToOptimize(), k.l) << k.points << k.positions;
  }
}

TEST(MotionModel, InterpolatesBetweenControlPoints) {
  MotionModel m(5);
  m.p_numControlPoints.setValue(2);
  // Each control point takes six consecutive values, translation first, so two points need 12 and
  // index 6 is the x translation of the second.
  std::vector<double> v(12, 0.0);
  v[6] = 8;  // second point: tx = 8
  ASSERT_TRUE(m.applyParameters(12, v.data()));
  ASSERT_EQ(m.matrices().size(), 5u);
  // Five frames spread over the two points from 0 to 8 advance by 8 / 4 = 2 per frame.
  for (int f = 0; f < 5; ++f)
    EXPECT_NEAR(m.matrices()[static_cast<size_t>(f)](0, 3), 2.0 * f, 1e-12) << f;
  // In block mode a frame holds the value of the point it has reached instead of blending. Frame 3
  // is three quarters of the way and still shows the first point; only frame 4 reaches the second.
  m.p_blockMode.setValue(true);
  ASSERT_TRUE(m.applyParameters(12, v.data()));
  EXPECT_EQ(m.matrices()[3](0, 3), 0.0);
  EXPECT_EQ(m.matrices()[4](0, 3), 8.0);
  // A wrong count leaves the motion as it was.
  Log::ScopedCapture capture;
  EXPECT_FALSE(m.applyParameters(6, v.data()));
  EXPECT_EQ(m.matrices()[4](0, 3), 8.0);
  EXPECT_FALSE(capture->records().empty());
}

TEST(MotionModel, PinnedAndLinkedPoints) {
  // Three points, the first pinned to rest, the last repeating the middle one: one free point.
  MotionModel m(3);
  m.p_useFirstControlPoint.setValue(false);
  m.p_linkLastCPWithPrevious.setValue(true);
  ASSERT_EQ(m.numberOfParameters(), 6);
  // These six values belong to the middle point. The pinned first point takes none, and the linked
  // last point reuses them, so frames 1 and 2 both end at tz = 6.
  double const v[6] = {0, 0, 6, 0, 0, 0};
  ASSERT_TRUE(m.applyParameters(6, v));
  EXPECT_TRUE(m.matrices()[0].isIdentity());
  EXPECT_EQ(m.matrices()[1](2, 3), 6);
  EXPECT_EQ(m.matrices()[2](2, 3), 6);
  // Free inner locations move the points.
  MotionModel k(5);
  k.p_numControlPoints.setValue(3);
  k.p_optimizeCPPositions.setValue(true);
  // Three points of six values plus one inner location make 19; the locations follow all
  // transforms.
  std::vector<double> w(19, 0.0);
  w[12 + 2] = 8;  // last point: tz = 8
  // With the middle point at 0 instead of 0.5, frame 2 (position 0.5) lies halfway between tz = 0
  // and tz = 8, hence 4. Left at 0.5, the middle point would hold that frame at 0.
  w[18] = 0.0;    // the middle point moves to the start
  ASSERT_TRUE(k.applyParameters(19, w.data()));
  EXPECT_NEAR(k.matrices()[2](2, 3), 4, 1e-12);  // halfway between the (moved) middle and the last
}

TEST(MotionModelGenerator, ControlPointListsFollowTheModel) {
  auto set = circleSet(4);
  MotionModelGenerator g(*set);
  ASSERT_EQ(g.numControlPointTransforms(), 3);
  ASSERT_EQ(g.numControlPointLocations(), 0);
  Eigen::Matrix4d const moved = Pose::translation(Eigen::Vector3d(1, 2, 3));
  g.controlPointTransform(0)->setValue(moved);
  // Lowering keeps the leading entries.
  g.p_motionModel->p_useLastControlPoint.setValue(false);
  ASSERT_EQ(g.numControlPointTransforms(), 2);
  EXPECT_EQ(g.controlPointTransform(0)->value(), moved);
  // Raising rebuilds identities.
  g.p_motionModel->p_numControlPoints.setValue(6);
  g.p_motionModel->p_optimizeCPPositions.setValue(true);
  ASSERT_EQ(g.numControlPointTransforms(), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(g.controlPointTransform(i)->value().isIdentity()) << i;
  ASSERT_EQ(g.numControlPointLocations(), 4);
  g.p_motionModel->p_numControlPoints.setValue(5);
  ASSERT_EQ(g.numControlPointLocations(), 3);
  // Five evenly spaced points sit at 0, 0.25, 0.5, 0.75 and 1; the three inner ones are the
  // adjustable locations.
  for (int j = 0; j < 3; ++j)
    EXPECT_DOUBLE_EQ(g.controlPointLocation(j)->value(), 0.25 * (j + 1)) << j;
  // Registration order: input, configuration, model, transforms, locations.
  auto const& params = g.parameters();
  // Four transforms (five points without the last) occupy indices 3 to 6, which puts the first of
  // the three locations at index 7.
  ASSERT_EQ(params.size(), 3u + 4u + 3u);
  EXPECT_EQ(params[0]->name(), "generator");
  EXPECT_EQ(params[2]->name(), "motionModel");
  EXPECT_EQ(params[3]->name(), "controlPointTransform-0");
  EXPECT_EQ(params[7]->name(), "controlPointLocation-0");
}

TEST(MotionModelGenerator, InputSourceFixAndClone) {
  registerOnce();
  auto set = circleSet(4);
  // Without a selected generator the input is a snapshot; with one it is a clone of it.
  EXPECT_EQ(MotionModelGenerator(*set).input()->id(), "SnapshotGenerator");
  ConeBeamMetadata& meta = *ConeBeamMetadata::get(*set);
  meta.enableModernGeometry();
  meta.addGenerator(std::make_unique<ParametricGeometryGenerator>(circle()), true);
  MotionModelGenerator g(*set);
  ASSERT_EQ(g.input()->id(), "ParametricGeometryGenerator");

  // Only the last point leaves rest. The four frames sit at 0, 1/3, 2/3 and 1 and the middle point
  // at 0.5, so the motion begins with frame 2.
  g.controlPointTransform(2)->setValue(Pose::eulerToMat(Eigen::Vector3d(5, 0, 0), Eigen::Vector3d(0, 0, 3)));
  for (auto reference : {RelativeTransformationConfig::World, RelativeTransformationConfig::Detector}) {
    g.p_transformationConfig->p_reference.setValue(reference);
    g.p_transformationConfig->p_keepSourceFixedRelativeToDetector.setValue(false);
    for (int f = 0; f < 4; ++f) {
      auto const in = g.input()->computeFullGeometryRepresentation(*set, f);
      auto const out = g.computeFullGeometryRepresentation(*set, f);
      // With the flag off, the detector moves but the source keeps its world position, whichever
      // reference the transformation uses.
      EXPECT_TRUE(worldSource(out).isApprox(worldSource(in), 1e-9)) << f;
      if (f >= 2) {  // frames 0 and 1 lie between the two points at rest
        EXPECT_FALSE(out.matrixWorldToDetector.isApprox(in.matrixWorldToDetector)) << f;
      }
    }
    // With the flag on, the source keeps its place relative to the detector and so travels through
    // the world with it. Frame 3 carries the full motion of the last point.
    g.p_transformationConfig->p_keepSourceFixedRelativeToDetector.setValue(true);
    auto const out = g.computeFullGeometryRepresentation(*set, 3);
    EXPECT_TRUE(out.locationSourceInDetectorSpace.isApprox(
        g.input()->computeFullGeometryRepresentation(*set, 3).locationSourceInDetectorSpace));
  }
  auto const copy = g.clone();
  EXPECT_TRUE(*copy == g);
  for (int f = 0; f < 4; ++f)
    EXPECT_TRUE(copy->computeFullGeometryRepresentation(*set, f).matrixWorldToDetector.isApprox(
        g.computeFullGeometryRepresentation(*set, f).matrixWorldToDetector, 1e-12));
  // The copy follows its own model.
  auto& c = static_cast<MotionModelGenerator&>(*copy);
  // A copy still connected to the original's model would leave its own list at 3 or shrink the
  // original's too.
  c.p_motionModel->p_numControlPoints.setValue(2);
  EXPECT_EQ(c.numControlPointTransforms(), 2);
  EXPECT_EQ(g.numControlPointTransforms(), 3);
  EXPECT_FALSE(*copy == g);
}

TEST(MotionModelGenerator, FactoryRoundTripWithoutSet) {
  registerOnce();
  auto set = circleSet(5);
  // The stored model equals a default one except for the flags, and one equal to the defaults (3 points).
  for (bool defaultModel : {true, false}) {
    MotionModelGenerator g(*set);
    if (!defaultModel) {
      g.p_motionModel->p_numControlPoints.setValue(4);
      g.p_motionModel->p_optimizeCPPositions.setValue(true);
      g.controlPointLocation(1)->setValue(0.7);
    }
    // Set after the model has been changed, because raising the number of points resets the
    // transforms to identity.
    g.controlPointTransform(1)->setValue(Pose::eulerToMat(Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(2, 0, 0)));
    Properties p;
    g.configuration(&p);
    EXPECT_EQ(p.get<int>("numTransformationSetups"), g.numControlPointTransforms());
    EXPECT_EQ(p.paramAttribute("numTransformationSetups", "hidden"), "true");

    // The generator is created without an image set, so configure has to rebuild the lists and the
    // input from the stored properties alone.
    auto restored = geometryGeneratorFactory().create("MotionModelGenerator", GeneratorSetArgument());
    ASSERT_TRUE(restored);
    restored->configure(&p);
    auto const& r = static_cast<MotionModelGenerator const&>(*restored);
    ASSERT_EQ(r.numControlPointTransforms(), g.numControlPointTransforms()) << defaultModel;
    EXPECT_TRUE(const_cast<MotionModelGenerator&>(r).controlPointTransform(1)->value().isApprox(
        g.controlPointTransform(1)->value()));
    ASSERT_TRUE(r.input());
    EXPECT_EQ(r.input()->id(), "SnapshotGenerator");
    for (int f = 0; f < 5; ++f)
      EXPECT_TRUE(restored->computeFullGeometryRepresentation(*set, f).matrixWorldToDetector.isApprox(
          g.computeFullGeometryRepresentation(*set, f).matrixWorldToDetector, 1e-12))
          << f;
  }
}

TEST(MotionModelGenerator, PersistentIndexOutsideMotionKeepsInput) {
  auto set = circleSet(2);
  MotionModelGenerator g(*set);
  g.controlPointTransform(2)->setValue(Pose::translation(Eigen::Vector3d(0, 0, 9)));
  // Index 4 lies outside a range of 2, so the model has no matrix for this frame. It keeps the
  // input's view and a message is logged, although the last control point would otherwise have
  // moved it.
  DetectorDataComponent::get(*set, 1)->persistentIndexAndRange.setValue(Eigen::Vector2i(4, 2));
  Log::ScopedCapture capture;
  auto const r = g.computeFullGeometryRepresentation(*set, 1);
  EXPECT_TRUE(r.matrixWorldToDetector.isApprox(g.input()->computeFullGeometryRepresentation(*set, 1).matrixWorldToDetector));
  EXPECT_FALSE(capture->records().empty());
}

TEST(GeometryGeneratorFactory, ListsTheFiveKindsInOrder) {
  registerOnce();
  // Other tests may register kinds of their own; those come after the built-in five.
  auto names = geometryGeneratorFactory().availableTypes();
  // Checked before resize, which would pad a shorter list with empty names.
  ASSERT_GE(names.size(), 5u);
  names.resize(5);
  EXPECT_EQ(names,
            (std::vector<std::string>{"MotionModelGenerator", "ParametricGeometryGenerator",
                                      "RelativePerFrameTransformationGenerator",
                                      "RelativeGlobalTransformationGenerator", "SnapshotGenerator"}));
}

}  // namespace motion_model_generator_test
