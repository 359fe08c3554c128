// Point clouds keep every per-point attribute in step with the points, refuse attributes of the wrong length
// and report the box of their points.
#include "Lib/PointCloud.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

TEST(PointCloud, AttributesFollowAddedAndRemovedPoints) {
  PointCloud cloud({{0, 0, 0}, {1, 2, 3}}, "beads");
  EXPECT_EQ(cloud.name(), "beads");
  EXPECT_EQ(cloud.kind(), Data::POINTSET);
  EXPECT_FALSE(cloud.hasNormals());
  ASSERT_TRUE(cloud.setNormals({{0, 0, 1}, {1, 0, 0}}));
  ASSERT_TRUE(cloud.setColors({{1, 0, 0, 1}, {0, 1, 0, 1}}));
  ASSERT_TRUE(cloud.setAttribute("radius", {2.5, 1.5}));

  cloud.addPoint({-4, 5, 6});
  ASSERT_EQ(cloud.size(), 3);
  EXPECT_EQ(cloud.normals().size(), 3u);
  EXPECT_EQ(cloud.normals()[2], Eigen::Vector3d::Zero());
  EXPECT_EQ(cloud.colors()[2], Eigen::Vector4f::Ones());
  EXPECT_EQ(*cloud.attribute("radius"), (std::vector<double>{2.5, 1.5, 0.0}));

  ASSERT_TRUE(cloud.removePoint(0));
  EXPECT_FALSE(cloud.removePoint(2));
  EXPECT_EQ(cloud.point(0), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(cloud.normals()[0], Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(cloud.colors()[0], Eigen::Vector4f(0, 1, 0, 1));
  EXPECT_EQ(*cloud.attribute("radius"), (std::vector<double>{1.5, 0.0}));

  Eigen::AlignedBox3d const box = cloud.bounds();
  EXPECT_EQ(box.min(), Eigen::Vector3d(-4, 2, 3));
  EXPECT_EQ(box.max(), Eigen::Vector3d(1, 5, 6));
}

TEST(PointCloud, AttributesOfTheWrongLengthAreRefused) {
  PointCloud cloud({{0, 0, 0}, {1, 1, 1}});
  EXPECT_FALSE(cloud.setNormals({{0, 0, 1}}));
  EXPECT_FALSE(cloud.setColors({{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}));
  EXPECT_FALSE(cloud.setAttribute("weight", {1.0}));
  EXPECT_FALSE(cloud.hasNormals() || cloud.hasColors() || cloud.hasAttribute("weight"));
  EXPECT_EQ(cloud.attribute("weight"), nullptr);

  // New points of another count drop the attributes that no longer fit and keep those that do.
  ASSERT_TRUE(cloud.setAttribute("weight", {1.0, 2.0}));
  cloud.setPoints({{5, 5, 5}, {6, 6, 6}});
  EXPECT_TRUE(cloud.hasAttribute("weight"));
  cloud.setPoints({{5, 5, 5}});
  EXPECT_FALSE(cloud.hasAttribute("weight"));
  EXPECT_TRUE(PointCloud().bounds().isEmpty());
}

}  // namespace
}  // namespace Tessarin
