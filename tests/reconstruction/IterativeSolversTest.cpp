// SART, SQS and MLEM on a dense 2-D parallel-beam operator; the weighted least-squares problem; the
// solvers' compatibility rules, failure statuses and configuration.
#include "ReconFixtures.h"

#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/StatisticallyWeightedLeastSquaresProblem.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"
#include "reconstruction/solvers/SQS.h"

#include "geometry/ConeBeamMetadata.h"
#include "base/Factory.h"
#include "plugin/Registration.h"

#include "Core/Log.h"
#include "Core/Properties.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Tessarin::CT::test {
namespace {

constexpr int kN = 32, kAngles = 36, kBins = 48;

/// Pixel-driven parallel-beam projection of a kN x kN image: each pixel centre is projected onto the detector
/// of every angle and its weight split linearly between the two nearest bins.
Eigen::MatrixXf parallelBeam() {
  Eigen::MatrixXf A = Eigen::MatrixXf::Zero(kAngles * kBins, kN * kN);
  for (int a = 0; a < kAngles; ++a) {
    double const th = M_PI * a / kAngles, c = std::cos(th), s = std::sin(th);
    for (int y = 0; y < kN; ++y)
      for (int x = 0; x < kN; ++x) {
        double const t = (x - (kN - 1) / 2.0) * c + (y - (kN - 1) / 2.0) * s + (kBins - 1) / 2.0;
        int const i = static_cast<int>(std::floor(t));
        double const f = t - i;
        if (i >= 0 && i < kBins) A(a * kBins + i, y * kN + x) += static_cast<float>(1 - f);
        if (i + 1 >= 0 && i + 1 < kBins) A(a * kBins + i + 1, y * kN + x) += static_cast<float>(f);
      }
  }
  return A;
}

Eigen::VectorXf blob(double cx, double cy, double sigma, double amplitude) {
  Eigen::VectorXf v(kN * kN);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x)
      v[y * kN + x] = static_cast<float>(amplitude * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma)));
  return v;
}

/// A smooth head-like phantom: a wide body with two inserts, all positive.
Eigen::VectorXf phantom() { return blob(15.5, 15.5, 7, 1.0) + blob(10, 18, 3, 0.6) + blob(21, 12, 2.5, -0.4); }

/// Projections as one 48x1 frame per angle, marked as cone-beam data so that the driver forms subsets.
std::unique_ptr<SharedImageSet> projectionSet(Eigen::VectorXf const& values) {
  std::vector<Eigen::Vector3i> sizes(kAngles, Eigen::Vector3i(kBins, 1, 1));
  auto b = floatSet(sizes, std::vector<float>(values.data(), values.data() + values.size()));
  b->components().add(std::make_unique<ConeBeamMetadata>());
  b->setModality(Data::XRAY);
  return b;
}

/// Copies x whenever an event of the given type fires (first subset step, or every iteration).
class Snapshots : public EventHandler {
public:
  explicit Snapshots(EventType type) : m_type(type) {}
  std::vector<Eigen::VectorXf> values;
  std::vector<Selection> subsets;

protected:
  void postSubIterationImpl(SharedImageSet& v, Event, Progress*, Selection const& s) override {
    if (m_type == PostSubIteration) keep(v, s);
  }
  void postIterationImpl(SharedImageSet& v, Event, Progress*) override {
    if (m_type == PostIteration) keep(v, Selection());
  }

private:
  void keep(SharedImageSet& v, Selection const& s) {
    values.push_back(flatten(v));
    subsets.push_back(s);
  }
  EventType m_type;
};

struct Dense2D {
  Eigen::MatrixXf M = parallelBeam();
  Eigen::VectorXf truth = phantom();
  std::unique_ptr<SharedImageSet> x = floatSet({{kN, kN, 1}});
  std::unique_ptr<SharedImageSet> b = projectionSet(M * truth);

