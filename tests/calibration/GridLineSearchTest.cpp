// The grid-line search on sinograms of the Radon transform of rendered line grids: the sinogram layout
// (a column per angle in degrees, a row per offset along (-sin, cos) from the centre) carries the lines'
// direction and offset to the search.
#include "calibration/distortion/RadonLineSearch.h"
#include "simulation/RadonTransformAlgorithm.h"

#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tessarin::CT::detail {
namespace {

constexpr int kSide = 129;

/// Lines of direction (cos a, sin a) at offsets rho0 + k pitch along the normal (-sin a, cos a) from the
/// image centre, one pixel wide.
std::shared_ptr<SharedImage> lines(double degrees, double rho0, double pitch) {
  double const a = degrees * std::numbers::pi / 180;
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kSide, kSide, 1));
  double const c = (kSide - 1) / 2.0;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      double rho = -std::sin(a) * (x - c) + std::cos(a) * (y - c) - rho0;
      double d = pitch > 0 ? rho - pitch * std::round(rho / pitch) : rho;
      mem->at(x, y) = float(std::max(0.0, 1.0 - std::abs(d)));
    }
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

std::optional<RadonLine> search(SharedImage const& image, double lo, double hi, double step) {
  SharedImageSet set(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(image.mem()->clone())));
  RadonTransformAlgorithm radon(set);
  radon.p_minimumAngle = lo;
  radon.p_maximumAngle = hi;
  radon.p_stepAngle = step;
  radon.compute();
  EXPECT_EQ(radon.status(), 0);
  auto out = radon.takeOutput().extractFirstImage();
  if (!out || out->empty()) return std::nullopt;
  return getBestRadonLine(*out->get(0));
}

TEST(GridLineSearch, OneLineGivesItsAngleAndOffset) {
  struct Case {
    double degrees, rho;
  };
  for (Case c : {Case{12, 0}, Case{30, 17}, Case{100, -9}, Case{171, 5}}) {
    auto line = search(*lines(c.degrees, c.rho, 0), 0, 180, 0.5);
    ASSERT_TRUE(line);
    EXPECT_NEAR(line->angle, c.degrees, 0.5) << c.degrees;
    EXPECT_NEAR(line->offset, c.rho, 1.0) << c.degrees;
    EXPECT_EQ(line->column, int(std::round(line->angle / 0.5)));
  }
}

TEST(GridLineSearch, CoarseThenFineFindsTheGridDirection) {
  // The caller's passes: 0..180 by 0.5, then +-5 by 0.05 around the first answer.
  auto grid = lines(12.3, 2.0, 16.0);
  auto coarse = search(*grid, 0, 180, 0.5);
  ASSERT_TRUE(coarse);
  EXPECT_NEAR(coarse->angle, 12.3, 0.5);
  auto fine = search(*grid, coarse->angle - 5, coarse->angle + 5, 0.05);
  ASSERT_TRUE(fine);
  EXPECT_NEAR(fine->angle, 12.3, 0.05);
  double k = std::round((fine->offset - 2.0) / 16.0);
  EXPECT_NEAR(fine->offset, 2.0 + 16.0 * k, 1.0) << "the offset lies on a grid line";
}

}  // namespace
}  // namespace Tessarin::CT::detail
