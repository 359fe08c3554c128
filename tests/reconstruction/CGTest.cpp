// CG on small dense least-squares problems, checked against the normal-equation solution (Eigen), its
// first step against the closed form, and its refusals, failures, cancellation and exact convergence; the
// GPU volumes' compute passes against CG in double on the CPU.
#include "reconstruction/IsotropicTV.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/StatisticallyWeightedLeastSquaresProblem.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/solvers/CG.h"

#include "ReconFixtures.h"
#include "support/ShaderRepositoryTest.h"

#include "Core/Log.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Tessarin::CT {
namespace {

using test::floatSet;

/// A dense 2-D problem: an 4x3 image (12 unknowns) seen through 20 random rays.
struct Dense2D {
  std::unique_ptr<SharedImageSet> x = floatSet({{4, 3, 1}}, std::vector<float>(12, 5.f));
  std::unique_ptr<SharedImageSet> b = floatSet({{5, 4, 1}});
  Eigen::MatrixXf M = Eigen::MatrixXf::Random(20, 12);
  Eigen::VectorXf truth = Eigen::VectorXf::LinSpaced(12, -1.f, 2.f);
  Dense2D() {
    Eigen::VectorXf noise = 0.05f * Eigen::VectorXf::Random(20);
    test::setValues(*b, M * truth + noise);
  }
  Eigen::VectorXd leastSquares() const {
    Eigen::MatrixXd const A = M.cast<double>();
    return (A.transpose() * A).ldlt().solve(A.transpose() * test::flatten(*b).cast<double>());
  }
  std::unique_ptr<LinearOperator> A() const { return std::make_unique<MatrixLinearOperator>(*x, *b, M); }
};

TEST(CG, ReachesTheLeastSquaresSolution) {
  Dense2D d;
  LeastSquaresProblem problem(*d.x, d.A(), *d.b);
  CG cg(problem);
  cg.maxIterations = 40;  // float rounding: a few more than the 12 unknowns
  ASSERT_EQ(cg.solve(nullptr), Success);
  Eigen::VectorXd const want = d.leastSquares();
  Eigen::VectorXd const got = test::flatten(*d.x).cast<double>();
  EXPECT_LE((got - want).norm(), 1e-3 * want.norm()) << got.transpose() << "\n" << want.transpose();
}

// From x = 0: r = p = A^T b and alpha = ||A^T b||^2 / ||A A^T b||^2.
TEST(CG, FirstStepIsTheSteepestDescentStep) {
  Dense2D d;
  LeastSquaresProblem problem(*d.x, d.A(), *d.b);
  CG cg(problem);
  cg.maxIterations = 1;
  ASSERT_EQ(cg.solve(nullptr), Success);
  Eigen::MatrixXd const Md = d.M.cast<double>();
  Eigen::VectorXd const Atb = Md.transpose() * test::flatten(*d.b).cast<double>();
  double const alpha = Atb.squaredNorm() / (Md * Atb).squaredNorm();
  Eigen::VectorXd const got = test::flatten(*d.x).cast<double>();
  EXPECT_LE((got - alpha * Atb).norm(), 1e-5 * (alpha * Atb).norm());
}

// More iterations than unknowns: the residual vanishes exactly and the guarded step leaves x finite.
TEST(CG, ExactConvergenceStaysFinite) {
  auto x = floatSet({{2, 1, 1}});
  auto b = floatSet({{2, 1, 1}}, {3.f, -2.f});
  Eigen::MatrixXf I = Eigen::MatrixXf::Identity(2, 2);
  LeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, I), *b);
  CG cg(problem);
  cg.maxIterations = 6;
  ASSERT_EQ(cg.solve(nullptr), Success);
  EXPECT_EQ(test::flatten(*x), (Eigen::VectorXf(2) << 3.f, -2.f).finished());
  // A^T b = 0: rho is 0 from the start.
  auto zero = floatSet({{2, 1, 1}});
  LeastSquaresProblem none(*x, std::make_unique<MatrixLinearOperator>(*x, *zero, I), *zero);
  CG idle(none);
  ASSERT_EQ(idle.solve(nullptr), Success);
  EXPECT_EQ(test::flatten(*x), Eigen::VectorXf::Zero(2));
}