  std::unique_ptr<LinearOperator> A() const { return std::make_unique<MatrixLinearOperator>(*x, *b, M); }
  double residual() const {
    Eigen::VectorXf const p = flatten(*b);
    return (M * flatten(*x) - p).norm() / p.norm();
  }
  /// The rows of the frames of a subset (all rows for an empty selection).
  Eigen::VectorXf rowMask(Selection const& s) const {
    Eigen::VectorXf m = Eigen::VectorXf::Zero(M.rows());
    for (int f = 0; f < kAngles; ++f)
      if (s.isSelected(f, Selection::EmptyIsAll)) m.segment(f * kBins, kBins).setOnes();
    return m;
  }
};

Eigen::VectorXd guardedQuotient(Eigen::VectorXd const& a, Eigen::VectorXd const& d) {
  Eigen::VectorXd q(a.size());
  for (Eigen::Index i = 0; i < a.size(); ++i) q[i] = d[i] != 0 ? a[i] / d[i] : 0.0;
  return q;
}

template <typename S>
struct SolverKind {
  using Type = S;
};

/// These tests choose the start volume themselves: the solver's Initializer must leave it.
void keepStartVolume(Solver& s) { s.handler<Initializer>()->p_initialization = Initializer::None; }

template <typename Kind>
class OrderedSubsets : public ::testing::Test {};
using AdditiveSolvers = ::testing::Types<SART, SQS>;
TYPED_TEST_SUITE(OrderedSubsets, AdditiveSolvers);

// Both additive solvers, at subset sizes 1, 10 and all: the residual falls below 1 % within 20 iterations, and
// the first subset step is the closed-form update computed here in double precision.
TYPED_TEST(OrderedSubsets, ConvergeAndFirstStepIsTheClosedForm) {
  for (int size : {1, 10, kAngles}) {
    SCOPED_TRACE("subset size " + std::to_string(size));
    Dense2D d;
    Eigen::VectorXf const x0 = 0.5f * d.truth + blob(8, 8, 2, 0.3);
    setValues(*d.x, x0);
    LeastSquaresProblem problem(*d.x, d.A(), *d.b);
    ASSERT_TRUE(TypeParam::isCompatible(problem));
    TypeParam solver(problem);
    keepStartVolume(solver);
    solver.subsetSize = size;
    solver.maxIterations = 20;
    auto* snap = new Snapshots(EventHandler::PostSubIteration);
    solver.handlers().emplace_back(snap);
    ASSERT_EQ(solver.solve(nullptr), Success);
    EXPECT_LT(d.residual(), 0.01);

    ASSERT_FALSE(snap->values.empty());
    Selection const& S = snap->subsets.front();
    int const subsetFrames = S.isNone() ? kAngles : S.size();
    EXPECT_LE(subsetFrames, size);
    Eigen::MatrixXd const M = d.M.cast<double>();
    Eigen::VectorXd const mask = d.rowMask(S).cast<double>();
    Eigen::VectorXd const r = mask.cwiseProduct(M * x0.cast<double>() - flatten(*d.b).cast<double>());
    double const lambda = double(kAngles) / subsetFrames;
    Eigen::VectorXd step;
    if constexpr (std::is_same_v<TypeParam, SART>) {
      Eigen::VectorXd const rows = M * Eigen::VectorXd::Ones(M.cols());
      Eigen::VectorXd const cols = M.transpose() * Eigen::VectorXd::Ones(M.rows());
      step = guardedQuotient(M.transpose() * guardedQuotient(r, rows), cols);
    } else {
      Eigen::VectorXd const D = M.transpose() * (M * Eigen::VectorXd::Ones(M.cols()));
      step = guardedQuotient(M.transpose() * r, D);
    }
    Eigen::VectorXd const expected = x0.cast<double>() - lambda * step;
    double const err = (snap->values.front().cast<double>() - expected).cwiseAbs().maxCoeff();
    EXPECT_LT(err, 1e-6 * expected.cwiseAbs().maxCoeff()) << "max deviation " << err;
  }
}

