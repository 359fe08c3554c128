// The scan values the weights and FDK read: the same scan as parametric geometry, as stored per-frame matrices
// and as frame components gives the same principal points, distances and signed angle range; a detector
// mirrored along its rows turns the range's sign with the fan angle it measures.
#include "reconstruction/weights/ProjectionGeometry.h"

#include "FDKTestSupport.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "geometry/GeometryUtils.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace projection_geometry_test {

CT::Test::ScanSpec scan(double range) {
  CT::Test::ScanSpec s;
  s.frames = 24;
  s.width = 40;
  s.height = 30;
  s.detSizeX = 80;
  s.detSizeY = 60;
  s.sdd = 1000;
  s.spd = 600;
  s.angleRange = range;
  s.detShearX = 12;  // the principal point a fifth of the width off centre
  return s;
}

/// The stored matrices of the parametric geometry (what a matrix file load leaves).
void storeMatrices(SharedImageSet& set) {
  auto& g = ConeBeamMetadata::get(set)->geometry();
  int const n = set.size();
  std::vector<Eigen::Matrix4d> P, V;
  for (int i = 0; i < n; ++i) {
    Eigen::Matrix4d const M = g.matrix(i, n);
    P.push_back(M * g.modelMatrix(i, n).inverse());
    V.push_back(g.modelMatrix(i, n));
  }
  g.projectionMatrices = P;
  g.modelViewMatrices = V;
  g.useMatrices = true;
}

/// Frame components with the detector's columns mirrored (u -> w - 1 - u) or as they are.
void toFrameComponents(SharedImageSet& set, bool mirrorU) {
  auto& meta = *ConeBeamMetadata::get(set);
  int const n = set.size();
  int const w = set.get(0)->descriptor().width(), h = set.get(0)->descriptor().height();
  std::vector<GeometryUtils::FullGeometryRepresentation> reps;
  for (int i = 0; i < n; ++i) {
    ProjectiveGeometry::Matrix34d P =
        ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(meta.geometry().matrix(i, n), w, h);
    if (mirrorU) {
      Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
      F.row(0) << -1, 0, w - 1;
      P = F * P;
    }
    reps.push_back(GeometryUtils::frameGeometryFromOpenCVMatrix(P, w, h, set.get(i)->descriptor().spacing().head<2>()));
    reps.back().persistentIndexAndRange = Eigen::Vector2i(i, n);
  }
  meta.enableModernGeometry();
  ASSERT_TRUE(GeometryUtils::applyFullGeometryRepresentation(set, reps));
}

}  // namespace projection_geometry_test

using namespace projection_geometry_test;

TEST(ProjectionGeometry, EveryFormOfTheScanGivesTheSameValues) {
  for (double range : {200.0, -200.0, 360.0 * 23 / 24}) {
    SCOPED_TRACE(range);
    auto parametric = CT::Test::makeProjections(scan(range));
    auto matrices = CT::Test::makeProjections(scan(range));
    storeMatrices(*matrices);
    auto frames = CT::Test::makeProjections(scan(range));
    toFrameComponents(*frames, false);
    auto mirrored = CT::Test::makeProjections(scan(range));
    toFrameComponents(*mirrored, true);

    Weights::Trajectory const t = Weights::trajectory(*parametric);
    EXPECT_EQ(t.sourcePatDistance, 600);
    EXPECT_EQ(t.angleRange, range);
    for (auto* set : {matrices.get(), frames.get(), mirrored.get()}) {
      Weights::Trajectory const u = Weights::trajectory(*set);
      EXPECT_NEAR(u.sourcePatDistance, 600, 1e-6);
      EXPECT_NEAR(u.sourceDetDistance, 1000, 1e-6);
      // Mirroring the columns mirrors the fan angle, and the range's sign with it.
      EXPECT_NEAR(u.angleRange, set == mirrored.get() ? -range : range, 1e-6);
    }
    for (int f : {0, 7, 23}) {
      Weights::FrameValues const a = Weights::frameValues(*parametric, f);
      // The principal point 12 mm left of the centre of an 80 mm detector.
      EXPECT_NEAR(a.principalPoint.x(), 0.5 - 12.0 / 80.0, 1e-9);
      for (auto* set : {matrices.get(), frames.get(), mirrored.get()}) {
        Weights::FrameValues const b = Weights::frameValues(*set, f);
        double const u0 = set == mirrored.get() ? 1.0 - a.principalPoint.x() : a.principalPoint.x();
        EXPECT_NEAR(b.principalPoint.x(), u0, 1e-9);
        EXPECT_NEAR(b.principalPoint.y(), a.principalPoint.y(), 1e-9);
        EXPECT_NEAR(b.width, 80, 1e-9);
        EXPECT_NEAR(b.height, 60, 1e-9);
        EXPECT_NEAR(b.sourceDetDistance, 1000, 1e-6);
      }
    }
  }
}
