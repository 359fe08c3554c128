// The host pieces the simulation operations stand on: channel merging, the spline through control points and
// the tube it paints, against direct formulas (interpolation through the points, the distance to a line).
#include "ml/SimulationFixtures.h"

#include "Lib/DataList.h"
#include "Lib/MergeChannelsAlgorithm.h"
#include "Seg/Spline.h"
#include "Seg/SplineLabelPainterAlgorithm.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

std::shared_ptr<SharedImageSet> frames(int count, int channels, double base) {
  auto set = std::make_shared<SharedImageSet>();
  for (int f = 0; f < count; ++f) {
    auto mem = MemImage::create(ImageDescriptor(PixelType::UByte, Eigen::Vector3i(3, 2, 1), channels));
    for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->setElementFromDouble(i, base + f * 10 + double(i));
    set->add(std::make_shared<SharedImage>(std::move(mem)));
  }
  return set;
}

TEST(HostStandInsTest, MergeStacksChannelsInInputOrder) {
  auto a = frames(2, 1, 0), b = frames(2, 2, 100);
  MergeChannelsAlgorithm merge({a.get(), b.get()});
  merge.compute();
  ASSERT_EQ(merge.status(), 0);
  auto out = merge.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2);
  for (int f = 0; f < 2; ++f) {
    MemImage const* m = out->get(f)->mem();
    ASSERT_EQ(out->get(f)->descriptor().channels(), 3);
    for (int p = 0; p < 6; ++p) {
      EXPECT_EQ(m->elementAsDouble(std::size_t(p) * 3), a->get(f)->mem()->elementAsDouble(std::size_t(p)));
      EXPECT_EQ(m->elementAsDouble(std::size_t(p) * 3 + 1), b->get(f)->mem()->elementAsDouble(std::size_t(p) * 2));
      EXPECT_EQ(m->elementAsDouble(std::size_t(p) * 3 + 2), b->get(f)->mem()->elementAsDouble(std::size_t(p) * 2 + 1));
    }
  }
  auto c = frames(3, 1, 0);
  MergeChannelsAlgorithm mismatch({a.get(), c.get()});
  mismatch.compute();
  EXPECT_EQ(mismatch.status(), Algorithm::UnusableInput);
  EXPECT_TRUE(mismatch.takeOutput().empty());
}

TEST(HostStandInsTest, SplinePassesThroughItsControlPoints) {
  std::vector<Eigen::Vector3d> const pts = {{0, 0, 0}, {10, 5, 0}, {20, 0, 3}};
  Spline s(pts);
  EXPECT_LT((s(0.0) - pts[0]).norm(), 1e-9);
  EXPECT_LT((s(1.0) - pts[2]).norm(), 1e-9);
  // The middle point lies on the curve (at its chord-length parameter).
  double best = 1e9;
  for (int i = 0; i <= 1000; ++i) best = std::min(best, (s(i / 1000.0) - pts[1]).norm());
  EXPECT_LT(best, 0.05);
  // Two points: the straight segment.
  Spline line({{0, 0, 0}, {4, 0, 0}});
  EXPECT_LT((line(0.25) - Eigen::Vector3d(1, 0, 0)).norm(), 1e-9);
  EXPECT_NEAR(line.length(), 4.0, 1e-9);
}

TEST(HostStandInsTest, PainterFillsTheTubeAroundAStraightWire) {
  auto grid = ML::test::volume(16, [](int, int, int) { return 0.0; });  // centred at 0, 1 mm voxels
  SplineLabelPainterAlgorithm painter(*grid);
  // Along x through the grid centre line y = z = 0 (world), which lies between voxel rows 7 and 8.
  painter.setSpline(Spline({{-4, 0, 0}, {4, 0, 0}}));
  painter.p_radius = 2.0;
  painter.compute();
  ASSERT_EQ(painter.status(), 0);
  auto wire = painter.takeOutput().extractFirstImage();
  ASSERT_TRUE(wire);
  MemImage const* m = wire->get(0)->mem();
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 16; ++y) {
      double const d = std::hypot(y - 7.5, z - 7.5);  // distance of the voxel centre to the line (mm)
      if (std::abs(d - 2.0) < 0.2) continue;
      EXPECT_EQ(m->valueAt(8, y, z), d < 2.0 ? 1.0 : 0.0) << y << "," << z;
      EXPECT_EQ(m->valueAt(0, y, z), 0.0) << "beyond the wire's end";
    }
}

}  // namespace
}  // namespace Tessarin