// The closed form of the SQS step keeps each regulariser at its own weight: only the data term is
// estimated from the subset and scaled by N / |S|.
TEST(SQSSolver, RegularisationKeepsItsWeightInSubsets) {
  Dense2D d;
  Eigen::VectorXf const x0 = d.truth;
  setValues(*d.x, x0);
  float const beta = 5.0f;
  std::list<OptimizationProblem::RegTermOwning> reg;
  reg.push_back({beta, std::make_unique<L2Pow2>(nullptr, nullptr)});
  OptimizationProblem problem(*d.x, std::make_unique<L2Pow2>(d.A(), d.b.get()), std::move(reg));
  ASSERT_TRUE(SQS::isCompatible(problem));
  ASSERT_FALSE(SART::isCompatible(problem));
  SQS solver(problem);
  keepStartVolume(solver);
  solver.subsetSize = 6;
  solver.maxIterations = 1;
  auto* snap = new Snapshots(EventHandler::PostSubIteration);
  solver.handlers().emplace_back(snap);
  ASSERT_EQ(solver.solve(nullptr), Success);
  Selection const& S = snap->subsets.front();
  Eigen::MatrixXd const M = d.M.cast<double>();
  Eigen::VectorXd const r = d.rowMask(S).cast<double>().cwiseProduct(M * x0.cast<double>() - flatten(*d.b).cast<double>());
  Eigen::VectorXd const D = M.transpose() * (M * Eigen::VectorXd::Ones(M.cols())) +
                            beta * Eigen::VectorXd::Ones(M.cols());
  Eigen::VectorXd const g = double(kAngles) / S.size() * (M.transpose() * r) + beta * x0.cast<double>();
  Eigen::VectorXd const expected = x0.cast<double>() - guardedQuotient(g, D);
  double const err = (snap->values.front().cast<double>() - expected).cwiseAbs().maxCoeff();
  EXPECT_LT(err, 1e-5 * expected.cwiseAbs().maxCoeff()) << "max deviation " << err;
}

// MLEM from ones: x stays non-negative and the Poisson deficit (Kullback-Leibler distance of A x to b) falls
// every iteration; the first iteration over one subset of all frames is A^T(b / A1) / A^T 1.
TEST(MLEMSolver, StaysPositiveAndLowersThePoissonDeficit) {
  Dense2D d;
  setValues(*d.x, Eigen::VectorXf::Ones(kN * kN));
  LeastSquaresProblem problem(*d.x, d.A(), *d.b);
  ASSERT_TRUE(MLEM::isCompatible(problem));
  MLEM solver(problem);
  EXPECT_EQ(solver.defaultInitValue(), 1.0f);
  solver.subsetSize = kAngles;
  solver.maxIterations = 15;
  auto* snap = new Snapshots(EventHandler::PostIteration);
  solver.handlers().emplace_back(snap);
  ASSERT_EQ(solver.solve(nullptr), Success);
  ASSERT_EQ(snap->values.size(), 15u);

  Eigen::MatrixXd const M = d.M.cast<double>();
  Eigen::VectorXd const b = flatten(*d.b).cast<double>();
  auto deficit = [&](Eigen::VectorXf const& x) {
    Eigen::VectorXd const p = M * x.cast<double>();
    double s = 0;
    for (Eigen::Index i = 0; i < p.size(); ++i) s += p[i] - b[i] + (b[i] > 0 ? b[i] * std::log(b[i] / p[i]) : 0.0);
    return s;
  };
  double previous = deficit(Eigen::VectorXf::Ones(kN * kN));
  for (auto const& x : snap->values) {
    EXPECT_GE(x.minCoeff(), 0.0f);
    double const now = deficit(x);
    EXPECT_LT(now, previous);
    previous = now;
  }
  Eigen::VectorXd const ones = Eigen::VectorXd::Ones(M.cols());
  Eigen::VectorXd const first =
      guardedQuotient(M.transpose() * guardedQuotient(b, M * ones), M.transpose() * Eigen::VectorXd::Ones(M.rows()));
  double const err = (snap->values.front().cast<double>() - first).cwiseAbs().maxCoeff();
  EXPECT_LT(err, 1e-5 * first.cwiseAbs().maxCoeff());
}

