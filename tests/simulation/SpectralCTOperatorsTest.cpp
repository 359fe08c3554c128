// CT values to density and to basis-material weights: the default tables against their closed forms
// on the CPU and on the GPU (the generated GLSL), the GLSL texts, and tables of inconsistent lengths.
#include "simulation/spectral/BasisDensity.h"
#include "simulation/spectral/CTToMaterial.h"

#include "Core/Log.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT::Spectral;
namespace IM = Tessarin::ImageMath;

namespace {

float const kNaN = std::nanf("");

struct DensityCase {
  float hu, density;
};
DensityCase const kDensity[] = {
    {-1001, 0},     {-1000, 0.0012106f}, {-98, 0.930486f}, {0, 1.018f},   {22.5f, 1.038092f}, {23, 1.029887f},
    {16383, 9.3925f}, {16384, 0},        {20000, 0},       {kNaN, 0},
};

// The weight pair at one CT value: first is expected for any nonzero index, second for index 0.
struct BasisCase {
  float hu, first, second;
};
// Weights are interpolated between knots and held constant outside them. At 600, halfway from 0 to
// 1200, first is 0.5 * 1 + 0.5 * -0.052 = 0.474 and second is 0.5 * 1.146 = 0.573.
BasisCase const kBasis[] = {
    {-1000, 0.885f, 0.018f}, {-900, 0.885f, 0.018f}, {-600, 0.9325f, 0.015f},  {0, 1, 0},
    {600, 0.474f, 0.573f},   {1200, -0.052f, 1.146f}, {1600, -0.052f, 1.146f}, {2000, -0.052f, 1.146f},
    {3071, -4.232f, 5.832f}, {5000, -4.232f, 5.832f},
};

// One voxel per value along x, so voxel i of a result belongs to case i.
std::unique_ptr<SharedImageSet> row(std::vector<float> const& values) {
  auto img = TypedImage<float>::create(Eigen::Vector3i(int(values.size()), 1, 1), 1);
  std::copy(values.begin(), values.end(), img->pointer());
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img))));
  return set;
}

// The pointer belongs to the set's image and is valid only while the set lives.
float const* values(SharedImageSet const& set) { return set.get(0)->mem()->typed<float>()->pointer(); }

// The default tables through the engine, on the GPU when `gpu` (both sets get GPU copies first).
void expectDefaultTables(bool gpu, float tolerance) {
  std::vector<float> hu;
  for (auto const& c : kDensity) hu.push_back(c.hu);
  // The output starts at -7, which neither default table yields, so a voxel that was never written
  // fails the comparison.
  auto ct = row(hu), out = row(std::vector<float>(hu.size(), -7.0f));
  if (gpu) {
    ASSERT_TRUE(ct->gl(0) && out->gl(0));
  }
  IM::Array<SharedImageSet const> leaf(*ct);
  IM::Array<SharedImageSet> target(*out);
  // The assignment runs the formula over the whole image and its result tells whether that worked,
  // hence the extra parentheses inside the macro.
  EXPECT_TRUE((target = IM::internal::UnaryOpTpl<CTToDensity, decltype(leaf)>(leaf, CTToDensity())));
  // The engine falls back to the CPU silently: only a stale CPU copy shows that the GPU wrote the values.
  if (gpu) {
    EXPECT_FALSE(out->get(0)->isMemCurrent()) << "the GPU did not take the formula";
  }
  for (std::size_t i = 0; i < hu.size(); ++i)
    EXPECT_NEAR(values(*out)[i], kDensity[i].density, tolerance) << "HU " << hu[i] << (gpu ? " GPU" : " CPU");

  hu.clear();
  for (auto const& c : kBasis) hu.push_back(c.hu);
  // 2 and -1 show that the index is only tested against zero: they must give the same weight as 1.
  for (int index : {1, 2, -1, 0}) {
    auto ct2 = row(hu), w = row(std::vector<float>(hu.size(), -7.0f));
    if (gpu) {
      ASSERT_TRUE(ct2->gl(0) && w->gl(0));
    }
    IM::Array<SharedImageSet const> l(*ct2);
    IM::Array<SharedImageSet> t(*w);
    EXPECT_TRUE((t = IM::internal::BinaryOpTpl<CTToMuRhoBasis, decltype(l), IM::Scalar<int>>(
                     l, IM::Scalar<int>(index), CTToMuRhoBasis())));
    if (gpu) {
      // Has to stand before the values are read below, because reading them needs a current CPU
      // copy.
      EXPECT_FALSE(w->get(0)->isMemCurrent()) << "the GPU did not take the formula, index " << index;
    }
    for (std::size_t i = 0; i < hu.size(); ++i) {
      float expected = index != 0 ? kBasis[i].first : kBasis[i].second;
      EXPECT_NEAR(values(*w)[i], expected, tolerance) << "HU " << hu[i] << " index " << index << (gpu ? " GPU" : " CPU");
    }
  }
}

