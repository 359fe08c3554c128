/*
 * Checks the projection of world points onto the detector and the way back from detector
 * coordinates to rays. A synthetic circular scan is built with legacy geometry and in some cases
 * converted to the modern form. Projection loses the depth, so a round trip is judged by whether
 * the ray passes through the original point. Further tests pin the scaling derived from a
 * projection matrix and a cylinder case with worked numbers.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorProjection.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "plugin/Registration.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Curvature = DetectorPropertiesDataComponent::Curvature;

namespace detector_projection_test {

// Perspective matrix in the OpenGL glFrustum layout: the view runs along -z and w becomes -z. l
// and r, b and t, and n and f must differ pairwise, otherwise a division by zero follows.
Eigen::Matrix4d frustum(double l, double r, double b, double t, double n, double f) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m(0, 0) = 2 * n / (r - l);
  m(0, 2) = (r + l) / (r - l);
  m(1, 1) = 2 * n / (t - b);
  m(1, 2) = (t + b) / (t - b);
  m(2, 2) = -(f + n) / (f - n);
  m(2, 3) = -2 * f * n / (f - n);
  m(3, 2) = -1;
  return m;
}

/// A legacy circular acquisition: 200 x 150 pixels of 2 mm (400 x 300 mm), SDD 1000, SPD 600.
std::unique_ptr<SharedImageSet> legacySet(int frames = 4) {
  auto set = CT::Utils::makeConeBeamData();
  for (int i = 0; i < frames; ++i) {
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 200, 150))));
    // Spacing and detector size must agree: 200 pixels * 2 mm = 400 and 150 * 2 mm = 300, the
    // sizes set below.
    set->get(i)->setSpacing(Eigen::Vector3d(2, 2, 1), true);
  }
  ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 600;
  g.detSizeX = 400;
  g.detSizeY = 300;
  g.angleRange = 200;
  return set;
}

// Removes the part of x - start that runs along the ray and measures the rest. The line counts as
// infinite, so a point beyond either end can still have distance 0; start and end must differ to
// give a direction.
double distanceToLine(Eigen::Vector3d const& x, CT::Utils::LineSegment const& s) {
  Eigen::Vector3d const d = (s.end - s.start).normalized();
  return ((x - s.start) - (x - s.start).dot(d) * d).norm();
}

TEST(DetectorProjection, DetectorScaling) {
  // Plane of normalised depth 1 at 2000 mm, 800 mm wide.
  Eigen::Matrix4d const P = frustum(-0.2 * 500, 0.2 * 500, -0.15 * 500, 0.15 * 500, 500, 2000);
  ConeBeamGeometry g;
  // The width decides first: 400 mm of the 800 mm at depth 2000 is a scale of 0.5, which puts the
  // detector at 0.5 * 2000 = 1000.
  g.detSizeX = 400;
  EXPECT_TRUE(CT::Utils::getDetectorScaling(P, g).isApprox(Eigen::Vector3d(400, 1000, 0.5), 1e-12));
  // Without a width the distance decides: 1000 / 2000 gives 0.5 again. With neither value, the
  // scale below is 1.
  g.detSizeX = 0;
  g.sourceDetDistance = 1000;
  EXPECT_TRUE(CT::Utils::getDetectorScaling(P, g).isApprox(Eigen::Vector3d(400, 1000, 0.5), 1e-12));
  g.sourceDetDistance = 0;
  EXPECT_TRUE(CT::Utils::getDetectorScaling(P, g).isApprox(Eigen::Vector3d(800, 2000, 1), 1e-12));
}

TEST(DetectorProjection, ProjectThenBackprojectPerShape) {
  struct Case {
    char const* name;
    Curvature curvature;
    bool fanBeam;
    bool modern;
  };
  for (Case c : {Case{"flat", Curvature::FLAT, false, false}, Case{"cylindrical", Curvature::CYLINDRICAL, false, false},
                 Case{"fan-flat", Curvature::FANFLAT, false, false}, Case{"legacy fan", Curvature::FLAT, true, false},
                 Case{"modern flat", Curvature::FLAT, false, true},
                 Case{"modern cylindrical", Curvature::CYLINDRICAL, false, true}}) {
    auto set = legacySet();
    ConeBeamMetadata& meta = *ConeBeamMetadata::get(*set);
    meta.geometry().useFanBeam = c.fanBeam;
    auto& props = CT::Utils::createCurvedDetectorDataComponent(*set);
    props.curvature.setValue(c.curvature);
    // With nonzero offsets, a backprojection that did not undo them would miss the point.
    props.curvedOffsets.setValue({Eigen::Vector2d(10, 0), Eigen::Vector2d(-5, 0)});
    if (c.modern)
      meta.syncToModernGeometry();
    std::vector<Eigen::Vector3d> const points{{0, 0, 0}, {30, -20, 45}, {-60, 35, -10}};
    for (int frame : {0, 1, 3}) {
      for (auto type : {CT::Utils::TextureCoordinates, CT::Utils::PixelCoordinates, CT::Utils::WorldCoordinates}) {
        auto const projected = CT::Utils::project(*set, frame, points, type);
        ASSERT_EQ(projected.size(), points.size()) << c.name;
        auto const rays = CT::Utils::backproject(*set, frame, projected, type);
        // rays is indexed by the positions of points below, so a size mismatch has to stop the
        // test.
        ASSERT_EQ(rays.size(), points.size()) << c.name;
        for (size_t i = 0; i < points.size(); ++i)
          EXPECT_LT(distanceToLine(points[i], rays[i]), 1e-6) << c.name << " frame " << frame << " type " << type
                                                               << " point " << i;
      }
    }
  }
}

TEST(DetectorProjection, CentreAndCylinderExample) {
  auto set = legacySet(1);
  auto& props = CT::Utils::createCurvedDetectorDataComponent(*set);
  // The texture centre of a flat detector backprojects from the source to the detector centre.
  auto const centre = CT::Utils::backproject(*set, 0, {Eigen::Vector2d(0.5, 0.5)}, CT::Utils::TextureCoordinates);
  ASSERT_EQ(centre.size(), 1u);
  // A perspective matrix maps its centre to a multiple of (0, 0, 1, 0), as frustum does with the
  // origin. The inverse therefore returns the source up to a factor, which the division by w
  // removes.
  Eigen::Vector4d const s = GeometryUtils::matrixGlToImageTopLeft(*set, 0).inverse() * Eigen::Vector4d(0, 0, 1, 0);
  Eigen::Vector3d const S = s.head<3>() / s.w();
  EXPECT_TRUE(centre[0].start.isApprox(S, 1e-9));
  EXPECT_NEAR((centre[0].end - centre[0].start).norm(), 1000, 1e-6);

  // The cylinder centred on the source: a point 100 mm beside the principal ray at the detector's distance.
  props.curvature.setValue(Curvature::CYLINDRICAL);
  props.radii.setValue(std::optional<std::vector<float>>(std::vector<float>{1000}));
  props.curvedOffsets.setValue({Eigen::Vector2d(10, 0)});
  // X is defined as a point on the flat detector, so the curvature is flat for this one
  // backprojection and cylindrical again before projecting.
  props.curvature.setValue(Curvature::FLAT);
  auto const flatRow = CT::Utils::backproject(*set, 0, {Eigen::Vector2d(0.75, 0.5)}, CT::Utils::TextureCoordinates);
  Eigen::Vector3d const X = flatRow[0].end;  // u = 0.75 on the flat detector: 100 mm beside the centre
  props.curvature.setValue(Curvature::CYLINDRICAL);
  auto const u = CT::Utils::project(*set, 0, {X}, CT::Utils::TextureCoordinates);
  ASSERT_EQ(u.size(), 1u);
  // The angle is atan(100 / 1000) and its arc on the 1000 mm radius about 99.67 mm, or 0.2492 of
  // the 400 mm width. Less the 10 mm offset, 0.025, this gives u of about 0.7242.
  EXPECT_NEAR(u[0].x(), 0.5 + 1000 * std::atan(0.1) / 400 - 10.0 / 400, 1e-9);
  EXPECT_NEAR(u[0].y(), 0.5, 1e-9);
}

TEST(DetectorProjection, ModernSetUsesItsOwnGeometry) {
  // An earlier test in the same process may have registered the generators already.
  if (!geometryGeneratorFactory().hasType("SnapshotGenerator"))
    Registration::registerGeometryGenerators();
  auto set = legacySet(2);
  ConeBeamMetadata& meta = *ConeBeamMetadata::get(*set);
  meta.syncToModernGeometry();
  std::vector<Eigen::Vector3d> const point{{10, 20, 30}};
  auto const before = CT::Utils::project(*set, 1, point, CT::Utils::TextureCoordinates);
  // Move the frame's detector: the modern projection follows, the (stale) legacy matrix is not used.
  auto& d = DetectorDataComponent::getOrCreate(*set, 1);
  Eigen::Matrix4d m = d.matrixWorldToDetector.value();
  // Shifts world points by 20 along the detector's x axis. The legacy values stay as they are, so
  // a changed projection shows that the modern matrix was read.
  m(0, 3) += 20;
  d.matrixWorldToDetector.setValue(m);
  auto const after = CT::Utils::project(*set, 1, point, CT::Utils::TextureCoordinates);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT((after[0] - before[0]).norm(), 1e-3);
  auto const ray = CT::Utils::backproject(*set, 1, after, CT::Utils::TextureCoordinates);
  EXPECT_LT(distanceToLine(point[0], ray[0]), 1e-6);
  // No metadata: nothing.
  SharedImageSet plain;
  EXPECT_TRUE(CT::Utils::project(plain, 0, point, CT::Utils::TextureCoordinates).empty());
}

}  // namespace detector_projection_test