// MLEM's factor follows the size of each subset: at subset size 10 the 36 frames fall into four subsets of 9,
// and every frame adds exactly 1 to each column sum here, so with c = 36 / 9 the true image is a fixed point
// of every subset step (c = 36 / 10 would shrink it by a tenth).
TEST(MLEMSolver, ScalesEachSubsetByItsOwnSize) {
  Dense2D d;
  setValues(*d.x, d.truth.cwiseMax(0.0f));
  d.b = projectionSet(d.M * d.truth.cwiseMax(0.0f));
  LeastSquaresProblem problem(*d.x, d.A(), *d.b);
  MLEM solver(problem);
  keepStartVolume(solver);
  solver.subsetSize = 10;
  solver.maxIterations = 1;
  ASSERT_EQ(solver.solve(nullptr), Success);
  Eigen::VectorXf const t = d.truth.cwiseMax(0.0f);
  EXPECT_LT((flatten(*d.x) - t).cwiseAbs().maxCoeff(), 1e-4f * t.maxCoeff());
}

// The weighted problem: SQS reaches (A^T W A)^-1 A^T W p, W = exp(-p). The data carries a component that
// A cannot explain, placed so that the weighted solution differs from the unweighted one.
TEST(WeightedLeastSquares, SQSReachesTheWeightedSolution) {
  Dense2D d;
  Eigen::MatrixXd const M = d.M.cast<double>();
  Eigen::VectorXd const y = (0.05 * d.truth).cast<double>();
  Eigen::VectorXd z(M.rows());
  for (Eigen::Index i = 0; i < z.size(); ++i) z[i] = 0.02 * std::sin(0.77 * double(i) + 0.3 * double(i % 7));
  Eigen::VectorXd const n = z - M * M.colPivHouseholderQr().solve(z);  // M^T n = 0
  Eigen::VectorXd p = M * y;
  for (int k = 0; k < 50; ++k) p = M * y + (p.array().exp() * n.array()).matrix();  // p = M y + exp(p) n
  d.b = projectionSet(p.cast<float>());
  Eigen::VectorXd const ps = flatten(*d.b).cast<double>();
  Eigen::VectorXd const w = (-ps.array()).exp();
  Eigen::VectorXd const reference = (M.transpose() * w.asDiagonal() * M).ldlt().solve(M.transpose() * (w.cwiseProduct(ps)));
  Eigen::VectorXd const unweighted = (M.transpose() * M).ldlt().solve(M.transpose() * ps);
  ASSERT_GT((unweighted - reference).norm(), 0.5 * reference.norm());

  StatisticallyWeightedLeastSquaresProblem problem(*d.x, d.A(), *d.b);
  EXPECT_TRUE(SQS::isCompatible(problem));
  EXPECT_FALSE(SART::isCompatible(problem));
  EXPECT_FALSE(MLEM::isCompatible(problem));
  SQS solver(problem);
  solver.subsetSize = kAngles;
  solver.maxIterations = 150;
  ASSERT_EQ(solver.solve(nullptr), Success);
  EXPECT_LT((flatten(*d.x).cast<double>() - reference).norm(), 1e-3 * reference.norm());

  // Value and gradient against the formulas.
  Eigen::VectorXd const x = flatten(*d.x).cast<double>();
  Eigen::VectorXd const r = M * x - ps;
  EXPECT_NEAR(problem.eval(), 0.5 * w.dot(r.cwiseProduct(r)), 1e-4 * std::max(1.0, 0.5 * w.dot(r.cwiseProduct(r))));
  auto g = floatSet({{kN, kN, 1}});
  ASSERT_EQ(problem.gradient(*g, nullptr, static_cast<ImageMath::ExprBase const*>(nullptr)), Success);
  Eigen::VectorXd const expectedGradient = M.transpose() * w.cwiseProduct(r);
  // Near the minimum the gradient is small: compare against the size of its terms.
  Eigen::VectorXd const scale = M.cwiseAbs().transpose() * w.cwiseProduct(r).cwiseAbs();
  EXPECT_LT((flatten(*g).cast<double>() - expectedGradient).cwiseAbs().maxCoeff(), 1e-4 * scale.maxCoeff());
}

