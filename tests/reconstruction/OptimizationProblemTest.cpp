// Problems: value, gradient and hessian of data plus weighted terms; configuration; problem tests.
#include "ReconFixtures.h"

#include "reconstruction/LeastSquaresProblem.h"

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Tessarin::CT::test {
namespace {

/// A data term with a residual that is not a squared L2 norm.
class NotL2 : public Functional {
public:
  NotL2() : Functional(std::unique_ptr<LinearResidual>{}, false) {}
  float value = 0.f;

protected:
  float evalImpl(SharedImageSet const&) const override { return value; }
  Status gradientImpl(SharedImageSet const&, SharedImageSet& g) const override {
    // Writes zeros over the target instead of leaving whatever it held, so the term has a
    // well-defined zero gradient.
    ImageMath::Array<SharedImageSet> leaf(g);
    EXPECT_TRUE((leaf = 0));
    return Success;
  }
  std::unique_ptr<LinearOperator> hessianImpl(SharedImageSet const&) const override { return nullptr; }
};

// Keeps each input twice, as image sets for the problem and as the Eigen vectors xv and bv. The
// expected cost and gradient are computed from the vectors and the dense matrix, independently of
// the operators under test.
struct ProblemFixture : DenseFixture {
  Eigen::VectorXf xv = (Eigen::VectorXf(4) << 0.5f, -1.f, 2.f, 1.f).finished();
  Eigen::VectorXf bv = (Eigen::VectorXf(6) << 1.f, 0.f, -2.f, 3.f, 0.5f, 1.f).finished();
  std::unique_ptr<SharedImageSet> x = floatSet({{2, 1, 1}, {1, 2, 1}});
  std::unique_ptr<SharedImageSet> b = floatSet({{2, 2, 1}, {2, 1, 1}});
  ProblemFixture() {
    setValues(*x, xv);
    setValues(*b, bv);
  }
  /// Least squares plus two 1/2||x||^2 entries with factors 0.25 and 2.
  std::unique_ptr<OptimizationProblem> regularised() const {
    std::list<OptimizationProblem::RegTermOwning> entries;
    entries.push_back({0.25f, std::make_unique<L2Pow2>(std::unique_ptr<LinearResidual>{})});
    entries.push_back({2.f, std::make_unique<L2Pow2>(std::unique_ptr<LinearResidual>{})});
    return std::make_unique<OptimizationProblem>(*x, std::make_unique<L2Pow2>(A(), b.get()), std::move(entries));
  }
  double dataCost() const { return 0.5 * (MA * xv - bv).squaredNorm(); }
  Eigen::VectorXf dataGradient() const { return MA.transpose() * (MA * xv - bv); }
};

// With no further entries the cost is 1/2 ||Ax - b||^2, its gradient A^T(Ax - b) and its hessian
// A^T A.
TEST(OptimizationProblem, DataTermOnly) {
  ProblemFixture f;
  LeastSquaresProblem p(*f.x, f.A(), *f.b);
  EXPECT_NEAR(p.eval(), f.dataCost(), 1e-4);
  auto g = f.x->clone();
  ASSERT_EQ(p.gradient(*g, nullptr, nullptr), Success);
  EXPECT_TRUE(flatten(*g).isApprox(f.dataGradient(), 1e-5f));
  EXPECT_TRUE(p.hessian()->extractApplyMatrix().isApprox(f.MA.transpose() * f.MA, 1e-5f));
}

TEST(OptimizationProblem, WeightedEntries) {
  ProblemFixture f;
  auto p = f.regularised();
  // Both entries are the same function of x, so their factors add up: 0.25 + 2 = 2.25 times this
  // value. In the gradient that becomes 2.25 x, and in the hessian 2.25 on the diagonal.
  double const reg = 0.5 * f.xv.squaredNorm();
  EXPECT_NEAR(p->eval(), f.dataCost() + 2.25 * reg, 1e-4);
  auto g = f.x->clone();
  ASSERT_EQ(p->gradient(*g, nullptr, nullptr), Success);
  EXPECT_TRUE(flatten(*g).isApprox(f.dataGradient() + 2.25f * f.xv, 1e-5f));
  Eigen::MatrixXf H = f.MA.transpose() * f.MA + 2.25f * Eigen::MatrixXf::Identity(4, 4);
  EXPECT_TRUE(p->hessian()->extractApplyMatrix().isApprox(H, 1e-5f));

  // A disabled entry takes no part; all disabled is the data term alone.
  p->regTerms().front().enabled = false;
  EXPECT_NEAR(p->eval(), f.dataCost() + 2 * reg, 1e-4);
  p->regTerms().back().enabled = false;
  EXPECT_NEAR(p->eval(), f.dataCost(), 1e-4);
}

TEST(OptimizationProblem, OutputExpressionReadingTheGradientTarget) {
  // x <- x - 0.1 * grad F(x) with x itself as the output: x changes only in the single final write.
  ProblemFixture f;
  auto p = f.regularised();
  // The gradient has three contributions, from the data term and two entries. If x were written
  // after the first one, the others would be evaluated at a point that has already moved and the
  // result would differ from this. The vector xv is separate from x and keeps the old values.
  Eigen::VectorXf const expected = f.xv - 0.1f * (f.dataGradient() + 2.25f * f.xv);
  auto step = ImageMath::Array<SharedImageSet>(*f.x) - 0.1 * ImageMath::Variable(1);
  ASSERT_EQ(p->gradient(*f.x, *f.x, nullptr, &step), Success);
  EXPECT_TRUE(flatten(*f.x).isApprox(expected, 1e-5f));
}

// In floating point 0 * NaN is NaN, so the invalid value reaches the total only if the entry is
// evaluated in spite of its zero factor. Skipping such entries as an optimisation would hide it.
TEST(OptimizationProblem, ZeroFactorStillShowsNaN) {
  ProblemFixture f;
  auto bad = std::make_unique<NotL2>();
  bad->value = std::numeric_limits<float>::quiet_NaN();
  std::list<OptimizationProblem::RegTermOwning> entries;
  entries.push_back({0.f, std::move(bad)});
  OptimizationProblem p(*f.x, std::make_unique<L2Pow2>(f.A(), f.b.get()), std::move(entries));
  EXPECT_TRUE(std::isnan(p.eval()));
}

TEST(OptimizationProblem, BorrowingCopySharesFactorsNotFlags) {
  ProblemFixture f;
  auto p = f.regularised();
  OptimizationProblem view(p->currentSolution(), p->dataTermPtr(), p->regTerms());
  // Built before the factor changes, to show below that an existing hessian keeps the factors it
  // was made with: 0.25 + 2 = 2.25 and not 1 + 2 = 3.
  auto hessianBefore = p->hessian();
  Properties props;
  // A single block reaches only the first entry. It is applied through view, yet p sees the factor
  // go from 0.25 to 1.
  props.addSubProperties("RegTerm")->setParam("factor", 1.0f);
  view.configure(&props);
  EXPECT_FLOAT_EQ(p->regTerms().front().factor, 1.0f);
  // Unlike the factor, the enabled flag belongs to each problem, so a view can switch an entry off
  // without changing p.
  view.regTerms().back().enabled = false;
  EXPECT_TRUE(p->regTerms().back().enabled);
  Eigen::MatrixXf Hold = f.MA.transpose() * f.MA + 2.25f * Eigen::MatrixXf::Identity(4, 4);
  EXPECT_TRUE(hessianBefore->extractApplyMatrix().isApprox(Hold, 1e-5f));
}

TEST(OptimizationProblem, ConfigurationBlocks) {
  ProblemFixture f;
  auto p = f.regularised();
  p->regTerms().back().enabled = false;
  Properties out;
  // Each entry gets its own block in list order, including the disabled one; leaving that out
  // would shift the blocks that follow when the settings are read back by position.
  p->configuration(&out);
  auto blocks = out.subPropertiesAll("RegTerm");
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_NE(out.subProperties("DataTerm"), nullptr);
  // The start values differ from the expected 2 and false, so a parameter that was never read
  // can't pass for a correct one.
  float factor = 0;
  bool enabled = true;
  EXPECT_TRUE(blocks[1]->param("factor", factor));
  EXPECT_TRUE(blocks[1]->param("enabled", enabled));
  EXPECT_FLOAT_EQ(factor, 2.f);
  EXPECT_FALSE(enabled);

  // Three blocks: the third is ignored. One block: the second entry keeps its settings.
  Properties three;
  // Blocks are matched to entries by position: 5 goes to the first and 6 to the second, and 7 has
  // no entry to go to.
  for (float v : {5.f, 6.f, 7.f}) three.addSubProperties("RegTerm")->setParam("factor", v);
  p->configure(&three);
  EXPECT_FLOAT_EQ(p->regTerms().front().factor, 5.f);
  EXPECT_FLOAT_EQ(p->regTerms().back().factor, 6.f);
  Properties one;
  one.addSubProperties("RegTerm")->setParam("factor", 9.f);
  p->configure(&one);
  EXPECT_FLOAT_EQ(p->regTerms().front().factor, 9.f);
  EXPECT_FLOAT_EQ(p->regTerms().back().factor, 6.f);
  // Null is accepted in both directions; the calls only have to return.
  p->configure(nullptr);
  p->configuration(nullptr);
}

// The gradient counts as linear when the data term and every enabled entry are squared L2 norms.
// The dummy problem is refused although it is built from the same arguments as the least squares
// one.
TEST(ProblemTests, HasLinearGradient) {
  ProblemFixture f;
  LeastSquaresProblem ls(*f.x, f.A(), *f.b);
  DummyDevelopmentProblem dummy(*f.x, f.A(), *f.b);
  auto reg = f.regularised();
  std::list<OptimizationProblem::RegTermOwning> entries;
  entries.push_back({1.f, std::make_unique<NotL2>()});
  OptimizationProblem withOther(*f.x, std::make_unique<L2Pow2>(f.A(), f.b.get()), std::move(entries));
  OptimizationProblem notL2Data(*f.x, std::make_unique<NotL2>(), {});
  struct Case {
    char const* name;
    OptimizationProblem const* p;
    bool expected;
  } const cases[] = {{"least squares", &ls, true},
                     {"dummy development problem", &dummy, false},
                     {"squared L2 entries", reg.get(), true},
                     {"enabled non-L2 entry", &withOther, false},
                     {"non-L2 data term", &notL2Data, false}};
  for (auto const& c : cases) EXPECT_EQ(detail::hasLinearGradient(*c.p), c.expected) << c.name;
  // Switching off the only entry that isn't squared L2 turns the answer to true, so disabled
  // entries don't count.
  withOther.regTerms().front().enabled = false;
  EXPECT_TRUE(detail::hasLinearGradient(withOther));
}

}  // namespace
}  // namespace Tessarin::CT::test
