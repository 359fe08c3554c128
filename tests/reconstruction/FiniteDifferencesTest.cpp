// The discrete gradient and its transpose against loops over the formulas, on every image shape (unit
// extents first included), with the selection, error and output-expression rules, and GPU against CPU.
#include "reconstruction/OutputExpression.h"
#include "reconstruction/operators/FiniteDifferences.h"

#include "ReconFixtures.h"
#include "support/GlContext.h"

#include "Core/Log.h"
#include "Core/Random.h"

#include <gtest/gtest.h>

#include <random>

namespace Tessarin::CT {
namespace {

using test::floatSet;

// One image of the given size with reproducible values from [-1, 1). The fixed seed makes a
// failure repeatable, and different seeds keep operands such as u and g independent of each other.
std::unique_ptr<SharedImageSet> randomSet(Eigen::Vector3i const& size, int channels, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> v(std::size_t(size.prod()) * channels);
  for (float& e : v) e = u(rng);
  return floatSet({size}, v, channels);
}

/// Forward differences with 0 outside, straight from the definition.
std::vector<double> referenceGradient(SharedImageSet const& set, Eigen::Vector3i const& n, int axes) {
  MemImage const* m = set.mem(0);
  // Reads one pixel of a single-channel image, x fastest. Only the upper borders are checked
  // because the caller below never steps below 0.
  auto u = [&](int x, int y, int z) -> double {
    if (x >= n[0] || y >= n[1] || z >= n[2]) return 0.0;
    return m->elementAsDouble((std::size_t(z) * n[1] + y) * n[0] + x);
  };
  std::vector<double> g;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        int const p[3] = {x, y, z};
        // The axis is the innermost loop, so the differences of a pixel lie next to each other.
        // This is the interleaved channel order in which the flattened gradient is compared, entry
        // by entry.
        for (int d = 0; d < axes; ++d) {
          int q[3] = {x, y, z};
          ++q[d];
          g.push_back(u(q[0], q[1], q[2]) - u(p[0], p[1], p[2]));
        }
      }
  return g;
}

// Sums in double: the adjoint test compares two of these products to a relative 1e-5, which float
// accumulation over thousands of entries could blur.
double dot(SharedImageSet const& a, SharedImageSet const& b) {
  Eigen::VectorXf x = test::flatten(a), y = test::flatten(b);
  return x.cast<double>().dot(y.cast<double>());
}

// An image size with the number of gradient channels expected for it. The count is written out by
// hand rather than computed, so the test does not repeat the operator's own rule.
struct Shape {
  Eigen::Vector3i size;
  int axes;
};

// The channel count follows the last axis whose extent exceeds 1, not the number of such axes:
// {17, 1, 11} has 3 channels and {1, 13, 1} has 2. A unit axis before the last one keeps its
// channel, where each difference is 0 - u because the next pixel is already outside.
std::vector<Shape> const kShapes = {{{17, 1, 1}, 1}, {{17, 13, 1}, 2}, {{17, 13, 11}, 3},
                                    {{1, 13, 1}, 2}, {{17, 1, 11}, 3},  {{1, 1, 11}, 3}};

TEST(FiniteDifferences, GradientMatchesTheDefinitionOnEveryShape) {
  for (auto const& s : kShapes) {
    SCOPED_TRACE(testing::PrintToString(s.size.transpose()));
    auto u = randomSet(s.size, 1, 7);
    FiniteDifferences D(*u);
    auto g = D.createRangeSis();
    ASSERT_EQ(g->get(0)->descriptor().channels(), s.axes);
    ASSERT_EQ(D.apply(*u, *g, nullptr), Success);
    std::vector<double> const expected = referenceGradient(*u, s.size, s.axes);
    Eigen::VectorXf const got = test::flatten(*g);
    // Must stop the test on a mismatch, since the loop below indexes got by the size of expected.
    ASSERT_EQ(std::size_t(got.size()), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) ASSERT_NEAR(got[Eigen::Index(k)], expected[k], 1e-6) << k;
  }
}

// |<Du, g> - <u, D^T g>| <= 1e-5 ||u|| ||g||, which also pins the adjoint's border terms.
TEST(FiniteDifferences, AdjointIsTheTranspose) {
  for (auto const& s : kShapes) {
    SCOPED_TRACE(testing::PrintToString(s.size.transpose()));
    auto u = randomSet(s.size, 1, 11);
    auto g = randomSet(s.size, s.axes, 12);
    FiniteDifferences D(*u);
    auto Du = D.createRangeSis();
    auto Dtg = floatSet({s.size});
    ASSERT_EQ(D.apply(*u, *Du, nullptr), Success);
    ASSERT_EQ(D.applyAdjoint(*g, *Dtg, nullptr), Success);
    // Scaling by both norms makes the tolerance relative, so one factor serves 11 pixels as well
    // as 2431.
    double const bound = 1e-5 * std::sqrt(dot(*u, *u)) * std::sqrt(dot(*g, *g));
    EXPECT_LE(std::abs(dot(*Du, *g) - dot(*u, *Dtg)), bound);
  }
}

TEST(FiniteDifferences, ConstantAndRowBorders) {
  // A constant a: -a on the last column (channel 0), last row (1) and last slice (2), 0 elsewhere.
  auto c = floatSet({{3, 2, 2}}, std::vector<float>(12, 2.5f));
  FiniteDifferences D(*c);
  auto g = D.createRangeSis();
  ASSERT_EQ(D.apply(*c, *g, nullptr), Success);
  MemImage const* m = g->mem(0);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        // Pixel index times 3 channels. For x = 2, y = 1, z = 0 this is (1 * 3 + 2) * 3 = 15,
        // where channels 0 and 1 hold -2.5 and channel 2 holds 0.
        std::size_t const e = ((std::size_t(z) * 2 + y) * 3 + x) * 3;
        EXPECT_EQ(m->elementAsDouble(e + 0), x == 2 ? -2.5 : 0.0);
        EXPECT_EQ(m->elementAsDouble(e + 1), y == 1 ? -2.5 : 0.0);
        EXPECT_EQ(m->elementAsDouble(e + 2), z == 1 ? -2.5 : 0.0);
      }
  // The adjoint of a 1-D gradient: -g0, g0 - g1, ..., g_{W-2} - g_{W-1}.
  auto grad = floatSet({{4, 1, 1}}, {1.f, 3.f, -2.f, 5.f});
  auto v = floatSet({{4, 1, 1}});
  // D was built from a 3 x 2 x 2 image but is applied to a 4 x 1 x 1 one: the shape comes from the
  // arguments. The values are -1, 1 - 3 = -2, 3 + 2 = 5 and -2 - 5 = -7.
  ASSERT_EQ(D.applyAdjoint(*grad, *v, nullptr), Success);
  EXPECT_EQ(test::flatten(*v), (Eigen::VectorXf(4) << -1.f, -2.f, 5.f, -7.f).finished());
}