TEST(WeightedLeastSquares, ZeroProjectionsWeighEveryReadingOnceAndNonFloatDataIsRefused) {
  auto x = floatSet({{2, 1, 1}}, {1, 2});
  auto p = floatSet({{3, 1, 1}});
  Eigen::MatrixXf M = (Eigen::MatrixXf(3, 2) << 1, 0, 0, 1, 1, 1).finished();
  StatisticallyWeightedLeastSquaresProblem problem(*x, std::make_unique<MatrixLinearOperator>(*x, *p, M), *p);
  EXPECT_FLOAT_EQ(problem.eval(), 0.5f * (1 + 4 + 9));

  auto q = std::make_unique<SharedImageSet>();
  q->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<unsigned short>::create({3, 1, 1}, 1))));
  StatisticallyWeightedLeastSquaresProblem integer(*x, std::make_unique<MatrixLinearOperator>(*x, *q, M), *q);
  Log::ScopedCapture capture;
  auto g = floatSet({{2, 1, 1}});
  EXPECT_EQ(integer.gradient(*g, nullptr, static_cast<ImageMath::ExprBase const*>(nullptr)), WrongInput);
  EXPECT_TRUE(std::isnan(integer.eval()));
  EXPECT_TRUE(capture->containsText("frame 0 holds uint16 pixels"));
  // SART and MLEM refuse such projections the same way, before anything is computed.
  LeastSquaresProblem ls(*x, std::make_unique<MatrixLinearOperator>(*x, *q, M), *q);
  SART sart(ls);
  MLEM mlem(ls);
  keepStartVolume(sart);
  keepStartVolume(mlem);
  EXPECT_EQ(sart.solve(nullptr), WrongInput);
  EXPECT_EQ(mlem.solve(nullptr), WrongInput);
  EXPECT_EQ(flatten(*x), (Eigen::VectorXf(2) << 1, 2).finished());
}

// An operator that fails after a number of successful calls.
class FailingOperator : public MatrixLinearOperator {
public:
  FailingOperator(SharedImageSet const& d, SharedImageSet const& r, Eigen::MatrixXf const& m, int okCalls, Status s)
      : MatrixLinearOperator(d, r, m), m_ok(std::make_shared<int>(okCalls)), m_status(s) {}
  using MatrixLinearOperator::apply;
  using MatrixLinearOperator::applyAdjoint;
  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* e) const override {
    return (*m_ok)-- > 0 ? MatrixLinearOperator::apply(in, out, e) : m_status;
  }
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* e) const override {
    return (*m_ok)-- > 0 ? MatrixLinearOperator::applyAdjoint(in, out, e) : m_status;
  }
  std::unique_ptr<LinearOperator> clone() const override { return std::make_unique<FailingOperator>(*this); }

private:
  std::shared_ptr<int> m_ok;
  Status m_status;
};

// Every operator failure ends the solve with that status and its message; the selections of x and b are
// back as they were.
TEST(IterativeSolvers, OperatorFailuresPropagateAndSelectionsComeBack) {
  struct Case {
    std::string solver;
    int okCalls;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"SART", 0, "Failed to compute column sums"},       {"SART", 1, "Failed to compute row sums"},
      {"SART", 2, "Failed to apply forwards operator"},   {"SART", 5, "Failed to apply backwards operator"},
      {"MLEM", 0, "Failed to compute the sensitivity"},   {"MLEM", 1, "Failed to apply forwards operator"},
      {"MLEM", 4, "Failed to apply backwards operator"},  {"SQS", 0, ""},
      {"SQS", 3, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.solver + " after " + std::to_string(c.okCalls) + " calls");
    Dense2D d;
    d.x->setSelection(Selection({0}));
    d.b->setSelection(Selection());
    LeastSquaresProblem problem(*d.x, std::make_unique<FailingOperator>(*d.x, *d.b, d.M, c.okCalls, ProcessingError), *d.b);
    std::unique_ptr<IterativeOSSolver> solver;
    if (c.solver == "SART") solver = std::make_unique<SART>(problem);
    else if (c.solver == "MLEM") solver = std::make_unique<MLEM>(problem);
    else solver = std::make_unique<SQS>(problem);
    solver->subsetSize = 12;
    solver->maxIterations = 3;
    Log::ScopedCapture capture;
    EXPECT_EQ(solver->solve(nullptr), ProcessingError);
    if (!c.message.empty()) {
      EXPECT_TRUE(capture->containsText(c.message));
    }
    EXPECT_EQ(d.x->selection(), Selection({0}));
    EXPECT_TRUE(d.b->selection().isNone());
  }
}