// Near the largest density, 9.3925, neighbouring floats lie about 1e-6 apart, so this tolerance
// allows roughly one rounding step there. The GPU run gets a wider one.
TEST(SpectralCTOperators, DefaultTablesOnTheCpu) { expectDefaultTables(false, 1e-6f); }

class SpectralCTOperatorsGl : public Tessarin::Test::GlTest {};
TEST_F(SpectralCTOperatorsGl, DefaultTablesOnTheGpu) { expectDefaultTables(true, 1e-4f); }

TEST(SpectralCTOperators, GlslTexts) {
  std::string d = CTToDensity().evalString("v");
  // A reverse search limited to position 0 is a starts-with test. The comparison is by exact text,
  // so spacing and number format count too.
  EXPECT_EQ(d.rfind("(v < -1000) ? (0 + 0 * v) : (v < -98) ? (1.03091 + 0.0010297 * v) : ", 0), 0u);
  // The last 40 characters are exactly the final segment and the 0.0 that catches everything at or
  // above 16384.
  EXPECT_EQ(d.substr(d.size() - 40), "(v < 16384) ? (1.201 + 0.0005 * v) : 0.0");
  EXPECT_EQ(CTToDensity(std::vector<float>{}, std::vector<float>{}, std::vector<float>{}).evalString("v"), "0.0");

  std::string b = CTToMuRhoBasis().evalString("v", "b");
  EXPECT_EQ(b.rfind("(v < -900) ? (b != 0 ? 0.885 : 0.018) : ", 0), 0u);
  // The interval from 0 to 1200 carries both interpolations and picks one by b, with the knot
  // values written in as literals. The doubled spaces are part of the expected text.
  EXPECT_NE(b.find("(v < 1200) ? (b != 0 ?  (1 - (v - 0) / (1200 - 0)) * 1 + (v - 0) / (1200 - 0) * -0.052 :  "
                   "(1 - (v - 0) / (1200 - 0)) * 0 + (v - 0) / (1200 - 0) * 1.146) : "),
            std::string::npos);
  EXPECT_EQ(b.substr(b.size() - 25), "(b != 0) ? -4.232 : 5.832");
}

