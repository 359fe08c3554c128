// The Zernike distortion model against the closed-form polynomials of its term table, and the Radon
// grid-line search on hand-made sinograms.
#include "calibration/distortion/RadonLineSearch.h"
#include "calibration/distortion/ZernikeModel.h"

#include "Core/Log.h"
#include "Core/Random.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tessarin::CT::detail {
namespace {

/// The 21 terms of order 5 written out (x, y form of R cos(m theta) and R sin(-m theta)).
std::vector<double> closedFormTerms(double x, double y) {
  // At the origin atan2(0, 0) is 0, so the angle stays finite there, and each term with an angular
  // factor vanishes through its power of r.
  double const r2 = x * x + y * y, r = std::sqrt(r2), t = std::atan2(y, x);
  auto c = [&](int m) { return std::cos(m * t); };
  // The angle is negated, so the sine terms have the opposite sign of the usual form: at (0, 1) t
  // is pi/2 and s(1) is -1. The model under test has to follow the same convention.
  auto s = [&](int m) { return std::sin(-m * t); };
  double const r3 = r2 * r, r4 = r2 * r2, r5 = r4 * r;
  // Terms run by rising radial degree n, then by rising m with the cosine before the sine. Degree
  // n adds n + 1 terms, so the degrees start at indices 0, 1, 3, 6, 10 and 15. The tests below
  // address terms by these positions.
  return {1,
          r * c(1), r * s(1),
          2 * r2 - 1, r2 * c(2), r2 * s(2),
          (3 * r3 - 2 * r) * c(1), (3 * r3 - 2 * r) * s(1), r3 * c(3), r3 * s(3),
          6 * r4 - 6 * r2 + 1, (4 * r4 - 3 * r2) * c(2), (4 * r4 - 3 * r2) * s(2), r4 * c(4), r4 * s(4),
          (10 * r5 - 12 * r3 + 3 * r) * c(1), (10 * r5 - 12 * r3 + 3 * r) * s(1), (5 * r5 - 4 * r3) * c(3),
          (5 * r5 - 4 * r3) * s(3), r5 * c(5), r5 * s(5)};
}

TEST(Zernike, BinomialCoefficients) {
  struct Case {
    unsigned long n, k, value;
  };
  // For 3 choose 5 the result must be 0; in unsigned arithmetic n - k would wrap to a huge number
  // instead of going negative.
  for (Case c : {Case{3, 5, 0}, Case{0, 0, 1}, Case{7, 0, 1}, Case{7, 7, 1}, Case{7, 1, 7}, Case{7, 6, 7},
                 Case{5, 2, 10}, Case{4, 2, 6}, Case{6, 4, 15}, Case{10, 3, 120}})
    EXPECT_EQ(binom(c.n, c.k), c.value) << c.n << " choose " << c.k;
}

TEST(Zernike, DesignMatrixRowsAreTheClosedFormTerms) {
  // The point (1, 1) has r2 = 2 and lies outside the unit disc. It must be neither clamped nor
  // rescaled: term 3 there is 2 * 2 - 1 = 3.
  std::vector<UnitDiskPointWithValue> samples = {{{0.3, -0.2}, 0}, {{1, 1}, 0}, {{0, 0}, 0}, {{-0.7, 0.4}, 0}};
  Eigen::MatrixXd m = evalZernikeAtPts(samples, 5);
  ASSERT_EQ(m.rows(), 4);
  ASSERT_EQ(m.cols(), 21);
  for (int i = 0; i < 4; ++i) {
    std::vector<double> want = closedFormTerms(samples[i].point.x(), samples[i].point.y());
    for (int j = 0; j < 21; ++j) EXPECT_NEAR(m(i, j), want[j], 1e-12) << "sample " << i << " term " << j;
  }
  // At the origin only the constant and the two rotationally symmetric terms are nonzero.
  EXPECT_EQ(m(2, 0), 1.0);
  EXPECT_EQ(m(2, 3), -1.0);
  EXPECT_EQ(m(2, 10), 1.0);
  // Without samples the column count still follows from the order, and the fit of no samples
  // further down expects 21 coefficients from such a matrix.
  EXPECT_EQ(evalZernikeAtPts({}, 5).rows(), 0);
  EXPECT_EQ(evalZernikeAtPts({}, 5).cols(), 21);
}

TEST(Zernike, FieldAtOneZeroIsTheSumOfTheCosineCoefficients) {
  // Coefficient j is j + 1, all different, so a term in the wrong place changes the sum.
  Eigen::VectorXd c = Eigen::VectorXd::LinSpaced(21, 1.0, 21.0);
  double want = 0;
  // At (1, 0) the angle is 0 and r is 1: the sine terms vanish and each radial polynomial equals
  // 1, which leaves the bare cosine coefficients, 119 in total.
  for (int j : {0, 1, 3, 4, 6, 8, 10, 11, 13, 15, 17, 19}) want += c[j];
  EXPECT_NEAR(evalZernike(c, Eigen::Vector2d(1, 0), 5), want, 1e-10);
  // At (0, 1) term 2 is -rho sin(theta) = -1.
  Eigen::VectorXd only2 = Eigen::VectorXd::Zero(21);
  only2[2] = 1.0;
  EXPECT_NEAR(evalZernike(only2, Eigen::Vector2d(0, 1), 5), -1.0, 1e-15);
}

TEST(Zernike, FitOf400PointsPredicts100Others) {
  Random::Generator random(7);
  Eigen::VectorXd truth(21);
  for (int j = 0; j < 21; ++j) truth[j] = random.getUniformReal(-2, 2);
  auto field = [&](double x, double y) {
    std::vector<double> t = closedFormTerms(x, y);
    double v = 0;
    for (int j = 0; j < 21; ++j) v += truth[j] * t[j];
    return v;
  };
  std::vector<UnitDiskPointWithValue> samples;
  for (int i = 0; i < 400; ++i) {
    // The samples fill the whole square, corners beyond the disc included. They carry no noise, so
    // 400 equations for 21 unknowns recover the truth up to rounding.
    double x = random.getUniformReal(-1, 1), y = random.getUniformReal(-1, 1);
    samples.push_back({{x, y}, field(x, y)});
  }
  Eigen::VectorXd fit = fitZernike(evalZernikeAtPts(samples, 5), samples);
  ASSERT_EQ(fit.size(), 21);
  for (int i = 0; i < 100; ++i) {
    // These points reach a radius of about 1.7, outside the sampled square. Extrapolating this far
    // works only because the field is itself a combination of the model's terms.
    double x = random.getUniformReal(-1.2, 1.2), y = random.getUniformReal(-1.2, 1.2);
    EXPECT_NEAR(evalZernike(fit, Eigen::Vector2d(x, y), 5), field(x, y), 1e-9) << x << ", " << y;
  }
}

TEST(Zernike, SingleTermIsRecoveredAndNoSamplesGiveZeros) {
  std::vector<UnitDiskPointWithValue> samples;
  for (int i = 0; i < 40; ++i) {
    // The radius cycles through seven values from 0.2 to 1.0 while the angle advances by 9
    // degrees. On one single circle the terms 0, 3 and 10 would all be constant, and the fit could
    // not tell them apart.
    double a = 2 * std::numbers::pi * i / 40, r = 0.2 + 0.8 * (i % 7) / 6.0;
    Eigen::Vector2d p(r * std::cos(a), r * std::sin(a));
    samples.push_back({p, 2.5 * closedFormTerms(p.x(), p.y())[7]});
  }
  Eigen::VectorXd fit = fitZernike(evalZernikeAtPts(samples, 5), samples);
  for (int j = 0; j < 21; ++j) EXPECT_NEAR(fit[j], j == 7 ? 2.5 : 0.0, 1e-9) << j;
  Eigen::VectorXd none = fitZernike(evalZernikeAtPts({}, 5), {});
  EXPECT_EQ(none.size(), 21);
  EXPECT_TRUE(none.isZero());
}

// A sinogram of W angles x H offsets with a pixel-to-world matrix of the given pose.
std::shared_ptr<SharedImage> sinogram(int w, int h, std::function<float(int, int)> const& f) {
  // Columns (x) are the angles and rows (y) the offsets.
  auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, 1));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mem->at(x, y) = f(x, y);
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