TEST(IterativeSolvers, UnsuitableProblemsAndMeaninglessSubsetSizes) {
  Dense2D d;
  setValues(*d.x, Eigen::VectorXf::Constant(kN * kN, 0.25f));
  std::list<OptimizationProblem::RegTermOwning> reg;
  reg.push_back({1.0f, std::make_unique<L2Pow2>(nullptr, nullptr)});
  OptimizationProblem regularised(*d.x, std::make_unique<L2Pow2>(d.A(), d.b.get()), std::move(reg));
  DummyDevelopmentProblem dummy(*d.x, d.A(), *d.b);
  for (auto* problem : {&regularised, static_cast<OptimizationProblem*>(&dummy)}) {
    for (std::string name : {"SART", "MLEM"}) {
      std::unique_ptr<IterativeOSSolver> s;
      if (name == "SART") s = std::make_unique<SART>(*problem);
      else s = std::make_unique<MLEM>(*problem);
      keepStartVolume(*s);
      Log::ScopedCapture capture;
      EXPECT_EQ(s->solve(nullptr), WrongInput);
      EXPECT_TRUE(capture->containsText("Problem not suitable for " + name + "."));
    }
  }
  regularised.regTerms().front().enabled = false;
  EXPECT_TRUE(SART::isCompatible(regularised));
  EXPECT_TRUE(MLEM::isCompatible(regularised));
  EXPECT_FALSE(SQS::isCompatible(dummy));
  EXPECT_EQ(flatten(*d.x), Eigen::VectorXf::Constant(kN * kN, 0.25f));

  // Subset size 0 is refused before anything is computed.
  LeastSquaresProblem problem(*d.x, d.A(), *d.b);
  for (int k = 0; k < 3; ++k) {
    std::unique_ptr<IterativeOSSolver> s;
    if (k == 0) s = std::make_unique<SART>(problem);
    else if (k == 1) s = std::make_unique<MLEM>(problem);
    else s = std::make_unique<SQS>(problem);
    s->subsetSize = 0;
    keepStartVolume(*s);
    Log::ScopedCapture capture;
    EXPECT_EQ(s->solve(nullptr), WrongInput);
    EXPECT_TRUE(capture->containsText("subsetSize"));
  }
  EXPECT_EQ(flatten(*d.x), Eigen::VectorXf::Constant(kN * kN, 0.25f));
}

// A term without a Hessian makes a problem unsuitable for SQS instead of throwing out of the solve.
class NoHessianTerm : public L2Pow2 {
public:
  NoHessianTerm() : L2Pow2(nullptr, nullptr) {}
  bool hasHessian() const override { return false; }

protected:
  std::unique_ptr<LinearOperator> hessianImpl(SharedImageSet const&) const override {
    throw std::runtime_error("Not implemented");
  }
};

TEST(SQSSolver, TermsWithoutHessianMakeTheProblemUnsuitable) {
  Dense2D d;
  std::list<OptimizationProblem::RegTermOwning> reg;
  reg.push_back({1.0f, std::make_unique<NoHessianTerm>()});
  OptimizationProblem problem(*d.x, std::make_unique<L2Pow2>(d.A(), d.b.get()), std::move(reg));
  EXPECT_FALSE(SQS::isCompatible(problem));
  SQS solver(problem);
  Log::ScopedCapture capture;
  EXPECT_EQ(solver.solve(nullptr), WrongInput);
  problem.regTerms().front().enabled = false;
  EXPECT_TRUE(SQS::isCompatible(problem));
}

TEST(IterativeSolvers, CancellationEndsWithStatus3) {
  for (int k = 0; k < 3; ++k) {
    Dense2D d;
    LeastSquaresProblem problem(*d.x, d.A(), *d.b);
    std::unique_ptr<IterativeOSSolver> s;
    if (k == 0) s = std::make_unique<SART>(problem);
    else if (k == 1) s = std::make_unique<MLEM>(problem);
    else s = std::make_unique<SQS>(problem);
    Progress progress;
    progress.cancel();
    EXPECT_EQ(s->solve(&progress), Cancelled);
  }
}

