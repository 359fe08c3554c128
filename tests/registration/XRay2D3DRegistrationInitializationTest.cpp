// Pose initialisations of the X-ray registration, checked against closed forms: annotations are made by
// projecting known points with a known pose into the shots, so the initialisation must give that pose back.
#include "registration/XRay2D3DRegistrationInitialization.h"

#include "Core/LineSegment.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/MaskEditor.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorProjection.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"
#include "PhantomRegistrationTest.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;
using namespace Tessarin::CT::test;

namespace {

using Slots = std::array<std::optional<Eigen::Vector3d>, 2>;

// Checks the two result slots in order. A want list shorter than two means that the remaining
// slots must be empty, so {} asserts no intersection at all. The third component must be exactly
// 1, which lets head<2>() be read as the point without a division. A failed ASSERT leaves this
// helper but not the calling test.
void expectSlots(Slots const& got, std::vector<Eigen::Vector2d> const& want, char const* what) {
  for (std::size_t k = 0; k < 2; ++k) {
    if (k < want.size()) {
      ASSERT_TRUE(got[k].has_value()) << what << " slot " << k;
      EXPECT_TRUE(got[k]->head<2>().isApprox(want[k], 1e-12)) << what << " slot " << k;
      EXPECT_EQ((*got[k])[2], 1.0);
    } else {
      EXPECT_FALSE(got[k].has_value()) << what << " slot " << k;
    }
  }
}

// World point on shot j's image plane where the world point X projects.
Eigen::Vector3d onImage(SharedImageSet& shots, int j, Eigen::Vector3d const& X) {
  auto uv = CT::Utils::project(shots, j, {X}, CT::Utils::TextureCoordinates);
  // Depth 0.5 is the middle of the texture's 0 to 1 range along the slice axis, so the point lies
  // in the image plane and not on a face of the pixel slab.
  Eigen::Vector4d const w = shots.get(j)->textureToWorldMatrix() * Eigen::Vector4d(uv[0].x(), uv[0].y(), 0.5, 1);
  return w.head<3>() / w.w();
}

// Distance to the infinite line through l: the part of p - start along the direction is taken off
// and the length of the rest is returned. The end points of the segment do not limit it.
double distanceToLine(Eigen::Vector3d const& p, Geometry::LineSegment const& l) {
  Eigen::Vector3d const d = l.direction().normalized();
  return (p - l.start() - d * d.dot(p - l.start())).norm();
}

// The pixels do not matter here: small shots.
class InitializationTest : public PhantomRegistrationTest<16> {};

// A line (a, b, c) stands for a x + b y + c = 0. With a width and a height the rectangle is
// centred on the origin, so (0, 1, -0.1) is y = 0.1 and leaves the 1 x 1 square at x = 0.5 and x =
// -0.5. The order of the two points is checked as well.
TEST(IntersectLine, CutsTheSquareBorder) {
  expectSlots(intersectLine(Eigen::Vector3d(1, -1, 0), 1, 1), {{0.5, 0.5}, {-0.5, -0.5}}, "diagonal");
  // x + y = 1 meets the square in one corner, and both slots hold that corner. Two filled slots
  // therefore need not be two different points.
  expectSlots(intersectLine(Eigen::Vector3d(1, 1, -1), 1, 1), {{0.5, 0.5}, {0.5, 0.5}}, "touching a corner");
  expectSlots(intersectLine(Eigen::Vector3d(0, 1, -0.1), 1, 1), {{0.5, 0.1}, {-0.5, 0.1}}, "horizontal");
  // The sizes are full lengths: at width 2 the x range is -1 to 1, and x = 0.2 cuts the borders y
  // = 0.5 and y = -0.5.
  expectSlots(intersectLine(Eigen::Vector3d(1, 0, -0.2), 2, 1), {{0.2, 0.5}, {0.2, -0.5}}, "vertical");
  expectSlots(intersectLine(Eigen::Vector3d(1, 0, -2), 1, 1), {}, "missing");
  // Without sizes the square runs from 0 to 1 on both axes, and the point at x = 0 comes first
  // here, unlike in the centred horizontal case.
  expectSlots(intersectLine(Eigen::Vector3d(0, 1, -0.3)), {{0, 0.3}, {1, 0.3}}, "unit square");
  expectSlots(intersectLine(Eigen::Vector3d(1, 0, -2)), {}, "missing the unit square");
}

// The connection starts on the segment it is called on and ends on the argument. Swapping the two
// would swap start and end.
TEST(LineSegment, ShortestConnection) {
  Geometry::LineSegment const a({0, 0, 0}, {10, 0, 0});
  auto skew = a.shortestConnectingLine({{5, -5, 3}, {5, 5, 3}});
  ASSERT_TRUE(skew);
  EXPECT_TRUE(skew->start().isApprox(Eigen::Vector3d(5, 0, 0)));
  EXPECT_TRUE(skew->end().isApprox(Eigen::Vector3d(5, 0, 3)));
  auto meeting = a.shortestConnectingLine({{5, -5, 0}, {5, 5, 0}});
  ASSERT_TRUE(meeting);
  // Segments that cross still give a result, a segment of length zero at the crossing, so an empty
  // result does not mean contact.
  EXPECT_TRUE(meeting->isPoint());
  EXPECT_TRUE(meeting->start().isApprox(Eigen::Vector3d(5, 0, 0)));
  // The other segment runs at x = 15, past the end of a at x = 10. The start is held at that end
  // while the other end stays at (15, 0, 3).
  auto clamped = a.shortestConnectingLine({{15, -5, 3}, {15, 5, 3}});
  ASSERT_TRUE(clamped);
  EXPECT_TRUE(clamped->start().isApprox(Eigen::Vector3d(10, 0, 0)));
  EXPECT_TRUE(clamped->end().isApprox(Eigen::Vector3d(15, 0, 3)));
  // Parallel segments have no unique shortest connection and a zero-length segment has no
  // direction; both give an empty result.
  EXPECT_FALSE(a.shortestConnectingLine({{0, 1, 0}, {10, 1, 0}}));
  EXPECT_FALSE(a.shortestConnectingLine({{1, 1, 1}, {1, 1, 1}}));
}

TEST_F(InitializationTest, KeyPointsGiveBackTheProjectingPose) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& kp = *driver.initKeyPoints();
  Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(3, -2, 4), Eigen::Vector3d(5, -3, 7));
  // The four points do not lie in one plane, so their projections tie down the rotation about each
  // axis as well as the translation.
  std::vector<Eigen::Vector3d> const V = {{10, 0, 0}, {0, 15, 0}, {0, 0, 12}, {-8, -6, 9}};
  for (std::size_t k = 0; k < V.size(); ++k) {
    std::string const name = "p" + std::to_string(k);
    kp.setVolumeKeyPoint(name, V[k]);
    Eigen::Vector3d const X = (truth * V[k].homogeneous()).head<3>();
    for (int j = 0; j < 2; ++j) {
      // A key point in a shot is the 2D result of projectToImage with z = 0, not a world point.
      auto s = CT::detail::projectToImage(*m_shots, j, X);
      ASSERT_TRUE(s);
      kp.setShotKeyPoint(j, name, Eigen::Vector3d(s->x(), s->y(), 0));
    }
  }
  ASSERT_TRUE(kp.canInitialize());
  // Shot 1 already has a mask, which must stay as it is.
  driver.maskEditor()->setMaskType(MaskEditor::Box, 1);
  auto const kept = driver.maskEditor()->mask(1);
  // Initialising may move the focus while it works on the shots; the copy lets the test check that
  // it is put back.
  Selection const before = m_shots->selection();
  auto r = kp.initialize(driver.shotsWithGeomGeom(), *m_shots, *s_volume, driver.maskEditor());
  ASSERT_TRUE(r);
  double got[6], want[6];
  Pose::matToEuler(r->transform, got);
  // truth maps volume points to the world, while the returned transform goes the other way, hence
  // the inverse.
  Pose::matToEuler(truth.inverse(), want);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
  // The rotation centre is the mean of the volume key points, here (0.5, 2.25, 5.25), given in
  // volume coordinates.
  EXPECT_TRUE(r->rotationCenter.isApprox((V[0] + V[1] + V[2] + V[3]) / 4, 1e-12));
  EXPECT_EQ(driver.maskEditor()->mask(1), kept);
  EXPECT_EQ(m_shots->selection().focus(), before.focus());
  // Shot 0 got a default box around its key points (with a margin) in normalised image units.
  auto const* box = dynamic_cast<BoxMask const*>(driver.maskEditor()->mask(0).get());
  ASSERT_NE(box, nullptr);
  for (std::size_t k = 0; k < V.size(); ++k) {
    Eigen::Vector3d const X = (truth * V[k].homogeneous()).head<3>();
    auto uv = CT::Utils::project(*m_shots, 0, {X}, CT::Utils::TextureCoordinates);
    // The box limits are compared directly with texture coordinates from 0 to 1. Each key point
    // must lie more than 0.09 of the image size inside the box on all four sides.
    EXPECT_GT(uv[0].x(), box->p_min.value().x() + 0.09);
    EXPECT_LT(uv[0].x(), box->p_max.value().x() - 0.09);
    EXPECT_GT(uv[0].y(), box->p_min.value().y() + 0.09);
    EXPECT_LT(uv[0].y(), box->p_max.value().y() - 0.09);
  }

  // Annotations already in place: the first error is 0, the identity comes back at once.
  for (std::size_t k = 0; k < V.size(); ++k)
    for (int j = 0; j < 2; ++j) {
      auto s = kp.forwardProjection("p" + std::to_string(k), j);
      ASSERT_TRUE(s);
      kp.setShotKeyPoint(j, "p" + std::to_string(k), Eigen::Vector3d(s->x(), s->y(), 0));
    }
  // The mask editor is optional: with nullptr the pose is still computed.
  auto id = kp.initialize(driver.shotsWithGeomGeom(), *m_shots, *s_volume, nullptr);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->transform.isIdentity(1e-12));
}

