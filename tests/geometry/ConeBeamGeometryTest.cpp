/*
 * Checks the cone-beam camera model against values worked out by hand: where the source stands,
 * where the iso centre projects, where the clipping planes lie. Most tests start from the circular
 * scan below, change a few parameters and compare the resulting matrices. Cameras come either from
 * the parameters or from stored matrices, with useMatrices choosing between them, and one test
 * converts the second form into the first plus a motion per frame. The remaining tests cover the
 * search for redundant frames and the parameter block with its configuration round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "geometry/ConeBeamGeometry.h"

using namespace Tessarin;
using CT::ConeBeamGeometry;
using Eigen::Matrix4d;
using Eigen::Vector3d;
namespace PG = Tessarin::ProjectiveGeometry;

namespace {

// Largest absolute difference of two entries. Both arguments must have the same size; the dynamic
// type lets vectors and matrices of different shapes share the helper.
double maxDiff(Eigen::MatrixXd const& a, Eigen::MatrixXd const& b) { return (a - b).cwiseAbs().maxCoeff(); }

// A valid scan with round numbers: the iso centre lies 750 mm from the source and so 250 mm in
// front of the detector. An image of 400 x 300 pixels gives pixels of 1 mm, so millimetres and
// pixels can be compared directly.
ConeBeamGeometry circular() {
  ConeBeamGeometry g;
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 750;
  g.detSizeX = 400;
  g.detSizeY = 300;
  g.reconSize = 200;
  g.angleRange = 359;
  return g;
}

// The iso matrix takes world points to iso coordinates, so its inverse applied to the origin gives
// the iso centre in the world.
Vector3d isoCentreWorld(ConeBeamGeometry const& g) {
  return (g.isoMatrix().inverse() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
}

}  // namespace

// Runs once with the plain scan and once with an offset, a rotation and a start angle. The
// projected centre, the focal length and the source distance must not depend on that pose.
TEST(ConeBeamGeometry, CircularTrajectoryProjectsTheIsoCentreToThePrincipalPoint) {
  for (bool posed : {false, true}) {
    ConeBeamGeometry g = circular();
    if (posed) {
      g.setIsoOffset(Vector3d(10, -20, 5));
      g.reconRotX = 5;
      g.angleStart = 30;
    }
    Vector3d const iso = isoCentreWorld(g);
    int const n = 360;
    for (int i = 0; i < n; ++i) {
      PG::Matrix34d const P = PG::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, n), 400, 300);
      Eigen::Matrix3d K, R;
      Vector3d t;
      ASSERT_TRUE(PG::decomposeProjectionMatrix(P, K, R, t, true));
      Eigen::Vector2d const principal(K(0, 2), K(1, 2));
      EXPECT_LT(maxDiff(PG::project(P, iso), principal), 1e-9) << "frame " << i;
      // Pixel centres have integer coordinates, so the middle of 400 pixels is (400 - 1) / 2 =
      // 199.5, and of 300 pixels 149.5.
      EXPECT_LT(maxDiff(principal, Eigen::Vector2d(199.5, 149.5)), 1e-9) << "frame " << i;
      // Focal length: SDD in pixels of 1 mm.
      EXPECT_NEAR(K(0, 0), 1000.0, 1e-9);
      Vector3d const source = PG::cameraCenter(P);
      EXPECT_NEAR((source - iso).norm(), 750.0, 1e-9) << "frame " << i;
      if (!posed && i == 0) {
        EXPECT_LT(maxDiff(source, Vector3d(0, 750, 0)), 1e-9);  // +y at angle 0
      }
      // Frames are evenly spread over the range.
      if (!posed && i == 90) {
        // With x as the first argument, the angle is 0 for a source on +y, the position at frame
        // 0.
        double const a = std::atan2(source.x(), source.y()) * 180 / M_PI;
        // The range runs from the first frame to the last: 359 degrees over 359 steps is 1 degree
        // a frame, so frame 90 is at 90. The absolute value leaves the direction of rotation open.
        EXPECT_NEAR(std::abs(a), 359.0 * 90 / 359, 1e-9);
      }
    }
  }
}

// The near plane touches the sphere around a cube of edge reconSize at the iso centre, whose
// radius is half the cube's diagonal. The far plane is at the detector.
TEST(ConeBeamGeometry, NearPlaneFromReconSize) {
  for (double reconSize : {0.0, 100.0}) {
    ConeBeamGeometry g = circular();
    g.reconSize = reconSize;
    // A size of 0 falls back to a quarter of the source-detector distance: s = 250 puts the near
    // plane at 750 - 0.866 * 250, about 533.5 mm from the source. For s = 100 it is about 663.4
    // mm.
    double const s = reconSize == 0 ? g.sourceDetDistance / 4 : reconSize;
    double const nearPlane = g.sourcePatDistance - std::sqrt(3.0) / 2 * s;
    Matrix4d const M = g.matrix(0, 1);
    // At angle 0 the source is at (0, SPD, 0) looking towards -y.
    Vector3d const atNear(0, g.sourcePatDistance - nearPlane, 0);
    Vector3d const atFar(0, g.sourcePatDistance - g.sourceDetDistance, 0);
    // OpenGL depth runs from -1 on the near plane to 1 on the far plane.
    EXPECT_NEAR(PG::projectGl(M, atNear).z(), -1.0, 1e-9);
    EXPECT_NEAR(PG::projectGl(M, atFar).z(), 1.0, 1e-9);
  }
}

TEST(ConeBeamGeometry, NormalizedImageFlipsTheSecondRow) {
  ConeBeamGeometry g = circular();
  // Shear and tilt take the camera out of its symmetric position, so the rows are compared on a
  // less special matrix.
  g.detShearX = 12;
  g.angleTilt = 3;
  Matrix4d const a = g.matrix(7, 20), b = g.matrixWorldToNormalizedImage(7, 20);
  // Exact comparison is right here, since a change of sign does not round.
  EXPECT_EQ(a.row(0), b.row(0));
  EXPECT_EQ(a.row(1), -b.row(1));
  EXPECT_EQ(a.bottomRows<2>(), b.bottomRows<2>());
}

TEST(ConeBeamGeometry, IsoMatrixRoundTrip) {
  // The fixed seed makes the poses the same on every run.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  // Covers no rotation centre, an ordinary one, and one that is not zero but far below the
  // tolerance.
  for (Vector3d centre : {Vector3d::Zero().eval(), Vector3d(30, -40, 12).eval(), Vector3d(1e-13, 0, 0).eval()}) {
    for (int k = 0; k < 20; ++k) {
      ConeBeamGeometry g;
      g.isoMatRotCtr = centre;
      Matrix4d const m = Pose::eulerToMat(Vector3d(100 * u(rng), 100 * u(rng), 100 * u(rng)),
                                          Vector3d(170 * u(rng), 85 * u(rng), 170 * u(rng)));
      g.setIsoMatrix(m);
      EXPECT_LT(maxDiff(g.isoMatrix(), m), 1e-10);
    }
  }
  ConeBeamGeometry g;
  EXPECT_EQ(g.isoMatrix(), Matrix4d::Identity());
  g.setIsoOffset(Vector3d(1, 2, 3));
  EXPECT_EQ(g.isoOffset(), Vector3d(1, 2, 3));
}

TEST(ConeBeamGeometry, RelativeConversionsAreInverse) {
  ConeBeamGeometry g = circular();
  g.angleStart = 20;
  g.detRotation = 3;
  Matrix4d const m = Pose::eulerToMat(Vector3d(3, 4, 5), Vector3d(6, 7, 8));
  // Checked in both orders, since each conversion has to undo the other.
  Matrix4d const there = g.relativeDetectorToIso(4, 10, m);
  EXPECT_LT(maxDiff(g.isoToRelativeDetector(4, 10, there), m), 1e-10);
  EXPECT_LT(maxDiff(g.relativeDetectorToIso(4, 10, g.isoToRelativeDetector(4, 10, m)), m), 1e-10);
}

// Builds stored cameras from the parametric ones and a known motion, has matricesToMotion()
// recover that motion, and checks that the cameras have not moved.
TEST(ConeBeamGeometry, StoredMatricesAndMotion) {
  ConeBeamGeometry g = circular();
  g.setIsoOffset(Vector3d(5, 0, -3));
  g.angleStart = 15;
  int const n = 4;
  // Shift along the viewing axis that brings the source to the origin. Stored model-views contain
  // it and the parametric model matrix does not, so the comparisons below multiply it on.
  Matrix4d const K = Pose::translation(Vector3d(0, 0, -g.sourcePatDistance));
  // Stored cameras: the parametric ones moved by a known world motion per frame.
  std::vector<Matrix4d> motion;
  // Copied before any matrix is stored and switched to parameters, so it keeps giving the
  // undisturbed camera while g is being filled.
  ConeBeamGeometry reference = g;
  reference.useMatrices = false;
  for (int i = 0; i < n; ++i) {
    motion.push_back(Pose::eulerToMat(Vector3d(i, -i, 2 * i), Vector3d(0.5 * i, 0, -i)));
    // The inverse iso matrix takes the iso pose out of the model matrix, so the stored model-view
    // does not contain it; the checks multiply it back on the right. Frame 0 has the identity as
    // its motion.
    g.modelViewMatrices.push_back(K * reference.modelMatrix(i, n) * g.isoMatrix().inverse() * motion.back());
  }
  // Must be read before the conversion, while modelMatrix() still answers from the stored
  // matrices.
  Matrix4d const stored2 = g.modelMatrix(2, n);
  g.matricesToMotion();
  EXPECT_FALSE(g.useMatrices);
  // Each frame gets a zone of its own, even frame 0, which did not move. The loop indexes the iso
  // matrices by frame and relies on this.
  ASSERT_EQ(g.framePars.isoZoneStarts, (std::vector<int>{0, 1, 2, 3}));
  for (int i = 0; i < n; ++i) {
    EXPECT_LT(maxDiff(g.framePars.isoMatrices[size_t(i)], motion[size_t(i)]), 1e-9) << "frame " << i;
    // The parametric camera with the recovered motion is the stored one.
    EXPECT_LT(maxDiff(K * g.modelMatrix(i, n), g.modelViewMatrices[size_t(i)] * g.isoMatrix()), 1e-9);
  }
  // Before the conversion the result included the shift, now it does not, hence the factor on one
  // side.
  EXPECT_LT(maxDiff(K * g.modelMatrix(2, n), stored2), 1e-9);
  // Without stored model-views only the iso motion is cleared.
  ConeBeamGeometry plain = circular();
  plain.framePars.addIsoMatrix(0, motion[1]);
  plain.matricesToMotion();
  // With nothing to convert, the switch stays as it was; it goes off just when motion has taken
  // the place of the matrices.
  EXPECT_TRUE(plain.useMatrices);
  EXPECT_TRUE(plain.framePars.isoMatrices.empty());
}

TEST(ConeBeamGeometry, DefaultModelMatrixIsTheAxisChange) {
  ConeBeamGeometry g;
  // Maps (x, y, z) to (-x, z, y). A source on +y at (0, 750, 0) thus lands at (0, 0, 750) on the
  // viewing axis.
  Matrix4d B = Matrix4d::Zero();
  B(0, 0) = -1;
  B(1, 2) = 1;
  B(2, 1) = 1;
  B(3, 3) = 1;
  EXPECT_EQ(g.modelMatrix(0, 5), B);
  // An empty result means valid parameters. A default geometry is not valid until its distances
  // and sizes are set.
  EXPECT_FALSE(g.checkParameters().empty());
  EXPECT_TRUE(circular().checkParameters().empty());
}

TEST(ConeBeamGeometry, RedundantFrame) {
  ConeBeamGeometry g;
  g.detSizeX = 300;
  g.sourceDetDistance = 1000;
  // Half a degree per frame, so frame j stands at j / 2 degrees.
  for (int j = 0; j < 1000; ++j)
    g.angles.push_back(0.5 * j);
  struct {
    int frame, expected;
  } const cases[] = {{100, 460}, {200, 233}, {0, -1}, {849, -1}, {1000, -1}, {-1, -1}};
  for (auto c : cases)
    EXPECT_EQ(g.redundantFrame(c.frame), c.expected) << "frame " << c.frame;
  // Angles on both sides of 0/360 are recognised as equal.
  ConeBeamGeometry wrap;
  wrap.sourceDetDistance = 1000;
  // The other frames all stand at 90 degrees, far from 359.8, which leaves frame 880 as the one
  // possible partner.
  wrap.angles.assign(900, 90.0);
  wrap.angles[10] = 179.8;  // + 180 = 359.8
  wrap.angles[880] = 360.1;
  // 360.1 is the same direction as 0.1, so the two are 0.3 degrees apart on the circle, although
  // reduced to 0..360 they differ by 359.7.
  EXPECT_EQ(wrap.redundantFrame(10), 880);
}

TEST(ConeBeamGeometry, ParameterBlockAndNames) {
  EXPECT_EQ(ConeBeamGeometry::numPars(), 17);
  EXPECT_STREQ(ConeBeamGeometry::parName(0), "Source-Detector Distance");
  EXPECT_STREQ(ConeBeamGeometry::parName(16), "Tilt Angle");
  EXPECT_EQ(ConeBeamGeometry::parName(17), nullptr);
  EXPECT_EQ(ConeBeamGeometry::parName(-1), nullptr);
  ConeBeamGeometry g;
  // The parameters are addressed as one run of 17 doubles, so the order of the members is part of
  // the interface: index 0 is sourceDetDistance, 7 detShearY, 14 angleStart and 16 angleTilt.
  double* p = g.parameters();
  for (int i = 0; i < 17; ++i)
    p[i] = i + 1.5;
  EXPECT_EQ(g.sourceDetDistance, 1.5);
  EXPECT_EQ(g.detShearY, 8.5);
  EXPECT_EQ(g.angleStart, 15.5);
  EXPECT_EQ(g.angleTilt, 17.5);

  // The whole block survives a configuration round trip bit for bit.
  g.parameters()[5] = 1.0 / 3.0;
  g.angles = {0.1, 0.2};
  g.offsets = {Vector3d(1, 2, 3)};
  g.isoMatRotCtr = Vector3d(4, 5, 6);
  g.useMatrices = false;
  g.useFanBeam = true;
  Properties props;
  g.configuration(&props);
  EXPECT_EQ(props.paramAttribute("detSizeX", "min"), "1");
  EXPECT_EQ(props.paramAttribute("reconSize", "min"), "1");
  // The deprecated key is still read but no longer written.
  EXPECT_FALSE(props.hasParam("detOffsetY"));
  ConeBeamGeometry h;
  h.configure(&props);
  EXPECT_EQ(std::memcmp(h.parameters(), g.parameters(), 17 * sizeof(double)), 0);
  EXPECT_EQ(h.angles, g.angles);
  EXPECT_EQ(h.offsets, g.offsets);
  EXPECT_EQ(h.isoMatRotCtr, g.isoMatRotCtr);
  EXPECT_FALSE(h.useMatrices);
  EXPECT_TRUE(h.useFanBeam);
  // Absent keys leave values unchanged.
  Properties empty;
  h.configure(&empty);
  EXPECT_EQ(h.detRotation, 1.0 / 3.0);
  // A null tree has to be accepted.
  h.configure(nullptr);
}

// The old key supplies detRotation, with a warning, as long as the new key is absent. When both
// are present the new one wins and nothing is logged.
TEST(ConeBeamGeometry, DeprecatedDetOffsetY) {
  {
    Properties p;
    p.setParam("detOffsetY", 4.0);
    ConeBeamGeometry g;
    Log::ScopedCapture log;
    g.configure(&p);
    EXPECT_EQ(g.detRotation, 4.0);
    EXPECT_TRUE(log->contains(Log::Warning, "CT.ConeBeamGeometry", "The deprecated detOffsetY is set."));
  }
  {
    Properties p;
    p.setParam("detOffsetY", 4.0);
    p.setParam("detRotation", 2.0);
    ConeBeamGeometry g;
    Log::ScopedCapture log;
    g.configure(&p);
    EXPECT_EQ(g.detRotation, 2.0);
    EXPECT_TRUE(log->records().empty());
  }
}