TEST(ScopedSelection, PutsTheSelectionBackOnEveryPath) {
  auto set = floatSet({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
  set->setSelection(Selection({1}));
  int signals = 0;
  auto c = set->signalSelectionChanged.connect(nullptr, [&] { ++signals; });
  {
    auto g = detail::scopedSelection(set.get(), Selection({0, 2}), true, true);
    EXPECT_EQ(set->selection(), Selection({0, 2}));
    EXPECT_EQ(signals, 0);
  }
  EXPECT_EQ(set->selection(), Selection({1}));
  EXPECT_EQ(signals, 0);
  {
    auto g = detail::scopedSelection(set.get(), false);
    set->setSelection(Selection());
  }
  EXPECT_EQ(set->selection(), Selection({1}));
  EXPECT_EQ(signals, 2);
  auto none = detail::scopedSelection(nullptr, Selection({1}), false, false);  // a null set is left alone
}

// The registered solvers over the registered problems (a dense operator, so FDK is never offered).
TEST(IterativeSolvers, FactoryOffersTheSolversEachProblemSuits) {
  Registration::registerCTFrameworkComponents();
  using ProblemFactory = Factory<OptimizationProblem, SharedImageSet&, std::unique_ptr<LinearOperator>, SharedImageSet&>;
  using SolverFactory = Factory<Solver, OptimizationProblem&>;
  Log::ScopedCapture capture;  // a repeated registration warns
  Dense2D d;
  struct Row {
    std::string problem;
    std::vector<std::string> solvers;
  };
  // The TV term has no Hessian (no SQS) and is not quadratic (no CG); SART and MLEM hand it to ASD-POCS.
  for (auto const& row : {Row{"LeastSquaresProblem", {"SQS", "CG", "SART", "MLEM"}},
                          Row{"StatisticallyWeightedLeastSquaresProblem", {"SQS"}},
                          Row{"LeastSquaresIsotropicTV", {"SART", "MLEM"}}}) {
    SCOPED_TRACE(row.problem);
    auto problem = Singleton<ProblemFactory>::instance().create(row.problem, *d.x, d.A(), *d.b);
    ASSERT_TRUE(problem);
    std::vector<std::string> offered;
    // Other suites of this program register their own "Test..." solvers, whichever runs first.
    for (auto const& name : Singleton<SolverFactory>::instance().compatibleTypes(*problem))
      if (!name.starts_with("Test")) offered.push_back(name);
    EXPECT_EQ(offered, row.solvers);
    for (auto const& name : row.solvers) EXPECT_TRUE(Singleton<SolverFactory>::instance().create(name, *problem));
  }
  DummyDevelopmentProblem dummy(*d.x, d.A(), *d.b);
  EXPECT_EQ(Singleton<SolverFactory>::instance().compatibleTypes(dummy), std::vector<std::string>{"GeneralizedBackprojection"});
}

// Configuration round trip per solver kind.
TEST(IterativeSolvers, ConfigurationRoundTrip) {
  Dense2D d;
  LeastSquaresProblem problem(*d.x, d.A(), *d.b);
  std::vector<std::function<std::unique_ptr<IterativeOSSolver>()>> makers = {
      [&] { return std::make_unique<SART>(problem); },
      [&] { return std::make_unique<SQS>(problem); },
      [&] { return std::make_unique<MLEM>(problem); },
  };
  for (auto const& make : makers) {
    auto a = make();
    a->subsetSize = 7;
    a->maxIterations = 13;
    a->nesterov = true;
    Properties p;
    a->configuration(&p);
    auto b = make();
    b->configure(&p);
    Properties q;
    b->configuration(&q);
    EXPECT_EQ(b->subsetSize.value(), 7);
    EXPECT_EQ(b->maxIterations.value(), 13);
    EXPECT_TRUE(b->nesterov.value());
    EXPECT_EQ(p, q);
  }
}

}  // namespace
}  // namespace Tessarin::CT::test