TEST_F(InitializationTest, KeyPointEditsAndConfiguration) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& kp = *driver.initKeyPoints();
  EXPECT_FALSE(kp.canInitialize());
  Log::ScopedCapture capture;
  // The fixture has two shots, so 2 and -1 are the first indices outside the valid range on either
  // side. Both edits are refused by their return value.
  EXPECT_FALSE(kp.setShotKeyPoint(2, "a", Eigen::Vector3d::Zero()));
  EXPECT_FALSE(kp.unsetShotKeyPoint(-1, "a"));
  EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.InitializationKeyPoints",
                                "Invalid shot number2provided"));
  kp.setShotKeyPoint(0, "a", Eigen::Vector3d(1, 2, 0));
  kp.setShotKeyPoint(0, "b", Eigen::Vector3d(3, 4, 0));
  kp.setShotKeyPoint(1, "a", Eigen::Vector3d(5, 6, 0));
  kp.setVolumeKeyPoint("a", Eigen::Vector3d(7, 8, 9));
  // One name present in both shots and in the volume is enough. The point "b", placed in shot 0
  // alone, does not block the initialisation.
  EXPECT_TRUE(kp.canInitialize());

  Properties p;
  Properties* s0 = p.addSubProperties("Shot0");
  s0->setParam("keyPoint_a", Eigen::Vector2d(-1, -2));  // two numbers: z = 0
  s0->setParamText("keyPoint_c", "not a point");        // counts as seen, keeps nothing
  Properties* vol = p.addSubProperties("Volume");
  vol->setParamText("keyPoint_a", "1 2");  // the volume needs three numbers: the old value stays
  kp.configure(&p);
  EXPECT_EQ(kp.shotKeyPoints(0).at("a"), Eigen::Vector3d(-1, -2, 0));
  EXPECT_EQ(kp.shotKeyPoints(0).count("b"), 0u);  // not in the block: removed
  EXPECT_EQ(kp.shotKeyPoints(0).count("c"), 0u);
  EXPECT_EQ(kp.shotKeyPoints(1).at("a"), Eigen::Vector3d(5, 6, 0));  // no block: kept
  EXPECT_EQ(kp.volumeKeyPoints().at("a"), Eigen::Vector3d(7, 8, 9));
  EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.InitializationKeyPoints",
                                "invalid parameter value for keyPoint_c configuration"));

  Properties out;
  kp.configuration(&out);
  // The point was read from two numbers but is written with three, z = 0 included.
  EXPECT_EQ(out.subProperties("Shot0")->get<Eigen::Vector3d>("keyPoint_a"), Eigen::Vector3d(-1, -2, 0));
  EXPECT_EQ(out.subProperties("Volume")->paramAttribute("keyPoint_a", "hidden"), "true");
}