TEST(RadonLine, PicksTheMostVaryingColumnAndItsPeak) {
  // Column 3 holds a peak at row 5; the other columns are flat or vary less.
  auto s = sinogram(6, 9, [](int x, int y) { return x == 3 ? (y == 5 ? 10.f : 1.f) : (x == 1 ? float(y % 2) : 2.f); });
  // Different spacings in x and y make a mix-up of angle and offset show in the results.
  s->setSpacing(Eigen::Vector3d(0.5, 2.0, 1.0), true);
  auto line = getBestRadonLine(*s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->column, 3);
  Eigen::Matrix4d m = s->pixelToWorldMatrix();
  // The expected value is built from the image's own matrix, so the test does not depend on where
  // the origin lies.
  EXPECT_DOUBLE_EQ(line->angle, m(0, 0) * 3 + m(0, 3));
  EXPECT_DOUBLE_EQ(line->offset, m(1, 1) * 5 + m(1, 3));
}

TEST(RadonLine, TiesTakeTheFirstColumnAndRow) {
  struct Case {
    char const* what;
    int w, h;
    std::function<float(int, int)> f;
    int column;
    double row;
  };
  // A search that replaced its best on equality would return row 4 for "one column" and column 3
  // for "equal columns". In "one row" the values differ between columns, but none varies along its
  // offsets, so column 0 is expected.
  for (Case const& c : {Case{"constant", 5, 4, [](int, int) { return 3.f; }, 0, 0},
                        Case{"one row", 5, 1, [](int x, int) { return float(x); }, 0, 0},
                        Case{"one column", 1, 6, [](int, int y) { return y == 2 || y == 4 ? 9.f : 0.f; }, 0, 2},
                        Case{"equal columns", 4, 6, [](int x, int y) { return x >= 2 && y == 3 ? 5.f : 0.f; }, 2, 3}}) {
    auto s = sinogram(c.w, c.h, c.f);
    auto line = getBestRadonLine(*s);
    ASSERT_TRUE(line) << c.what;
    Eigen::Matrix4d m = s->pixelToWorldMatrix();
    EXPECT_EQ(line->column, c.column) << c.what;
    EXPECT_DOUBLE_EQ(line->offset, m(1, 1) * c.row + m(1, 3)) << c.what;
  }
}

