// Residual terms on a dense operator: values, gradients (whole and subset), hessians, failures.
#include "ReconFixtures.h"

#include "reconstruction/L2Pow2.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/FDK.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Tessarin::CT::test {
namespace {

struct LeastSquares : DenseFixture {
  Eigen::VectorXf xv = (Eigen::VectorXf(4) << 0.5f, -1.f, 2.f, 1.f).finished();
  Eigen::VectorXf bv = (Eigen::VectorXf(6) << 1.f, 0.f, -2.f, 3.f, 0.5f, 1.f).finished();
  std::unique_ptr<SharedImageSet> x = floatSet({{2, 1, 1}, {1, 2, 1}});
  std::unique_ptr<SharedImageSet> b = floatSet({{2, 2, 1}, {2, 1, 1}});
  LeastSquares() {
    setValues(*x, xv);
    setValues(*b, bv);
  }
  double cost(Eigen::VectorXf const& v) const { return 0.5 * (MA * v - bv).squaredNorm(); }
};

TEST(L2Pow2, ValueAndGradient) {
  LeastSquares f;
  L2Pow2 term(f.A(), f.b.get());
  EXPECT_NEAR(term.eval(*f.x), f.cost(f.xv), 1e-4);
  auto g = f.x->clone();
  ASSERT_EQ(term.gradient(*f.x, *g, nullptr, nullptr), Success);
  Eigen::VectorXf expected = f.MA.transpose() * (f.MA * f.xv - f.bv);
  EXPECT_TRUE(flatten(*g).isApprox(expected, 1e-5f));
  // Central differences of the value agree with the gradient.
  for (int k = 0; k < 4; ++k) {
    Eigen::VectorXf e = Eigen::VectorXf::Zero(4);
    e[k] = 1e-2f;
    auto xp = f.x->clone(), xm = f.x->clone();
    setValues(*xp, f.xv + e);
    setValues(*xm, f.xv - e);
    double fd = (term.eval(*xp) - term.eval(*xm)) / 2e-2;
    EXPECT_NEAR(fd, flatten(*g)[k], 1e-2) << k;
  }
}

TEST(L2Pow2, SubsetGradientUsesOnlyTheSelectedRows) {
  LeastSquares f;
  // Three range frames of one size, so that a subset gets a pool of its own size.
  auto range = floatSet({{2, 1, 1}, {2, 1, 1}, {2, 1, 1}});
  setValues(*range, f.bv);
  L2Pow2 term(std::make_unique<MatrixLinearOperator>(*f.domain, *range, f.MA), range.get());
  auto g = f.x->clone();
  Selection subset({0, 2});  // rows 0, 1, 4, 5
  ASSERT_EQ(term.gradient(*f.x, *g, &subset, nullptr), Success);
  Eigen::MatrixXf rows(4, 4);
  rows << f.MA.topRows(2), f.MA.bottomRows(2);
  Eigen::VectorXf bs(4);
  bs << f.bv.head(2), f.bv.tail(2);
  Eigen::VectorXf expected = rows.transpose() * (rows * f.xv - bs);
  EXPECT_TRUE(flatten(*g).isApprox(expected, 1e-5f));
  EXPECT_EQ(term.residualPoolSize(), 2u);
  SharedImageSet const* container = term.residualContainer();
  Selection other({1, 2});
  ASSERT_EQ(term.gradient(*f.x, *g, &other, nullptr), Success);
  EXPECT_EQ(term.residualContainer(), container);  // same subset size: reused
  Eigen::MatrixXf rows2 = f.MA.bottomRows(4);
  EXPECT_TRUE(flatten(*g).isApprox(rows2.transpose() * (rows2 * f.xv - f.bv.tail(4)), 1e-5f));
  EXPECT_NEAR(term.eval(*f.x), f.cost(f.xv), 1e-4);
  EXPECT_EQ(term.residualPoolSize(), 3u);  // rebuilt with one image per frame
}

TEST(L2Pow2, HessianIsAtA) {
  LeastSquares f;
  L2Pow2 term(f.A(), f.b.get());
  auto H = term.hessian(*f.x);
  EXPECT_TRUE(H->extractApplyMatrix().isApprox(f.MA.transpose() * f.MA, 1e-5f));
}

TEST(L2Pow2, TermsWithoutOperator) {
  auto x = floatSet({{3, 1, 1}}, {2, 2, 2});
  L2Pow2 plain(std::unique_ptr<LinearResidual>{});
  EXPECT_FLOAT_EQ(plain.eval(*x), 6.f);  // N pixels of 2 give 2N
  EXPECT_EQ(plain.residualContainer(), nullptr);
  auto b = floatSet({{3, 1, 1}}, {1, 0, 2});
  L2Pow2 shifted(nullptr, b.get());
  EXPECT_FLOAT_EQ(shifted.eval(*x), 0.5f * (1 + 4 + 0));
  // Real units count: a stored 6 with scale 2 and shift 1 is 2.
  auto s = floatSet({{1, 1, 1}}, {6});
  s->get(0)->setShiftAndScale(1.0, 2.0);
  EXPECT_FLOAT_EQ(plain.eval(*s), 2.f);
}

TEST(L2Pow2, OperatorFailuresPropagate) {
  auto x = floatSet({{2, 1, 1}}, {1, 2});
  int calls = 0;
  L2Pow2 term(std::make_unique<RecordingOperator>(*x, ProcessingError, &calls), x.get());
  Log::ScopedCapture log;
  EXPECT_TRUE(std::isnan(term.eval(*x)));
  auto g = x->clone();
  EXPECT_EQ(term.gradient(*x, *g, nullptr, nullptr), ProcessingError);
}

TEST(L2Pow2, AssignmentRefusalsBecomeTheStatus) {
  // Each step writes with the expression engine, which refuses an 8-bit operand for a float target (its
  // memory is read in the target's pixel type) and an operand set of 2 frames for a target of 3. The step
  // must end with that failure, not Success over an unwritten image.
  auto floats = floatSet({{2, 1, 1}, {2, 1, 1}, {2, 1, 1}}, {1, 2, 3, 4, 5, 6});
  auto bytes = detail::cloneContainer(*floats, PixelType::UByte, 1);
  auto two = floatSet({{2, 1, 1}, {2, 1, 1}}, {1, 1, 1, 1});
  struct Case {
    char const* step;
    std::function<Status(SharedImageSet&)> run;
  } const cases[] = {
      {"gradient without operator", [&](SharedImageSet& out) {
         return L2Pow2(std::unique_ptr<LinearResidual>{}).gradient(*bytes, out, nullptr, nullptr);
       }},
      {"identity residual", [&](SharedImageSet& out) { return LinearResidual(nullptr, nullptr).eval(*bytes, out); }},
      {"residual minus b", [&](SharedImageSet& out) { return LinearResidual(nullptr, two.get()).eval(*floats, out); }},
      {"FDK normalisation", [&](SharedImageSet& out) {
         return fdkNormalize(out, *bytes, 2.0) < 0 ? ProcessingError : Success;
       }},
  };
  for (auto const& c : cases) {
    auto out = floatSet({{2, 1, 1}, {2, 1, 1}, {2, 1, 1}}, {9, 9, 9, 9, 9, 9});
    Log::ScopedCapture log;
    EXPECT_EQ(c.run(*out), ProcessingError) << c.step;
    EXPECT_TRUE(log->containsText("could not be written")) << c.step;
    EXPECT_TRUE(log->containsText("rejected")) << c.step;
  }
  // The same steps with fitting operands write and succeed.
  auto out = floatSet({{2, 1, 1}, {2, 1, 1}, {2, 1, 1}});
  EXPECT_EQ(LinearResidual(nullptr, floats.get()).eval(*floats, *out), Success);
  EXPECT_EQ(flatten(*out), Eigen::VectorXf::Zero(6));
}

}  // namespace
}  // namespace Tessarin::CT::test
