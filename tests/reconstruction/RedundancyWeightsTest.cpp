// The short-scan and offset-detector weight leaves: their parameters, the redundancy identities through
// the leaves' own values, and their GLSL against their CPU values.
#include "reconstruction/weights/GeometricLeaves.h"

#include "FDKTestSupport.h"
#include "ImageMath/ImageMath.h"
#include "reconstruction/weights/WeightFormulas.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Tessarin;
using namespace Tessarin::CT;
using Tessarin::CT::Test::ScanSpec;

namespace {
using std::numbers::pi;
}

TEST(ParkerWeightsLeaf, ParametersFromTheScan) {
  struct Case {
    int frames;
    double range, step, direction;
  };
  // The step is that of the geometry's frames (range / (n - 1)), so the view angle is the frame's angle.
  for (Case c : {Case{360, 200, 200 * pi / 180 / 359, 1}, Case{10, -90, 90 * pi / 180 / 9, -1},
                 Case{4, 0, 0, -1}, Case{1, 200, 0, 1}}) {
    ScanSpec s;
    s.frames = c.frames;
    s.angleRange = c.range;
    auto set = CT::Test::makeProjections(s);
    ParkerWeights const leaf(*set);
    EXPECT_DOUBLE_EQ(leaf.angleStep(), c.step) << c.range;
    EXPECT_EQ(leaf.angleDirection(), c.direction) << c.range;
    EXPECT_EQ(leaf.viewAngle(), 0.0);
    int const last = c.frames - 1;
    EXPECT_DOUBLE_EQ(leaf.convertToSharedImgExpr(last).viewAngle(), last * c.step);
    auto const& g = set->components().get<ConeBeamMetadata>()->geometry();
    EXPECT_NEAR(leaf.convertToSharedImgExpr(last).viewAngle(), std::abs(g.frameAngle(last, c.frames)) * pi / 180, 1e-12);
  }
  ScanSpec s;
  auto set = CT::Test::makeProjections(s);
  double const delta = std::atan(0.5 * s.detSizeX / s.sdd);
  set->components().get<ConeBeamMetadata>()->geometry().angleRange = 180;
  EXPECT_EQ(ParkerWeights(*set).overScan(), 0.0);
  set->components().get<ConeBeamMetadata>()->geometry().angleRange = 360;
  EXPECT_NEAR(ParkerWeights(*set).overScan(), pi - 2 * delta, 1e-12);
}

TEST(ParkerWeightsLeaf, ConjugateRaysSumToOne) {
  // A short scan: 180 degrees plus the full fan.
  ScanSpec s;
  s.frames = 90;
  s.width = 32;
  s.height = 1;
  double const delta = std::atan(0.5 * s.detSizeX / s.sdd);
  s.angleRange = 180 + 2 * delta * 180 / pi;
  auto set = CT::Test::makeProjections(s);
  ParkerWeights const unbound(*set);
  int checked = 0;
  for (int f = 0; f < s.frames; f += 7) {
    ParkerWeights const leaf = unbound.convertToSharedImgExpr(f);
    for (int x = 0; x < s.width; ++x) {
      // The ray's physical fan angle, from the detector's size in millimetres.
      double const u = ((x + 0.5) / s.width - 0.5) * s.detSizeX;
      double const gamma = std::atan(u / s.sdd);
      double const beta = leaf.viewAngle();
      double const conjugate = beta + pi + 2 * gamma;
      if (conjugate > s.angleRange * pi / 180) continue;
      double const w = leaf.eval(0, ImageMath::Position(x, 0, 0, 0));
      double const wc = Weights::parkerWeight(conjugate, -gamma, delta, leaf.overScan());
      EXPECT_NEAR(w + wc, 1.0, 1e-9) << f << ' ' << x;
      EXPECT_GE(w, 0.0);
      ++checked;
    }
  }
  EXPECT_GT(checked, 30);
}

TEST(WangWeightsLeaf, MirroredColumnsSumToOne) {
  // Principal point a quarter of the width from one edge: the four columns on the short side mirror
  // four on the long side.
  ScanSpec s;
  s.width = 16;
  s.height = 2;
  s.detShearX = 0.25 * s.detSizeX;
  auto set = CT::Test::makeProjections(s);
  WangWeights const leaf(*set, 0);
  double const u0 = leaf.geometry().meanPrincipalPoint.x();
  ASSERT_NEAR(std::abs(u0 - 0.5), 0.25, 1e-9) << "the offset does not move the principal point as assumed";
  EXPECT_NEAR(std::abs(leaf.theta()), 0.25, 1e-9);
  int const pivot = int(std::lround(2 * u0 * s.width - 1));  // x + mirror(x)
  int const shortSide = u0 < 0.5 ? 0 : 12;
  for (int x = shortSide; x < shortSide + 4; ++x) {
    double const w = leaf.eval(0, ImageMath::Position(x, 0, 0, 0));
    double const m = leaf.eval(0, ImageMath::Position(pivot - x, 0, 0, 0));
    EXPECT_NEAR(w + m, 1.0, 1e-9) << x;
    EXPECT_LT(w, 0.5) << x;  // the short side's rays are also measured from the opposite side
  }
  // Beyond the band every column counts once.
  int const far0 = u0 < 0.5 ? 8 : 0;
  for (int x = far0; x < far0 + 8; ++x) EXPECT_EQ(leaf.eval(0, ImageMath::Position(x, 1, 0, 0)), 1.0) << x;
}

TEST(WangWeightsLeaf, CentredDetectorWeighsOne) {
  ScanSpec s;
  auto set = CT::Test::makeProjections(s);
  WangWeights const leaf(*set, 0);
  // Theta is 0.5 for a centred principal point: the band covers the detector, symmetric about it.
  for (int x = 0; x < s.width / 2; ++x)
    EXPECT_NEAR(leaf.eval(0, {x, 0, 0, 0}) + leaf.eval(0, {s.width - 1 - x, 0, 0, 0}), 1.0, 1e-12);
}

class RedundancyWeightsGl : public Tessarin::Test::GlTest {};

TEST_F(RedundancyWeightsGl, GpuEqualsCpu) {
  TESSARIN_REQUIRE_GL();
  ScanSpec s;
  s.frames = 60;
  s.width = 48;
  s.height = 4;
  s.detShearX = 30;
  double const delta = std::atan(0.5 * s.detSizeX / s.sdd);
  s.angleRange = -(180 + 2 * delta * 180 / pi);
  auto set = CT::Test::makeProjections(s);
  for (int f : {0, 5, 55})
    for (bool paired : {false, true}) {
    ParkerWeights parker(*set, f);
    parker.setPairedWithOffsetDetector(paired);
    WangWeights const wang(*set, f);
    auto const product = parker * wang;
    std::string log;
    auto gpu = CT::Test::renderExpression(product, s.width, s.height, 1, &log);
    ASSERT_EQ(gpu.size(), size_t(s.width * s.height)) << log;
    // One geometry block serves both leaves.
    EXPECT_EQ(product.right().geometryName(), product.left().geometryName());
    EXPECT_FALSE(product.right().declaresGeometry());
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        ImageMath::Position const p(x, y, 0, 0);
        // The paired form divides two single-precision sums of sine ramps.
        EXPECT_NEAR(gpu[y * s.width + x], parker.eval(0, p) * wang.eval(0, p), paired ? 3e-4 : 2e-5)
            << f << ' ' << x << ' ' << paired;
      }
    }
}
