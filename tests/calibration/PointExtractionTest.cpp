#include "calibration/geometric/PointExtraction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Core/Log.h"
#include "Lib/TypedImage.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

struct Disc {
  double x, y, r;
};

// Dark discs with a one-pixel soft rim (area-weighted by 4x4 samples) on a background of 20000.
std::unique_ptr<TypedImage<unsigned short>> frame(int w, int h, std::vector<Disc> const& discs) {
  auto img = TypedImage<unsigned short>::create(Eigen::Vector3i(w, h, 1));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double cover = 0;
      for (int s = 0; s < 16; ++s) {
        double const px = x + (s % 4 - 1.5) / 4, py = y + (s / 4 - 1.5) / 4;
        for (Disc const& d : discs)
          if (std::hypot(px - d.x, py - d.y) < d.r) {
            cover += 1.0 / 16;
            break;
          }
      }
      img->at(x, y) = static_cast<unsigned short>(std::lround(20000 * (1 - 0.6 * cover)));
    }
  return img;
}

}  // namespace

TEST(PointExtraction, FindsDiscCentresToSubpixelAccuracyUntracked) {
  std::vector<Disc> const discs{{40.3, 50.7, 6}, {100.55, 40.2, 8}, {70.8, 100.1, 5.5}};
  auto img = frame(160, 140, discs);
  std::vector<PointInfo> points;
  int const n = PointExtraction::extractPoints(*img, points, 7, 30, 0.08, 0.8, 0.05, true, false, nullptr);
  ASSERT_EQ(n, 3);
  for (Disc const& d : discs) {
    PointInfo const* best = nullptr;
    for (auto const& p : points)
      if (!best || std::hypot(p.x - d.x, p.y - d.y) < std::hypot(best->x - d.x, best->y - d.y)) best = &p;
    EXPECT_LT(std::hypot(best->x - d.x, best->y - d.y), 0.1) << d.x;
    EXPECT_NEAR(best->radius, d.r, 1.0) << d.x;
    EXPECT_EQ(best->trackId, -1);
  }
  // The radius window is inclusive, and too small discs are dropped silently.
  std::vector<PointInfo> none;
  EXPECT_EQ(PointExtraction::extractPoints(*img, none, 20, 30, 0.08, 0.8, 0.05, true, false, nullptr), 0);
}

TEST(PointExtraction, BorderAndRingContrast) {
  {
    // A disc cut by the border (centre closer than half its radius) is not reported; its basin runs into the
    // border, where the gradient is zero, so it is not even a candidate.
    auto img = frame(120, 100, {{4.5, 50, 10}, {60, 50, 7}});
    std::vector<PointInfo> points;
    PointExtraction::extractPoints(*img, points, 7, 30, 0.08, 0.8, 0.05, true, false, nullptr);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_NEAR(points[0].x, 60, 0.1);
  }
  {
    // A spot darker than the bead on one of the ring samples (1.5 radii out) fails the ring test, unless the
    // test is off (contrast 0).
    auto img = frame(120, 100, {{60, 50, 6}});
    for (int y = 49; y <= 51; ++y)
      for (int x = 68; x <= 70; ++x) img->at(x, y) = 5000;
    std::vector<PointInfo> strict, loose;
    Log::ScopedCapture capture;
    PointExtraction::extractPoints(*img, strict, 7, 30, 0.08, 0.8, 0.05, true, false, nullptr);
    PointExtraction::extractPoints(*img, loose, 7, 30, 0.08, 0.8, 0.0, true, false, nullptr);
    bool const strictHasDisc = std::any_of(strict.begin(), strict.end(), [](PointInfo const& p) {
      return std::hypot(p.x - 60, p.y - 50) < 1;
    });
    bool const looseHasDisc = std::any_of(loose.begin(), loose.end(), [](PointInfo const& p) {
      return std::hypot(p.x - 60, p.y - 50) < 1;
    });
    EXPECT_FALSE(strictHasDisc);
    EXPECT_TRUE(looseHasDisc);
    EXPECT_TRUE(capture->containsText("Discarding point with bad border contrast"));
  }
}