TEST_F(InitializationTest, PointDirectionTriangulatesTheTarget) {
  TESSARIN_REQUIRE_GL();
  XRay2D3DRegistrationAlgorithm driver(*m_shots, *s_volume);
  auto& pd = *driver.initPointDirection();
  EXPECT_FALSE(pd.canInitialize());
  Eigen::Vector3d const P0(3, -4, 5), P1 = P0 + Eigen::Vector3d(8, 6, -10);
  // Target points are world points on the image plane, unlike the key points above. Both shots see
  // the same two world points, so the viewing rays of each pair meet there.
  for (int j = 0; j < 2; ++j) pd.setShotTargetPoints(j, {onImage(*m_shots, j, P0), onImage(*m_shots, j, P1)});
  pd.volumeTargetPoints = {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(1, 2, 18)};
  ASSERT_TRUE(pd.canInitialize());
  Selection const before = m_shots->selection();
  auto r = pd.initialize(driver.shotsWithGeomGeom(), *m_shots, *s_volume, driver.maskEditor());
  ASSERT_TRUE(r);
  Eigen::Matrix4d const M = r->transform.inverse();
  EXPECT_LT(((M * Eigen::Vector4d(1, 2, 3, 1)).head<3>() - P0).norm(), 1e-6);
  // The volume points are 15 apart but P0 and P1 only about 14.14, the root of 8² + 6² + 10². A
  // rigid pose cannot stretch, so the second point lands on the line through P0 and P1 at distance
  // 15 and not on P1.
  EXPECT_LT(((M * Eigen::Vector4d(1, 2, 18, 1)).head<3>() - (P0 + 15 * (P1 - P0).normalized())).norm(), 1e-6);
  EXPECT_EQ(r->rotationCenter, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(m_shots->selection().selectedIndices(), before.selectedIndices());
  EXPECT_EQ(m_shots->selection().focus(), before.focus());
  EXPECT_NE(driver.maskEditor()->mask(0), nullptr);

  // The epipolar line of the first target point in shot 1 passes through its projection there.
  pd.updateEpipolarLines(0, 0);
  // The last index is the shot in which the line is drawn. A target point gets no line in its own
  // shot, so the entry for shot 0 stays empty.
  auto const& line = pd.epipolarLines(0)[0][1];
  ASSERT_TRUE(line);
  EXPECT_LT(distanceToLine(onImage(*m_shots, 1, P0), *line), 1e-6);
  EXPECT_FALSE(pd.epipolarLines(0)[0][0]);
  pd.unsetEpipolarLines(0, 0);
  EXPECT_FALSE(pd.epipolarLines(0)[0][1]);

  // An opposite volume direction turns by half a turn.
  pd.volumeTargetPoints = {Eigen::Vector3d(0, 0, 0), -(P1 - P0)};
  // For opposite directions the cross product is zero and gives no rotation axis, so this case
  // needs an axis chosen some other way. The angle must still come out as 180 degrees.
  auto half = pd.initialize(driver.shotsWithGeomGeom(), *m_shots, *s_volume, nullptr);
  ASSERT_TRUE(half);
  EXPECT_NEAR(Eigen::AngleAxisd(Eigen::Matrix3d(half->transform.block<3, 3>(0, 0))).angle(), M_PI, 1e-7);

  // The second direction turns about the target direction towards shot 0's source.
  pd.volumeTargetPoints = {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(1, 2, 18)};
  pd.secondDirectionPoints = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(5, 0, 0)};
  auto turned = pd.initialize(driver.shotsWithGeomGeom(), *m_shots, *s_volume, nullptr);
  ASSERT_TRUE(turned);
  Eigen::Matrix3d const R = turned->transform.inverse().block<3, 3>(0, 0);
  Eigen::Vector3d const d = (P1 - P0).normalized();
  auto central = CT::Utils::backproject(*m_shots, 0, {Eigen::Vector2d(0.5, 0.5)}, CT::Utils::TextureCoordinates);
  Eigen::Vector3d toSource = central[0].start - central[0].end;
  // Turning about d changes just the part perpendicular to d. Both vectors are stripped of their
  // share along d and normalised, so a dot product of 1 means the same heading about d.
  toSource = (toSource - d * d.dot(toSource)).normalized();
  Eigen::Vector3d s = R * Eigen::Vector3d(5, 0, 0);
  s = (s - d * d.dot(s)).normalized();
  EXPECT_NEAR(s.dot(toSource), 1, 1e-9);
  // The extra turn must pass through the first target point, or the point would move off P0.
  EXPECT_LT(((turned->transform.inverse() * Eigen::Vector4d(1, 2, 3, 1)).head<3>() - P0).norm(), 1e-6);

  // Targets too close together.
  for (int j = 0; j < 2; ++j)
    pd.setShotTargetPoints(j, {onImage(*m_shots, j, P0), onImage(*m_shots, j, P0 + Eigen::Vector3d(0, 0, 0.0005))});
  Log::ScopedCapture capture;
  // The two shot targets are 0.0005 apart, too little to give a direction. The volume points are
  // still the valid pair from before, so the refusal comes from the shots.
  EXPECT_FALSE(pd.initialize(driver.shotsWithGeomGeom(), *m_shots, *s_volume, nullptr));
  EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.InitializationPointDirection",
                                "Target points are too close to each other"));
}

TEST_F(InitializationTest, PointDirectionNeedsTwoShots) {
  TESSARIN_REQUIRE_GL();
  auto one = shots(trueGeometry(), 1, 16, 16);
  XRay2D3DRegistrationAlgorithm driver(*one, *s_volume);
  auto& pd = *driver.initPointDirection();
  // The one shot and the volume are fully annotated, which leaves the absent second shot as the
  // reason for the refusal.
  pd.setShotTargetPoints(0, {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0)});
  pd.volumeTargetPoints = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0)};
  EXPECT_FALSE(pd.canInitialize());
  Log::ScopedCapture capture;
  // initialize() is called although canInitialize() said no: it has to check the shot count itself
  // and return empty.
  EXPECT_FALSE(pd.initialize(driver.shotsWithGeomGeom(), *one, *s_volume, nullptr));
  EXPECT_TRUE(capture->contains(Log::Error, "CT.XRay2D3DRegistration.InitializationPointDirection",
                                "cannot triangulate"));
}

}  // namespace
