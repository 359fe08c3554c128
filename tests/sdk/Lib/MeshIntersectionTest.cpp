// Segment-mesh crossings against a cube whose faces are known planes.
#include <gtest/gtest.h>

#include "Lib/Mesh.h"
#include "Lib/MeshProcessing.h"

namespace Tessarin {
namespace {

// The cube [-1, 1]^3, two triangles per face.
Mesh cube() {
  std::vector<Eigen::Vector3d> v;
  for (int k = 0; k < 8; ++k) v.emplace_back(k & 1 ? 1 : -1, k & 2 ? 1 : -1, k & 4 ? 1 : -1);
  std::vector<Eigen::Vector3i> f = {{0, 1, 3}, {0, 3, 2}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                                    {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 3, 7}, {1, 7, 5}};
  return Mesh(v, f);
}

TEST(MeshIntersection, CrossingsOfACubeInOrderAlongTheSegment) {
  Mesh const m = cube();
  struct Case {
    Eigen::Vector3d a, b;
    std::vector<Eigen::Vector3d> want;
    char const* what;
  } const cases[] = {
      {{0.2, 0.3, 5}, {0.2, 0.3, -5}, {{0.2, 0.3, 1}, {0.2, 0.3, -1}}, "through two faces, from the start"},
      {{0.2, 0.3, -5}, {0.2, 0.3, 5}, {{0.2, 0.3, -1}, {0.2, 0.3, 1}}, "reversed"},
      {{0.2, 0.3, 5}, {0.2, 0.3, 0}, {{0.2, 0.3, 1}}, "ends inside"},
      {{0.2, 3, 5}, {0.2, 3, -5}, {}, "misses"},
      {{0.2, 0.3, 5}, {0.2, 0.3, 2}, {}, "stops short"},
      // Along the diagonal of the top face: the crossing lies on the edge both triangles share.
      {{0.5, 0.5, 5}, {0.5, 0.5, -5}, {{0.5, 0.5, 1}, {0.5, 0.5, -1}}, "shared edge counted once"},
  };
  for (auto const& c : cases) {
    auto got = MeshProcessing::Geometry::intersection(m, Geometry::LineSegment(c.a, c.b));
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LT((got[i] - c.want[i]).norm(), 1e-12) << c.what << " " << i;
  }
}

}  // namespace
}  // namespace Tessarin