TEST(CG, ZeroIterationsKeepTheStartValue) {
  Dense2D d;
  LeastSquaresProblem problem(*d.x, d.A(), *d.b);
  CG cg(problem);
  cg.maxIterations = 0;
  ASSERT_EQ(cg.solve(nullptr), Success);
  EXPECT_EQ(test::flatten(*d.x), Eigen::VectorXf::Zero(12));  // the Initializer's 0
}

// A start the initialisation leaves in place enters the first residual, r = A^T (b - A x), whichever voxel is not 0
// (the volume spans more than one block of the scan for zeros). With A = I one step reaches b exactly; had the
// start been taken for 0 it would end at x + b. From 0 the set-up skips the forward projection.
TEST(CG, AKeptStartEntersTheFirstResidual) {
  Eigen::Vector3i const size(70, 50, 20);  // 70000 voxels
  int const n = size.prod();
  struct Case {
    char const* name;
    std::vector<std::pair<int, float>> start;  // voxel, value; the rest 0
    int calls;                                 // operator applications of the set-up and one step
  };
  std::vector<Case> const cases = {{"zero", {}, 3},
                                   {"first voxel", {{0, 2.f}}, 4},
                                   {"last voxel only", {{n - 1, -0.5f}}, 4},
                                   {"negative zero", {{n / 2, -0.f}}, 3}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> start(static_cast<std::size_t>(n), 0.f), data(static_cast<std::size_t>(n));
    for (auto [i, v] : c.start) start[std::size_t(i)] = v;
    for (int i = 0; i < n; ++i) data[std::size_t(i)] = float(i % 7) - 3.f;
    auto x = floatSet({size}, start);
    auto b = floatSet({size}, data);
    int calls = 0;
    LeastSquaresProblem problem(*x, std::make_unique<test::RecordingOperator>(*x, Success, &calls), *b);
    CG cg(problem);
    cg.handler<Initializer>()->p_initialization = Initializer::None;
    cg.maxIterations = 1;
    ASSERT_EQ(cg.solve(nullptr), Success);
    EXPECT_EQ(calls, c.calls);
    Eigen::VectorXf const got = test::flatten(*x), want = test::flatten(*b);
    EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-5f);
  }
}

TEST(CG, RefusesUnsuitableProblems) {
  Dense2D d;
  Eigen::MatrixXf const identity = Eigen::MatrixXf::Identity(12, 12);
  std::list<OptimizationProblem::RegTermOwning> reg;
  reg.push_back({1.f, std::make_unique<L2Pow2>(std::make_unique<MatrixLinearOperator>(*d.x, *d.x, identity), nullptr)});
  OptimizationProblem regularised(*d.x, std::make_unique<L2Pow2>(d.A(), d.b.get()), std::move(reg));
  StatisticallyWeightedLeastSquaresProblem weighted(*d.x, d.A(), *d.b);
  DummyDevelopmentProblem dummy(*d.x, d.A(), *d.b);
  for (OptimizationProblem* p : std::vector<OptimizationProblem*>{&regularised, &weighted, &dummy}) {
    EXPECT_FALSE(CG::isCompatible(*p));
    CG cg(*p);
    Log::ScopedCapture capture;
    EXPECT_EQ(cg.solve(nullptr), WrongInput);
    EXPECT_TRUE(capture->containsText("Problem not suitable for CG."));
  }
  // A disabled TV entry does not count.
  LeastSquaresIsotropicTV tv(*d.x, d.A(), *d.b);
  tv.regTerms().front().enabled = false;
  EXPECT_TRUE(CG::isCompatible(tv));
}

TEST(CG, OperatorFailuresAndCancellationAreReported) {
  auto x = floatSet({{3, 1, 1}}, {1, 2, 3});
  int calls = 0;
  LeastSquaresProblem failing(*x, std::make_unique<test::RecordingOperator>(*x, ProcessingError, &calls), *x);
  CG cg(failing);
  Log::ScopedCapture capture;
  EXPECT_EQ(cg.solve(nullptr), ProcessingError);
  EXPECT_EQ(calls, 1);  // stopped at the first failure
  for (float v : test::flatten(*x)) EXPECT_TRUE(std::isfinite(v));

  Dense2D d;
  LeastSquaresProblem problem(*d.x, d.A(), *d.b);
  CG cancelled(problem);
  Progress progress;
  progress.cancel();
  EXPECT_EQ(cancelled.solve(&progress), Cancelled);
  EXPECT_EQ(test::flatten(*d.x), Eigen::VectorXf::Zero(12));
}

