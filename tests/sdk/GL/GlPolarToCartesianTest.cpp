// The polar resampler on llvmpipe against closed forms: bilinear interpolation is exact on linear functions,
// so a linear slice sampled onto the polar grid gives a x + b y + c at each polar point (x, y), and a polar
// image linear in the radius gives that line of |d| on the slice. Also: the angle wraps over the full
// circle, nearest mode picks texels, and the intensity mapping of both images is honoured.
#include "GL/GlPolarToCartesian.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

class GlPolarToCartesianTest : public GlTest {};

std::unique_ptr<TypedImage<float>> image(int w, int h, double sx, double sy) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
  m->setSpacing(Eigen::Vector3d(sx, sy, 1.0), true);
  return m;
}

TEST_F(GlPolarToCartesianTest, LinearSliceSampledOntoThePolarGrid) {
  TESSARIN_REQUIRE_GL();
  int const W = 24, H = 20, A = 40, R = 12;
  double const sx = 0.7, sy = 0.5, s = 0.5;  // slice extent 16.8 x 10 mm
  auto slice = image(W, H, sx, sy);
  auto f = [](double x, double y) { return 3.0 + 0.5 * x - 1.25 * y; };  // x, y in mm from the upper left edge
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) slice->at(x, y) = float(f((x + 0.5) * sx, (y + 0.5) * sy));
  auto polar = image(A, R, 360.0 / A, s);
  GlImage in(*slice), out(*polar);
  GlPolarToCartesian resampler;
  resampler.setParam(360.f, 0.f, float(-H * sy / 2), false, false);
  resampler.setInterpolationMode(1);
  resampler.setInverse(true);
  ASSERT_TRUE(resampler.compute(in, out));
  auto result = out.toMem();
  auto const* r = result->typed<float>();
  int checked = 0;
  for (int j = 0; j < R; ++j)
    for (int a = 0; a < A; ++a) {
      double const t = a * 2 * std::numbers::pi / A, rad = j * s;
      double const x = W * sx / 2 + rad * std::cos(t), y = H * sy / 2 + rad * std::sin(t);
      // Inside the ring of pixel centres, where no edge is repeated.
      if (x < 0.5 * sx || x > (W - 0.5) * sx || y < 0.5 * sy || y > (H - 0.5) * sy) continue;
      EXPECT_NEAR(r->at(a, j), f(x, y), 2e-3) << a << ' ' << j;
      ++checked;
    }
  EXPECT_GT(checked, 150);
}

TEST_F(GlPolarToCartesianTest, RadialProfileResampledOntoTheSlice) {
  TESSARIN_REQUIRE_GL();
  int const W = 21, H = 17, A = 30, R = 16;
  double const sx = 1.0, sy = 0.8, s = 0.9;
  auto polar = image(A, R, 360.0 / A, s);
  for (int j = 0; j < R; ++j)
    for (int a = 0; a < A; ++a) polar->at(a, j) = float(2.0 + 3.0 * j * s);  // g(r) = 2 + 3 r
  polar->setShift(1.0);  // stored 2 (v + 1): the resampler reads real values
  polar->setScale(2.0);
  for (int i = 0; i < A * R; ++i) polar->pointer()[i] = (polar->pointer()[i] + 1.f) * 2.f;
  auto slice = image(W, H, sx, sy);
  GlImage in(*polar), out(*slice);
  GlPolarToCartesian resampler;
  resampler.setParam(360.f, 0.f, float(-H * sy / 2), false, false);
  resampler.setInterpolationMode(1);
  ASSERT_TRUE(resampler.compute(in, out));
  auto result = out.toMem();
  auto const* r = result->typed<float>();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double const d = std::hypot((x + 0.5) * sx - W * sx / 2, (y + 0.5) * sy - H * sy / 2);
      ASSERT_LT(d, (R - 1) * s);
      EXPECT_NEAR(r->at(x, y), 2.0 + 3.0 * d, 2e-3) << x << ' ' << y;
    }
}

TEST_F(GlPolarToCartesianTest, AngleWrapsAndNearestPicksTexels) {
  TESSARIN_REQUIRE_GL();
  // Polar image holding its column index: a slice pixel just below the +x axis (angle near 360 degrees)
  // interpolates between the last column and column 0 in linear mode; nearest takes one of them.
  int const A = 8, R = 6;
  auto polar = image(A, R, 360.0 / A, 1.0);
  for (int j = 0; j < R; ++j)
    for (int a = 0; a < A; ++a) polar->at(a, j) = float(a);
  int const W = 8, H = 8;
  auto slice = image(W, H, 1.0, 1.0);
  GlImage in(*polar);
  for (int mode : {1, 0}) {
    GlImage out(*slice);
    GlPolarToCartesian resampler;
    resampler.setParam(360.f, 0.f, -4.f, false, false);
    resampler.setInterpolationMode(mode);
    ASSERT_TRUE(resampler.compute(in, out));
    auto result = out.toMem();
    auto const* r = result->typed<float>();
    // Pixel (7, 3): d = (3.5, -0.5), angle = -8.13 deg = 351.87 deg -> column 7.8375.
    double const a = (2 * std::numbers::pi + std::atan2(-0.5, 3.5)) / (2 * std::numbers::pi / A);
    double const expected = mode == 1 ? (1 - (a - 7)) * 7 + (a - 7) * 0 : 0.0;
    EXPECT_NEAR(r->at(7, 3), expected, 1e-3) << "mode " << mode;
  }
}

TEST_F(GlPolarToCartesianTest, RefusesTheSameImageAndEmptyGrids) {
  TESSARIN_REQUIRE_GL();
  auto m = image(4, 4, 1, 1);
  GlImage a(*m);
  GlPolarToCartesian resampler;
  Log::ScopedCapture capture;
  EXPECT_FALSE(resampler.compute(a, a));
  auto zero = image(4, 4, 1, 0);
  GlImage b(*zero);
  EXPECT_FALSE(resampler.compute(b, a));
}

}  // namespace
}  // namespace Tessarin
