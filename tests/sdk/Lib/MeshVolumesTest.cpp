// Distance volume and inside label map of a mesh on the CPU: the point-triangle distance in every region,
// and a unit-spaced grid around a box mesh against the box's closed-form distance and inside test.
#include "Lib/DistanceVolume.h"
#include "Lib/MeshToLabelMap.h"

#include <Eigen/Geometry>

#include "Lib/Mesh.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;

TEST(DistanceVolume, PointTriangleDistanceInEveryRegion) {
  Eigen::Vector3d const a(0, 0, 0), b(2, 0, 0), c(0, 2, 0);
  struct Case {
    Eigen::Vector3d p;
    double d;
  } const cases[] = {
      {{0.5, 0.5, 3}, 3},             // above the face
      {{-1, -1, 0}, std::sqrt(2.0)},  // vertex a
      {{1, -2, 0}, 2},                // edge ab
      {{2, 2, 0}, std::sqrt(2.0)},    // edge bc
      {{4, 0, 0}, 2},                 // vertex b
  };
  for (auto const& k : cases) EXPECT_NEAR(DistanceVolume::pointTriangleDistance(k.p, a, b, c), k.d, 1e-12);
  EXPECT_NEAR(DistanceVolume::pointTriangleDistance({1, 1, 1}, a, b, b), std::sqrt(2.0), 1e-12);  // degenerate
}

TEST(MeshVolumes, BoxDistancesAndLabels) {
  // The box [0, 4] x [0, 3] x [0, 2] as 12 triangles; voxel centres at -1.75, -1.25, ... (0.5 spacing).
  std::vector<Eigen::Vector3d> v;
  for (int k = 0; k < 8; ++k) v.emplace_back(k & 1 ? 4 : 0, k & 2 ? 3 : 0, k & 4 ? 2 : 0);
  std::vector<Eigen::Vector3i> f = {{0, 1, 3}, {0, 3, 2}, {4, 7, 5}, {4, 6, 7}, {0, 5, 1}, {0, 4, 5},
                                    {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
  Mesh mesh(v, f);
  Eigen::Vector3i const n(16, 14, 12);
  auto dist = TypedImage<float>::create(n, 1);
  auto label = TypedImage<unsigned char>::create(n, 1);
  Eigen::Matrix4d p2m = Eigen::Matrix4d::Identity() * 0.5;
  p2m(3, 3) = 1;
  p2m.block<3, 1>(0, 3) = Eigen::Vector3d(-1.75, -1.75, -1.75);
  ASSERT_TRUE(DistanceVolume::compute(mesh, *dist, p2m));
  ASSERT_TRUE(MeshToLabelMap::compute(mesh, *label, p2m));
  Eigen::Vector3d const lo(0, 0, 0), hi(4, 3, 2);
  for (int z = 0; z < n.z(); ++z)
    for (int y = 0; y < n.y(); ++y)
      for (int x = 0; x < n.x(); ++x) {
        Eigen::Vector3d const p = (p2m * Eigen::Vector4d(x, y, z, 1)).head<3>();
        bool const in = (p.array() > lo.array()).all() && (p.array() < hi.array()).all();
        double const expected = in ? std::min((p - lo).minCoeff(), (hi - p).minCoeff())
                                   : (p - p.cwiseMax(lo).cwiseMin(hi)).norm();
        ASSERT_NEAR(dist->valueAt(x, y, z), expected, 1e-5) << p.transpose();
        ASSERT_EQ(label->valueAt(x, y, z), in ? 1.0 : 0.0) << p.transpose();
      }
  EXPECT_FALSE(DistanceVolume::compute(Mesh({}, {}), *dist, p2m));
  // Grids whose rows cross the mesh's x axis are labelled where their voxel centres lie; a pose that is no
  // invertible affine map is refused.
  Eigen::Matrix4d quarter = p2m, tilted = p2m;
  quarter.block<3, 3>(0, 0) << 0, -0.5, 0, 0.5, 0, 0, 0, 0, 0.5;
  quarter.block<3, 1>(0, 3) = Eigen::Vector3d(5.25, -1.75, -1.75);
  tilted.block<3, 3>(0, 0) = 0.5 * Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 2).normalized()).toRotationMatrix();
  for (Eigen::Matrix4d const& pose : {quarter, tilted}) {
    ASSERT_TRUE(MeshToLabelMap::compute(mesh, *label, pose));
    int inside = 0;
    for (int z = 0; z < n.z(); ++z)
      for (int y = 0; y < n.y(); ++y)
        for (int x = 0; x < n.x(); ++x) {
          Eigen::Vector3d const p = (pose * Eigen::Vector4d(x, y, z, 1)).head<3>();
          bool const in = (p.array() > lo.array()).all() && (p.array() < hi.array()).all();
          inside += in;
          ASSERT_EQ(label->valueAt(x, y, z), in ? 1.0 : 0.0) << p.transpose();
        }
    EXPECT_GT(inside, 100);
  }
  Eigen::Matrix4d flat = p2m;
  flat(2, 2) = 0;
  flat(1, 0) = 0.1;  // rows across x, and no third axis
  EXPECT_FALSE(MeshToLabelMap::compute(mesh, *label, flat));
}