/// A = diag(w) on the CPU, its results handed back on the GPU as a projector leaves them; records every input
/// of the forward direction (the search directions).
class DiagonalOnGpu : public LinearOperator {
public:
  DiagonalOnGpu(SharedImageSet const& set, Eigen::VectorXd w, std::vector<Eigen::VectorXd>* inputs)
      : LinearOperator(&set, &set), m_w(std::move(w)), m_inputs(inputs) {}
  Status apply(ImageMath::ExprBase const&, SharedImageSet const&, SharedImageSet&, ImageMath::ExprBase const*) const override {
    return ProcessingError;
  }
  Status applyAdjoint(ImageMath::ExprBase const&, SharedImageSet const&, SharedImageSet&,
                      ImageMath::ExprBase const*) const override {
    return ProcessingError;
  }
  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const override {
    m_inputs->push_back(test::flatten(in).cast<double>());
    return applyAdjoint(in, out, outExpr);
  }
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const override {
    if (outExpr) return ProcessingError;
    Eigen::VectorXd const v = test::flatten(in).cast<double>();
    test::setValues(out, v.cwiseProduct(m_w).cast<float>());
    out.uploadGl();
    return Success;
  }
  std::unique_ptr<LinearOperator> clone() const override { return std::make_unique<DiagonalOnGpu>(*this); }

private:
  Eigen::VectorXd m_w;
  std::vector<Eigen::VectorXd>* m_inputs;
};

class SolutionLog : public EventHandler {
public:
  std::vector<Eigen::VectorXd> solutions;

protected:
  void postIterationImpl(SharedImageSet& v, Event, Progress*) override {
    solutions.push_back(test::flatten(v).cast<double>());
  }
};

class CGGl : public Tessarin::Test::ShaderRepositoryTest {};

// Odd sizes leave partial work groups and slabs; the second case holds two volumes of different sizes.
TEST_F(CGGl, ComputePassesFollowCGInDouble) {
  std::vector<std::vector<Eigen::Vector3i>> const cases = {{{23, 19, 17}}, {{23, 19, 17}, {9, 5, 11}}};
  int const iterations = 4;
  for (auto const& sizes : cases) {
    auto x = floatSet(sizes);
    auto b = floatSet(sizes);
    Eigen::Index const n = test::flatten(*x).size();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(0.5, 2.0), signedUniform(-1.0, 1.0);
    Eigen::VectorXd w(n), bd(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      w[i] = uniform(rng);
      bd[i] = signedUniform(rng);
    }
    test::setValues(*b, bd.cast<float>());
    bd = test::flatten(*b).cast<double>();
    std::vector<Eigen::VectorXd> directions;
    LeastSquaresProblem problem(*x, std::make_unique<DiagonalOnGpu>(*x, w, &directions), *b);
    CG cg(problem);
    cg.maxIterations = iterations;
    auto* log = new SolutionLog;
    cg.handlers().emplace_back(log);
    ASSERT_EQ(cg.solve(nullptr), Success);
    ASSERT_EQ(log->solutions.size(), std::size_t(iterations));
    ASSERT_EQ(directions.size(), std::size_t(iterations));

    // CG on A^T A x = A^T b with A = diag(w), from x = 0.
    Eigen::VectorXd const w2 = w.cwiseProduct(w);
    Eigen::VectorXd xd = Eigen::VectorXd::Zero(n), r = w.cwiseProduct(bd), p = r;
    double rho = r.squaredNorm();
    for (int k = 0; k < iterations; ++k) {
      SCOPED_TRACE(testing::Message() << sizes.size() << " volume(s), iteration " << k + 1);
      EXPECT_LE((directions[k] - p).norm(), 1e-5 * p.norm());
      Eigen::VectorXd const q = w2.cwiseProduct(p);
      double const alpha = rho / p.dot(q);
      xd += alpha * p;
      r -= alpha * q;
      double const rhoNew = r.squaredNorm();
      p = r + (rhoNew / rho) * p;
      rho = rhoNew;
      EXPECT_LE((log->solutions[k] - xd).norm(), 1e-5 * xd.norm());
    }
  }
}

}  // namespace
}  // namespace Tessarin::CT