TEST(RadonLine, RotatedPoseUsesOnlyTheDiagonalAndTranslation) {
  auto s = sinogram(4, 4, [](int x, int y) { return x == 2 && y == 1 ? 1.f : 0.f; });
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<2, 2>() << std::cos(0.3), -std::sin(0.3), std::sin(0.3), std::cos(0.3);
  pose.col(3).head<2>() << 10, -4;
  s->setMatrixToWorld(pose);
  auto line = getBestRadonLine(*s);
  ASSERT_TRUE(line);
  // The matrix is read after the pose is set. A full transform of pixel (2, 1) would also add m(0,
  // 1) * 1 to the angle and m(1, 0) * 2 to the offset.
  Eigen::Matrix4d m = s->pixelToWorldMatrix();
  EXPECT_DOUBLE_EQ(line->angle, m(0, 0) * 2 + m(0, 3));
  EXPECT_DOUBLE_EQ(line->offset, m(1, 1) * 1 + m(1, 3));
}

TEST(RadonLine, OtherPixelTypesAndEmptySinogramsGiveNoResult) {
  Log::ScopedCapture capture;
  // A 4 x 4 float sinogram gives a line in the test above, so here the pixel type alone decides.
  for (PixelType t : {PixelType::UShort, PixelType::Double}) {
    ImageDescriptor d(t, 4, 4);
    SharedImage s(std::shared_ptr<MemImage>(MemImage::create(d)));
    EXPECT_FALSE(getBestRadonLine(s)) << pixelTypeName(t);
  }
  EXPECT_TRUE(capture->contains(4, "", "Failed to get transformed bead image as float image"));
  // This image is float, so the refusal comes from its zero width and not from its type.
  auto empty = sinogram(0, 5, [](int, int) { return 0.f; });
  EXPECT_FALSE(getBestRadonLine(*empty));
}

}  // namespace
}  // namespace Tessarin::CT::detail
