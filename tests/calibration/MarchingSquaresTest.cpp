#include "calibration/geometric/MarchingSquares.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using Contours = std::vector<MarchingSquares::Contour>;

namespace {

Contours contoursOf(std::vector<float> const& v, int w, int h, double iso) {
  Contours out;
  MarchingSquares::run<float>(v.data(), w, h, iso, out);
  return out;
}

}  // namespace

TEST(MarchingSquares, OneHighCentreGivesOneClosedDiamond) {
  // Centre 1, others 0, iso 0.5: the crossings lie half-way along the four edges from the centre.
  std::vector<float> v(9, 0.0f);
  v[4] = 1.0f;
  Contours c = contoursOf(v, 3, 3, 0.5);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(c[0].size(), 5u);
  EXPECT_LT((c[0].front() - c[0].back()).norm(), 1e-12);
  for (std::size_t k = 0; k + 1 < c[0].size(); ++k) EXPECT_NEAR((c[0][k] - Eigen::Vector2d(1, 1)).norm(), 0.5, 1e-12);
}

TEST(MarchingSquares, ContoursOfAStepAreOpenFromBorderToBorder) {
  // A vertical step between columns 2 and 3 of a 6 x 4 image, iso half-way: one open line at x = 2.5.
  std::vector<float> v(24);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) v[y * 6 + x] = x >= 3 ? 1.0f : 0.0f;
  Contours c = contoursOf(v, 6, 4, 0.5);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(c[0].size(), 4u);
  for (auto const& p : c[0]) EXPECT_DOUBLE_EQ(p.x(), 2.5);
  EXPECT_DOUBLE_EQ(std::min(c[0].front().y(), c[0].back().y()), 0.0);
  EXPECT_DOUBLE_EQ(std::max(c[0].front().y(), c[0].back().y()), 3.0);
  // An arch standing on the bottom border: the lowest cell lies mid-way, and both traces make one contour.
  std::vector<float> arch(25, 0.0f);
  for (int y = 2; y < 5; ++y)
    for (int x = 1; x < 4; ++x) arch[y * 5 + x] = 1.0f;
  Contours a = contoursOf(arch, 5, 5, 0.5);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_DOUBLE_EQ(a[0].front().y(), 4.0);
  EXPECT_DOUBLE_EQ(a[0].back().y(), 4.0);
  // Nine edge crossings (three on each side of the block), each once.
  ASSERT_EQ(a[0].size(), 9u);
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t k = i + 1; k < 9; ++k) EXPECT_GT((a[0][i] - a[0][k]).norm(), 0.5);
}

TEST(MarchingSquares, IsoValueCountsAsBelowAndDegenerateSizesGiveNothing) {
  EXPECT_TRUE(contoursOf(std::vector<float>(16, 0.8f), 4, 4, 0.8).empty());
  EXPECT_TRUE(contoursOf(std::vector<float>{0, 1, 0}, 3, 1, 0.5).empty());
  EXPECT_TRUE(contoursOf(std::vector<float>{0, 1, 0}, 1, 3, 0.5).empty());
}

TEST(MarchingSquares, SaddleWithHighMeanJoinsTheHighCorners) {
  // Corners 0 and 2 high (case 5) with a mean above the iso value: the two segments cut off corners 1 and 3.
  std::vector<float> v{1.0f, 0.4f, 0.4f, 1.0f};  // (0,0)=1, (1,0)=0.4, (0,1)=0.4, (1,1)=1
  Contours c = contoursOf(v, 2, 2, 0.5);
  ASSERT_EQ(c.size(), 2u);
  for (auto const& contour : c) {
    ASSERT_EQ(contour.size(), 2u);
    // Each segment stays next to a low corner: (1, 0) or (0, 1).
    Eigen::Vector2d const mid = (contour[0] + contour[1]) / 2;
    double const toCorner = std::min((mid - Eigen::Vector2d(1, 0)).norm(), (mid - Eigen::Vector2d(0, 1)).norm());
    EXPECT_LT(toCorner, 0.2);
  }
}
