// The NLopt optimiser on functions with known minima: convergence of the derivative-free methods, fixed
// unselected parameters, maximisation, the evaluation limit, cancellation, refused set-ups, and the settings
// round trip of an optimising algorithm.
#include "Lib/OptimizerNL.h"
#include "Lib/OptimizingAlgorithm.h"

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/Progress.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin {
namespace {

/// sum_i w_i (x_i - m_i)^2 + 3: minimum 3 at m.
struct Quadratic : CostFunction {
  // Both vectors need at least n entries, since evaluate indexes them unchecked.
  Eigen::VectorXd m, w;
  // Counts direct calls by a test as well as those of the optimiser, so a comparison with
  // evaluations() has to come before any direct call.
  int calls = 0;
  double evaluate(int n, double const* x, double*) override {
    ++calls;
    double s = 3.0;
    for (int i = 0; i < n; ++i) s += w[i] * (x[i] - m[i]) * (x[i] - m[i]);
    return s;
  }
};

// From the zero start all four parameters have to move. The cost there is 3 + 0.09 + 5.76 + 2.0 +
// 0.98 = 11.83. The unequal weights make the bowl steeper along some axes than along others.
Quadratic quadratic() {
  Quadratic q;
  q.m = Eigen::Vector4d(0.3, -1.2, 2.0, 0.7);
  q.w = Eigen::Vector4d(1.0, 4.0, 0.5, 2.0);
  return q;
}

TEST(OptimizerNL, DerivativeFreeMethodsFindTheMinimum) {
  struct Case {
    int algorithm;
    double tol;
  };
  // Quadratic-model method, Nelder-Mead, Subplex.
  for (Case c : {Case{34, 1e-4}, Case{28, 1e-3}, Case{29, 1e-3}}) {
    SCOPED_TRACE(c.algorithm);
    Quadratic q = quadratic();
    // The optimiser is given the address of q, so q is declared first and outlives it.
    OptimizerNL opt(4, c.algorithm, &q);
    opt.maxEval.setValue(5000);
    opt.relTolX.setValue(1e-8);
    // The cost is flat at the minimum: an error of 1e-4 in the parameter of weight 4 changes it by
    // just 4e-8. The cost tolerance is therefore far tighter than the one on x, or the search
    // could end before x is accurate.
    opt.relTolF.setValue(1e-14);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
    double best = opt.execute(x);
    EXPECT_NEAR(best, 3.0, 1e-6);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[i], q.m[i], c.tol) << i;
    // Has to stay ahead of the next check, whose direct evaluate call raises q.calls by one.
    EXPECT_EQ(opt.evaluations(), q.calls);
    // The first cost belongs to the start point, here zero. eval() turns the Zero expression into
    // a real vector so that data() has storage to point at.
    EXPECT_EQ(opt.firstCost(), q.evaluate(4, Eigen::VectorXd::Zero(4).eval().data(), nullptr));
    EXPECT_EQ(opt.runStatus(), Optimizer::Converged);
  }
}

TEST(OptimizerNL, UnselectedParametersKeepTheirStartValues) {
  Quadratic q = quadratic();
  OptimizerNL opt(4, 34, &q, {"c_0", "c_1", "c_2", "c_3"});
  // True marks a parameter the optimiser may vary, so the search runs over c_1 and c_2.
  ASSERT_TRUE(opt.setSelection({false, true, true, false}));
  Eigen::VectorXd x(4);
  // The outer start values lie far from their minima 0.3 and 0.7, so any movement would show. The
  // cost has no cross terms, so the inner minima stay at -1.2 and 2.0 whatever the fixed values
  // are.
  x << 5.0, 0.0, 0.0, -4.0;
  q.calls = 0;
  opt.execute(x);
  EXPECT_EQ(x[0], 5.0);
  EXPECT_EQ(x[3], -4.0);
  EXPECT_NEAR(x[1], -1.2, 1e-3);
  EXPECT_NEAR(x[2], 2.0, 1e-3);
  // Names are indexed by the full parameter vector, not by position within the selection.
  EXPECT_EQ(opt.paramNames()[2], "c_2");
}

TEST(OptimizerNL, MaximisesWhenAsked) {
  FunctionCost f([](int, double const* x, double*) { return -(x[0] - 1.5) * (x[0] - 1.5) + 2.0; });
  OptimizerNL opt(1, 34, &f);
  // The parabola opens downwards and has no minimum, so a search in the wrong direction would run
  // away. The value returned keeps the sign of the function: 2.0, not -2.0.
  opt.minimize.setValue(false);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
  EXPECT_NEAR(opt.execute(x), 2.0, 1e-8);
  EXPECT_NEAR(x[0], 1.5, 1e-3);
}

TEST(OptimizerNL, StopsAtTheEvaluationLimitWithTheBestPointSoFar) {
  Quadratic q = quadratic();
  OptimizerNL opt(4, 34, &q);
  opt.maxEval.setValue(12);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
  double best = opt.execute(x);
  EXPECT_EQ(opt.evaluations(), 12);
  EXPECT_EQ(opt.runStatus(), Optimizer::EvaluationLimit);
  EXPECT_LT(best, opt.firstCost());
  // The vector must hold the point that gave the best cost, which need not be the last one tried.
  EXPECT_DOUBLE_EQ(q.evaluate(4, x.data(), nullptr), best);
}

TEST(OptimizerNL, CancelledThroughTheProgress) {
  Progress progress;
  int calls = 0;
  FunctionCost f([&](int, double const* x, double*) {
    // The cancel comes from inside the fifth evaluation. The count must still be 5 at the end, so
    // the request has to be seen before a sixth begins.
    if (++calls == 5) progress.cancel();
    return x[0] * x[0] + 1.0;
  });
  OptimizerNL opt(1, 34, &f);
  opt.setProgress(&progress);
  Eigen::VectorXd x = Eigen::VectorXd::Constant(1, 3.0);
  opt.execute(x);
  EXPECT_EQ(opt.runStatus(), Optimizer::Cancelled);
  EXPECT_EQ(calls, 5);
}

TEST(OptimizerNL, RefusedSetUps) {
  Quadratic q = quadratic();
  OptimizerNL opt(4, 34, &q);
  // Two flags for four parameters are refused, and the earlier selection of all four stays in
  // force.
  EXPECT_FALSE(opt.setSelection({true, true}));
  EXPECT_EQ(opt.selectedCount(), 4);
  Eigen::VectorXd wrong = Eigen::VectorXd::Zero(3);
  EXPECT_TRUE(std::isnan(opt.execute(wrong)));
  EXPECT_EQ(opt.runStatus(), Optimizer::Failed);
  OptimizerNL gradient(4, 11, &q);  // a gradient-based method
  Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
  gradient.execute(x);
  EXPECT_EQ(gradient.runStatus(), Optimizer::Failed);
  OptimizerNL noCost(2, 34, nullptr);
  Eigen::VectorXd y = Eigen::VectorXd::Zero(2);
  EXPECT_TRUE(std::isnan(noCost.execute(y)));
}

class Fit : public OptimizingAlgorithm {
public:
  // The algorithm is its own cost function: execute calls back into evaluate below, whose minimum
  // 0 lies at (2, -1).
  void compute() override {
    auto opt = optimizer();
    Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
    opt->execute(x);
    result = x;
    setStatus(Success);
  }
  double evaluate(int, double const* x, double*) override { return (x[0] - 2) * (x[0] - 2) + (x[1] + 1) * (x[1] + 1); }
  Eigen::VectorXd result;
  // Mutable because the const factory method counts its calls here.
  mutable int made = 0;

protected:
  std::shared_ptr<Optimizer> createDefaultOptimizer() const override {
    ++made;
    // The factory is const but the optimiser takes a non-const cost, hence the cast; the Fit
    // objects here are not const. The optimiser points back at its Fit and must not run after the
    // Fit is gone.
    return std::make_shared<OptimizerNL>(2, 34, const_cast<Fit*>(this));
  }
};

TEST(OptimizingAlgorithm, DefaultOptimizerAndSettingsRoundTrip) {
  Properties p;
  p.addSubProperties("Optimizer")->setParam("maxEval", 7);
  Fit fit;
  fit.configure(&p);  // before the optimiser exists
  EXPECT_FALSE(fit.hasOptimizer());
  fit.compute();
  EXPECT_EQ(fit.made, 1);
  EXPECT_EQ(fit.optimizer()->maxEval.value(), 7);
  // The search would normally take more steps, so stopping at exactly 7 shows that the stored
  // limit reached the optimiser created later.
  EXPECT_EQ(fit.optimizer()->evaluations(), 7);

  fit.optimizer()->maxEval.setValue(400);
  // This sum is 0.30000000000000004 as a double, not 0.3, so a writer that rounds to fewer than 17
  // significant digits fails the exact comparison below.
  fit.optimizer()->relTolX.setValue(0.1 + 0.2);
  Properties written;
  fit.configuration(&written);
  Properties read;
  ASSERT_TRUE(PropertiesIO::fromXml(PropertiesIO::toXml(written), read));
  Fit other;
  other.configure(&read);
  EXPECT_EQ(other.optimizer()->maxEval.value(), 400);
  EXPECT_EQ(other.optimizer()->relTolX.value(), 0.1 + 0.2);
  other.compute();
  EXPECT_NEAR(other.result[0], 2.0, 1e-3);
  EXPECT_NEAR(other.result[1], -1.0, 1e-3);
  // Both the direct optimizer() calls and compute() share one instance; a second one would have
  // lost the configured settings.
  EXPECT_EQ(other.made, 1);
}

}  // namespace
}  // namespace Tessarin