TEST(SpectralCTOperators, OwnTablesAndInconsistentOnes) {
  // An empty present thresholds column with empty slopes and offsets: density 0 everywhere.
  CTToDensity none(std::vector<float>{}, std::vector<float>{}, std::vector<float>{});
  EXPECT_EQ(none(0.0), 0.0f);

  // One knot: every value reads its pair.
  CTToMuRhoBasis one(std::vector<float>{5}, std::vector<std::vector<float>>{{0.25f, 0.75f}});
  // Below, on and above the only knot: there is no interval to interpolate, so no division by a
  // zero width may occur.
  for (double v : {-100.0, 5.0, 100.0}) {
    EXPECT_EQ(one(v, 1), 0.25f);
    EXPECT_EQ(one(v, 0), 0.75f);
  }

  // Columns of other lengths than the thresholds fall back to the defaults, with a log line.
  Log::ScopedCapture capture;
  // Two thresholds do not match the default slopes and offsets, so the whole default table is
  // used: six thresholds, and 1.018 at 0 HU.
  CTToDensity onlyThresholds(std::vector<float>{0, 100});
  EXPECT_TRUE(capture->containsText("using the default table"));
  EXPECT_EQ(onlyThresholds.thresholds().size(), 6u);
  EXPECT_FLOAT_EQ(onlyThresholds(0.0), 1.018f);
  // Emptied before each further constructor, or the earlier message would satisfy the next check.
  capture->clear();
  // The lengths of the two columns agree here, but the second pair has only one weight, which is
  // enough to reject the table.
  CTToMuRhoBasis shortPairs(std::vector<float>{0, 1}, std::vector<std::vector<float>>{{1, 0}, {1}});
  EXPECT_TRUE(capture->containsText("using the default table"));
  EXPECT_FLOAT_EQ(shortPairs(600.0, 1), 0.474f);
  capture->clear();
  // Unlike the density table, which accepts being empty and then reads 0, a basis table without
  // knots is replaced by the seven default ones.
  CTToMuRhoBasis noKnot(std::vector<float>{}, std::vector<std::vector<float>>{});
  EXPECT_TRUE(capture->containsText("using the default table"));
  EXPECT_EQ(noKnot.thresholds().size(), 7u);
}

// The projection input: two channels of 0.001 x density x weight, on the CPU and on the GPU.
void expectBasisDensities(bool gpu, float tolerance) {
  struct Case {
    float hu, water, aluminium;
  };
  // At 0 HU the result is 0.001 * 1.018 * 1 for water and 0 for aluminium. At 3000 the water
  // weight is negative and must not be clamped. The last three rows have density 0, which cancels
  // whatever weight applies; for NaN this needs a finite weight, as 0 times NaN would stay NaN.
  Case const cases[] = {
      {0, 0.001018f, 0},          {600, 6.504e-4f, 7.863e-4f}, {3000, -0.0106822f, 0.0149132f},
      {-1001, 0, 0},              {16384, 0, 0},               {kNaN, 0, 0},
  };
  std::vector<float> hu;
  for (auto const& c : cases) hu.push_back(c.hu);
  auto ct = row(hu);
  // Two channels, one for each basis material, stored interleaved: case i is read back at 2 * i
  // for water and 2 * i + 1 for aluminium.
  auto img = TypedImage<float>::create(Eigen::Vector3i(int(hu.size()), 1, 1), 2);
  auto out = std::make_unique<SharedImageSet>();
  out->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img))));
  if (gpu) {
    ASSERT_TRUE(ct->gl(0) && out->gl(0));
  }
  IM::Array<SharedImageSet> target(*out);
  EXPECT_TRUE((target = basisDensityExpression(*ct)));
  if (gpu) {
    EXPECT_FALSE(out->get(0)->isMemCurrent()) << "the GPU did not take the formula";
  }
  for (std::size_t i = 0; i < hu.size(); ++i) {
    EXPECT_NEAR(values(*out)[2 * i], cases[i].water, tolerance) << "HU " << hu[i] << (gpu ? " GPU" : " CPU");
    EXPECT_NEAR(values(*out)[2 * i + 1], cases[i].aluminium, tolerance) << "HU " << hu[i] << (gpu ? " GPU" : " CPU");
  }
}

// The factor 0.001 makes these values far smaller than the densities, so the tolerances are
// tighter than those of the table tests.
TEST(SpectralCTOperators, BasisDensitiesOnTheCpu) { expectBasisDensities(false, 1e-7f); }
TEST_F(SpectralCTOperatorsGl, BasisDensitiesOnTheGpu) { expectBasisDensities(true, 1e-6f); }

}  // namespace