TEST(FiniteDifferences, IntegerDomainsGetAFloatRange) {
  auto set = std::make_unique<SharedImageSet>();
  auto img = TypedImage<std::uint16_t>::create(Eigen::Vector3i(4, 1, 1), 1);
  // Stores 10, 7, 4, 1. The falling values make each difference negative: -3 three times, then 0 -
  // 1 = -1 at the border.
  for (int i = 0; i < 4; ++i) (*img)[std::size_t(i)] = std::uint16_t(10 - 3 * i);
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  FiniteDifferences D(*set);
  auto g = D.createRangeSis();
  ASSERT_EQ(g->get(0)->descriptor().pixelType(), PixelType::Float);
  ASSERT_EQ(D.apply(*set, *g, nullptr), Success);
  // Negative differences survive instead of wrapping to 65533.
  EXPECT_EQ(test::flatten(*g), (Eigen::VectorXf(4) << -3.f, -3.f, -3.f, -1.f).finished());
}

TEST(FiniteDifferences, SelectionDecidesSkipOrZeroFill) {
  struct Case {
    bool inSelected, outSelected;
    float applyValue, adjointValue;  // what image 1 holds afterwards (it starts at 9)
  };
  // Image 1 is never selected on both sides here. With neither side selected, apply leaves the 9
  // alone while the adjoint writes 0; with just one side selected, both write 0.
  for (auto const& c : {Case{false, false, 9.f, 0.f}, Case{true, false, 0.f, 0.f}, Case{false, true, 0.f, 0.f}}) {
    SCOPED_TRACE(testing::Message() << c.inSelected << c.outSelected);
    for (bool adjoint : {false, true}) {
      auto in = floatSet({{3, 1, 1}, {3, 1, 1}}, {1, 2, 4, 1, 2, 4});
      // The prefill of 9 tells a skipped image from a zero-filled one.
      auto out = floatSet({{3, 1, 1}, {3, 1, 1}}, std::vector<float>(6, 9.f));
      Selection si, so;
      si.setSelected(0, true);
      so.setSelected(0, true);
      if (c.inSelected) si.setSelected(1, true);
      if (c.outSelected) so.setSelected(1, true);
      in->setSelection(si);
      out->setSelection(so);
      FiniteDifferences D(*in);
      ASSERT_EQ(adjoint ? D.applyAdjoint(*in, *out, nullptr) : D.apply(*in, *out, nullptr), Success);
      float const want = adjoint ? c.adjointValue : c.applyValue;
      for (int k = 0; k < 3; ++k) EXPECT_EQ(out->mem(1)->elementAsDouble(std::size_t(k)), want);
      // Image 0 is selected on both sides and holds 1, 2, 4, so its first entry is 2 - 1 = 1 for
      // the gradient and -1 for the adjoint.
      EXPECT_EQ(out->mem(0)->elementAsDouble(0), adjoint ? -1.0 : 1.0);  // image 0 computed
    }
  }
}

TEST(FiniteDifferences, WrongInputsAreRefused) {
  auto three = floatSet({{4, 4, 4}, {4, 4, 4}, {4, 4, 4}});
  auto two = floatSet({{4, 4, 4}, {4, 4, 4}}, {}, 3);
  auto flat = floatSet({{4, 4, 1}});
  auto vol3 = floatSet({{4, 4, 1}}, {}, 3);
  auto grad2 = floatSet({{4, 4, 4}}, {}, 2);
  auto vol = floatSet({{4, 4, 4}}, std::vector<float>(64, 5.f));
  auto empty = std::make_unique<SharedImageSet>();
  auto empty2 = std::make_unique<SharedImageSet>();
  // One operator serves all cases, because the refusals depend on the sets passed to each call.
  FiniteDifferences D(*three);
  struct Case {
    char const* name;
    std::function<Status()> call;
    std::string message;
  };
  // Each case breaks one rule. In the two count cases the 3 channels fit the 4 x 4 x 4 volumes, so
  // just the number of images is wrong. The empty sets agree in their count of 0 and need a check
  // of their own.
  std::vector<Case> const cases = {
      {"counts", [&] { return D.apply(*three, *two, nullptr); }, "Number of images does not match."},
      {"adjoint counts", [&] { return D.applyAdjoint(*two, *three, nullptr); }, "Number of images does not match."},
      {"3-D out for 2-D in", [&] { return D.apply(*flat, *vol3, nullptr); }, "Number of channels in output not correct."},
      {"2-channel gradient", [&] { return D.applyAdjoint(*grad2, *vol, nullptr); },
       "Number of channels in Input not correct."},
      {"empty sets", [&] { return D.apply(*empty, *empty2, nullptr); }, "no images"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so that a message logged by an earlier case cannot satisfy this
    // one.
    Log::ScopedCapture capture;
    EXPECT_EQ(c.call(), WrongInput);
    EXPECT_TRUE(capture->containsText(c.message));
  }
  EXPECT_EQ(vol->mem(0)->elementAsDouble(0), 5.0);  // untouched by the refused adjoint
}

TEST(FiniteDifferences, OutputExpressionsAccumulateAndScale) {
  auto u = floatSet({{3, 1, 1}}, {1, 4, 9});
  FiniteDifferences D(*u);
  auto out = floatSet({{3, 1, 1}}, {10, 10, 10});
  ImageMath::Array<SharedImageSet> O(*out);
  // Variable(1) stands for the freshly computed gradient and O for the present content of out,
  // which is operand and target at once. The gradient of 1, 4, 9 is 3, 5, -9, so adding 10 gives
  // 13, 15, 1.
  auto accumulate = (O + ImageMath::Variable(1)).sharedPolyWrapper();
  ASSERT_EQ(D.apply(*u, *out, accumulate.get()), Success);
  EXPECT_EQ(test::flatten(*out), (Eigen::VectorXf(3) << 13.f, 15.f, 1.f).finished());
  // Without O in the expression the accumulated values are replaced: twice 3, 5, -9.
  auto twice = (ImageMath::Scalar<double>(2.0) * ImageMath::Variable(1)).sharedPolyWrapper();
  ASSERT_EQ(D.apply(*u, *out, twice.get()), Success);
  EXPECT_EQ(test::flatten(*out), (Eigen::VectorXf(3) << 6.f, 10.f, -18.f).finished());
  // In place: a 1-D adjoint whose output is its input reads the old values.
  auto g = floatSet({{3, 1, 1}}, {1, 3, -2});
  // The second entry needs the old first one: 1 - 3 = -2. Had the new -1 been read instead, it
  // would be -4.
  ASSERT_EQ(D.applyAdjoint(*g, *g, nullptr), Success);
  EXPECT_EQ(test::flatten(*g), (Eigen::VectorXf(3) << -1.f, -2.f, 5.f).finished());
}

class FiniteDifferencesGl : public Tessarin::Test::GlTest {};

TEST_F(FiniteDifferencesGl, GpuMatchesCpu) {
  TESSARIN_REQUIRE_GL();
  for (auto const& s : std::vector<Shape>{{{17, 13, 11}, 3}, {{1, 13, 5}, 3}, {{17, 13, 1}, 2}}) {
    SCOPED_TRACE(testing::PrintToString(s.size.transpose()));
    auto u = randomSet(s.size, 1, 3);
    auto g = randomSet(s.size, s.axes, 4);
    FiniteDifferences D(*u);
    auto cpu = D.createRangeSis(), gpu = D.createRangeSis();
    auto cpuT = floatSet({s.size}), gpuT = floatSet({s.size});
    // The CPU results come first: the same calls are repeated after the uploads, which are the
    // only difference between the two runs.
    ASSERT_EQ(D.apply(*u, *cpu, nullptr), Success);
    ASSERT_EQ(D.applyAdjoint(*g, *cpuT, nullptr), Success);
    u->uploadGl();
    g->uploadGl();
    gpu->uploadGl();
    gpuT->uploadGl();
    ASSERT_EQ(D.apply(*u, *gpu, nullptr), Success);
    ASSERT_EQ(D.applyAdjoint(*g, *gpuT, nullptr), Success);
    ASSERT_TRUE(gpu->get(0)->hasGl());
    EXPECT_LE((test::flatten(*gpu) - test::flatten(*cpu)).cwiseAbs().maxCoeff(), 1e-6f);
    // Looser than for the gradient, since an adjoint pixel sums up to six terms, two per axis,
    // where a gradient entry is a single subtraction.
    EXPECT_LE((test::flatten(*gpuT) - test::flatten(*cpuT)).cwiseAbs().maxCoeff(), 1e-5f);
  }
}

}  // namespace
}  // namespace Tessarin::CT
