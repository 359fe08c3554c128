// The handlers every solver installs, on the CPU: initial volume, positivity, momentum, cost logging,
// ASD-POCS steps, fan-crop refusals, the list order and the configuration round trip.
#include "ReconFixtures.h"

#include "reconstruction/IsotropicTV.h"
#include "reconstruction/AnisotropicTV.h"
#include "reconstruction/IterativeSolver.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/handlers/AsdPocs.h"
#include "reconstruction/handlers/CropFanEventHandler.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/handlers/LoggingHandler.h"
#include "reconstruction/handlers/MemoryManager.h"
#include "reconstruction/handlers/NesterovStep.h"
#include "reconstruction/handlers/PositivityHandler.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"

#include "geometry/ConeBeamMetadata.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Mask.h"
#include "Lib/Progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <typeinfo>

namespace Tessarin::CT {
namespace {

using test::floatSet;

// Each frame is a single pixel, so the frame count is also the number of rows in the operator. The
// metadata matters to the fan-crop handler; CropFanRefusals builds its projections with floatSet
// directly to do without it.
std::unique_ptr<SharedImageSet> projections(int frames) {
  auto p = floatSet(std::vector<Eigen::Vector3i>(std::size_t(frames), Eigen::Vector3i(1, 1, 1)));
  p->components().add(std::make_unique<ConeBeamMetadata>());
  p->setModality(Data::XRAY);
  return p;
}

/// An ordered-subsets solver whose subset step is a given function of the running subset count.
class ScriptedSolver : public IterativeOSSolver {
public:
  explicit ScriptedSolver(OptimizationProblem& p) : IterativeOSSolver(p) {}
  float defaultInitValue() const override { return 0.f; }
  // The default step leaves the volume alone, so whatever a test then finds in it came from the
  // handlers.
  std::function<Status(int, SharedImageSet&)> step = [](int, SharedImageSet&) { return Success; };
  Status solveImpl(Progress* progress) override {
    // The counter restarts with each solve but not with each iteration: with 3 subsets, the second
    // iteration's steps get k = 3, 4 and 5. Scripts that need the position within an iteration
    // take k modulo the subset count.
    int k = 0;
    return runIterations([&](Selection const&) { return step(k++, m_problem.currentSolution()); }, progress);
  }
};

struct Fixture {
  explicit Fixture(int frames = 6, Eigen::Vector3i size = {2, 1, 1})
      : b(projections(frames)), x(floatSet({size})),
        problem(*x, test::onesOperator(*x, *b), *b) {}
  // Members are initialised in declaration order, and problem is built from *x and *b, so both
  // sets must stay declared above it. The same order destroys problem before the sets it was
  // given.
  std::unique_ptr<SharedImageSet> b, x;
  LeastSquaresProblem problem;
};

// Maps the vector without copying it; v needs one entry per voxel of x.
void fill(SharedImageSet& x, std::vector<float> const& v) {
  test::setValues(x, Eigen::Map<Eigen::VectorXf const>(v.data(), Eigen::Index(v.size())));
}

TEST(Handlers, EverySolverInstallsThemInOrder) {
  Fixture f;
  SART sart(f.problem);
  CG cg(f.problem);
  std::vector<std::string> os, plain;
  // typeid of the dereferenced pointer gives the dynamic type of the handler, so the comparison
  // sees the concrete classes in list order, not their common base.
  for (auto const& h : sart.handlers()) os.push_back(typeid(*h).name());
  for (auto const& h : cg.handlers()) plain.push_back(typeid(*h).name());
  std::vector<std::string> const expected = {typeid(Initializer).name(), typeid(CropFanEventHandler).name(),
                                             typeid(LoggingHandler).name(), typeid(PositivityHandler).name(),
                                             typeid(MemoryManager).name()};
  EXPECT_EQ(plain, expected);
  // An ordered-subsets solver has the five common handlers first and the two that work on its
  // iterations after them. CG, which is not one, stops at the five.
  std::vector<std::string> withOS = expected;
  withOS.push_back(typeid(NesterovStep).name());
  withOS.push_back(typeid(AsdPocs).name());
  EXPECT_EQ(os, withOS);
  // Switches follow their parameters, also after construction.
  EXPECT_FALSE(sart.handler<CropFanEventHandler>()->enabled);
  EXPECT_FALSE(sart.handler<PositivityHandler>()->enabled);
  EXPECT_FALSE(sart.handler<NesterovStep>()->enabled);
  sart.cropFan = true;
  sart.forcePositivity = true;
  sart.nesterov = true;
  EXPECT_TRUE(sart.handler<CropFanEventHandler>()->enabled);
  EXPECT_TRUE(sart.handler<PositivityHandler>()->enabled);
  EXPECT_TRUE(sart.handler<NesterovStep>()->enabled);
}

TEST(Handlers, ConfigurationRoundTrip) {
  Fixture f;
  SART a(f.problem);
  a.cropFan = true;
  // 0.75 has an exact binary form, so the exact comparison after the round trip is not at the
  // mercy of rounding.
  a.handler<CropFanEventHandler>()->cropRadius = 0.75;
  a.handler<CropFanEventHandler>()->cropFanMode = CBCTPostProcessing::TOPONLY;
  a.handler<Initializer>()->p_initialization = Initializer::None;
  a.handler<LoggingHandler>()->p_enableLogging = true;
  a.handler<MemoryManager>()->p_memoryManagement = MemoryManager::StreamToGL;
  Properties p;
  a.configuration(&p);
  // Handler parameters are stored in a nested block of the solver's properties, not beside the
  // solver's own.
  Properties const* block = p.subProperties("EventHandlers");
  ASSERT_TRUE(block);
  for (char const* key : {"initialization", "cropRadius", "cropFanMode", "enable logging", "memoryManagement"})
    EXPECT_TRUE(block->hasParam(key)) << key;
  // A second solver that has had none of the setters called on it: the values checked below can
  // only have come through p.
  SART b(f.problem);
  b.configure(&p);
  EXPECT_TRUE(b.cropFan.value());
  EXPECT_EQ(b.handler<CropFanEventHandler>()->cropRadius.value(), 0.75);
  EXPECT_EQ(b.handler<CropFanEventHandler>()->cropFanMode.value(), CBCTPostProcessing::TOPONLY);
  EXPECT_EQ(b.handler<Initializer>()->p_initialization.value(), Initializer::None);
  EXPECT_TRUE(b.handler<LoggingHandler>()->p_enableLogging.value());
  EXPECT_EQ(b.handler<MemoryManager>()->p_memoryManagement.value(), MemoryManager::StreamToGL);
  Properties q;
  b.configuration(&q);
  Properties const* again = q.subProperties("EventHandlers");
  int mode = -1;
  // The null check must come first, as it guards the call on the same pointer.
  ASSERT_TRUE(again && again->param("cropFanMode", mode));
  EXPECT_EQ(mode, 2);  // stored as its number
}

/// A box mask: inside where x < 2.
class LeftHalf : public Mask {
public:
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override { return p.x() < 2 ? 1 : 0; }
};

TEST(Handlers, InitializerWritesTheSolversStartValue) {
  Fixture f(6, {4, 1, 1});
  auto run = [&](Solver& s, std::vector<float> start) {
    fill(*f.x, start);
    // With no iterations the solver's own update never runs, so the returned volume shows what the
    // handlers made of the start values. The cast is to a reference and throws if a solver without
    // an iteration limit is passed in.
    dynamic_cast<IterativeSolver&>(s).maxIterations = 0;
    EXPECT_EQ(s.solve(nullptr), Success);
    return test::flatten(*f.x);
  };
  SART sart(f.problem);
  MLEM mlem(f.problem);
  CG cg(f.problem);
  // The start of 3 is overwritten by the solver's own value: 0 for SART and CG, 1 for MLEM, whose
  // multiplicative update could never leave 0.
  EXPECT_EQ(run(sart, {3, 3, 3, 3}), Eigen::VectorXf::Zero(4));
  EXPECT_EQ(run(mlem, {3, 3, 3, 3}), Eigen::VectorXf::Ones(4));
  EXPECT_EQ(run(cg, {3, 3, 3, 3}), Eigen::VectorXf::Zero(4));
  mlem.handler<Initializer>()->p_initialization = Initializer::None;
  // Without initialisation the volume passes through as it is; the -1 survives too, since
  // positivity is not forced here.
  EXPECT_EQ(run(mlem, {3, -1, 2, 7}), (Eigen::VectorXf(4) << 3, -1, 2, 7).finished());
  mlem.handler<Initializer>()->p_initialization = Initializer::Default;
  f.x->get(0)->setMask(std::make_shared<LeftHalf>());
  // Voxels 0 and 1 lie inside the mask and get MLEM's 1; voxels 2 and 3 lie outside and keep 5 and
  // 6.
  EXPECT_EQ(run(mlem, {3, 4, 5, 6}), (Eigen::VectorXf(4) << 1, 1, 5, 6).finished());
}

TEST(Handlers, InitializerWritesOnlySelectedImages) {
  auto b = projections(3);
  auto x = floatSet({{2, 1, 1}, {2, 1, 1}}, {5, 5, 5, 5});
  // Only image 1 is selected, so image 0 must keep its two fives while image 1 gets MLEM's start
  // value of 1.
  Selection s;
  s.setSelected(1, true);
  x->setSelection(s);
  LeastSquaresProblem problem(*x, test::onesOperator(*x, *b), *b);
  MLEM mlem(problem);
  mlem.maxIterations = 0;
  ASSERT_EQ(mlem.solve(nullptr), Success);
  EXPECT_EQ(test::flatten(*x), (Eigen::VectorXf(4) << 5, 5, 1, 1).finished());
}

TEST(Handlers, PositivityClampsOnlyNegativeValues) {
  Fixture f(6, {6, 1, 1});
  ScriptedSolver s(f.problem);
  s.maxIterations = 1;
  float const nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  s.step = [&](int, SharedImageSet& x) {
    // Covers a plain negative, one very close to zero, zero itself, a positive, NaN and negative
    // infinity. NaN is not less than zero, so it must come through unchanged, while -inf must
    // become 0.
    fill(x, {-2.5f, -1e-30f, 0.f, 3.f, nan, -inf});
    return Success;
  };
  s.forcePositivity = true;
  ASSERT_EQ(s.solve(nullptr), Success);
  Eigen::VectorXf const v = test::flatten(*f.x);
  EXPECT_EQ(v[0], 0.f);
  EXPECT_EQ(v[1], 0.f);
  EXPECT_EQ(v[2], 0.f);
  EXPECT_EQ(v[3], 3.f);
  EXPECT_TRUE(std::isnan(v[4]));
  EXPECT_EQ(v[5], 0.f);
  // A cancelled solve is clamped as well.
  s.maxIterations = 2;
  Progress progress;
  s.step = [&](int, SharedImageSet& x) {
    fill(x, {-1, -1, -1, -1, -1, -1});
    // The cancel comes after the negatives are written and the step still returns Success, so the
    // Cancelled status has to come from the iteration loop, and the clamp has to run on the way
    // out.
    progress.cancel();
    return Success;
  };
  EXPECT_EQ(s.solve(&progress), Cancelled);
  EXPECT_EQ(test::flatten(*f.x), Eigen::VectorXf::Zero(6));
}

TEST(Handlers, PositivityOfShiftedIntegers) {
  auto b = projections(2);
  auto x = std::make_unique<SharedImageSet>();
  auto img = TypedImage<std::uint16_t>::create(Eigen::Vector3i(4, 1, 1), 1);
  std::uint16_t const stored[4] = {0, 1000, 1024, 3000};
  for (int i = 0; i < 4; ++i) (*img)[std::size_t(i)] = stored[i];
  auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img)));
  shared->setShiftAndScale(1024.0, 1.0);  // value = stored / scale - shift
  x->add(shared);
  LeastSquaresProblem problem(*x, test::onesOperator(*x, *b), *b);
  ScriptedSolver s(problem);
  // No iterations and no start value: the clamp when the solve ends is the only thing that may
  // change the voxels.
  s.maxIterations = 0;
  s.handler<Initializer>()->p_initialization = Initializer::None;
  s.forcePositivity = true;
  ASSERT_EQ(s.solve(nullptr), Success);
  // The comparison is on stored numbers. Stored 0 and 1000 mean -1024 and -24, so both are raised
  // to 1024, the stored form of the value 0; 1024 already means 0 and 3000 means 1976, so they
  // stay. A clamp at stored 0 would change nothing here.
  EXPECT_EQ(test::flatten(*x), (Eigen::VectorXf(4) << 1024, 1024, 1024, 3000).finished());
}

TEST(Handlers, AVolumeTheyCannotWriteFailsTheEvent) {
  // The volume's only copy is on a GPU it cannot be read back from: each handler's formula is refused, and
  // the event must end with ProcessingError rather than Success over a volume left as it was.
  Fixture f(6, {2, 1, 1});
  SART sart(f.problem);
  // A handler of its own, because the solver's positivity handler is off until forcePositivity is
  // set. Its compute is called directly below, without a solve.
  PositivityHandler positivity;
  struct Case {
    char const* handler;
    EventHandler* h;
    int event;
  } const cases[] = {
      {"Initializer", sart.handler<Initializer>(), EventHandler::Start},
      {"Positivity", &positivity, EventHandler::End},
  };
  for (auto const& c : cases) {
    auto volume = test::unreadableSet({2, 1, 1});
    // A new capture for each case, so one handler's message cannot satisfy the check for the next.
    Log::ScopedCapture log;
    EXPECT_EQ(c.h->compute(*volume, {c.event, -1, -1}, nullptr, Selection()), ProcessingError) << c.handler;
    EXPECT_TRUE(log->containsText("could not be written")) << c.handler;
  }
}

// x_k = k^2 after subset step k of an iteration; the next step sees x_k + c_k (x_k - x_(k-1)).
TEST(Handlers, NesterovCoefficientsRestartEveryIteration) {
  Fixture f(8, {1, 1, 1});
  ScriptedSolver s(f.problem);
  s.nesterov = true;
  s.maxIterations = 2;
  s.subsetSize = 1;  // 8 subsets
  std::vector<double> seen;
  s.step = [&](int k, SharedImageSet& x) {
    // Read before the step overwrites the volume, so this is the previous step's result plus
    // whatever momentum was added to it.
    seen.push_back(x.mem(0)->elementAsDouble(0));
    // Runs from 1 to 8 in both iterations, so both write the same sequence and must show the same
    // coefficients if the momentum restarts.
    int const j = k % 8 + 1;
    fill(x, {float(j * j)});
    return Success;
  };
  ASSERT_EQ(s.solve(nullptr), Success);
  ASSERT_EQ(seen.size(), 16u);
  double const expected[] = {0, 0.281754, 0.434043, 0.531064, 0.598779, 0.648923};
  for (int it = 0; it < 2; ++it) {
    EXPECT_EQ(seen[std::size_t(it * 8 + 1)], 1.0);  // no update after the first subset
    for (int k = 2; k <= 7; ++k) {
      double const xk = k * k, prev = (k - 1) * (k - 1);
      // Solves the extrapolation for c. For k = 3 the last two results are 9 and 4, so a
      // coefficient of 0.281754 shows up as a reading of about 10.40877, and (10.40877 - 9) / 5
      // gives it back. The divisor is 2k - 1, at least 3 here.
      double const c = (seen[std::size_t(it * 8 + k)] - xk) / (xk - prev);
      EXPECT_NEAR(c, expected[k - 2], 2e-6) << "iteration " << it << " subset " << k;
    }
  }
  // Off by default: the volume is exactly what the steps wrote.
  ScriptedSolver plain(f.problem);
  plain.subsetSize = 1;
  plain.maxIterations = 1;
  plain.step = [&](int k, SharedImageSet& x) {
    fill(x, {float(k * k)});
    return Success;
  };
  ASSERT_EQ(plain.solve(nullptr), Success);
  // Eight subsets give k = 0 to 7, so the last value written is 7 * 7 = 49.
  EXPECT_EQ(f.x->mem(0)->elementAsDouble(0), 49.0);
}

TEST(Handlers, LoggingRecordsEveryStepInOrder) {
  Fixture f(6);
  ScriptedSolver s(f.problem);
  s.maxIterations = 2;
  s.subsetSize = 2;  // 3 subsets
  LoggingHandler& log = *s.handler<LoggingHandler>();
  int emitted = 0;
  s.step = [&](int k, SharedImageSet& x) {
    // The second voxel stays 0, so the sum that each row forms is just k + 1.
    fill(x, {float(k + 1), 0.f});
    return Success;
  };
  log.m_costAdded.connect(nullptr, [&] {
    ++emitted;
    // Holds in the second solve although all six frames are selected by then: the handler has to
    // lift the selection while it evaluates the cost, and the check after the solve shows that it
    // puts it back.
    EXPECT_TRUE(f.b->selection().isNone());  // the whole projection set counts
  });
  ASSERT_EQ(s.solve(nullptr), Success);
  EXPECT_TRUE(log.m_costHistory.empty());  // off by default
  EXPECT_EQ(emitted, 0);

  log.p_enableLogging = true;
  Selection kept;
  for (int i = 0; i < 6; ++i) kept.setSelected(i, true);
  f.b->setSelection(kept);
  ASSERT_EQ(s.solve(nullptr), Success);
  EXPECT_EQ(f.b->selection(), kept);
  // 1/2 ||A x - 0||^2 with every row of A summing x: 3 (x0)^2 over 6 rows.
  auto cost = [](double x0) { return 0.5 * 6 * x0 * x0; };
  // One entry before the first step, one after each of the six subset steps, and a repeat wherever
  // an iteration or the solve ends with the volume unchanged: 1 + 6 + 2 + 1 = 10. The values are
  // small whole numbers, such as cost(3) = 27 and cost(6) = 108, so they can be compared exactly.
  std::vector<double> const expected = {cost(0), cost(1), cost(2), cost(3), cost(3),
                                        cost(4), cost(5), cost(6), cost(6), cost(6)};
  EXPECT_EQ(log.m_costHistory, expected);
  EXPECT_EQ(emitted, 10);
}

TEST(Handlers, AsdPocsDetectsASingleIsotropicTerm) {
  Fixture f;
  // In kinds, 0 adds an isotropic term and any other number an anisotropic one.
  auto tvProblem = [&](std::vector<int> kinds, bool enabled) {
    std::list<OptimizationProblem::RegTermOwning> reg;
    for (int k : kinds) {
      if (k == 0) reg.push_back({0.1f, std::make_unique<IsotropicTV>(*f.x)});
      else reg.push_back({0.1f, std::make_unique<AnisotropicTV>(*f.x)});
    }
    auto p = std::make_unique<OptimizationProblem>(
        *f.x, std::make_unique<L2Pow2>(test::onesOperator(*f.x, *f.b), f.b.get()),
        std::move(reg));
    for (auto& e : p->regTerms()) e.enabled = enabled;
    return p;
  };
  struct Case {
    std::vector<int> kinds;
    bool enabled, handlerOn;
  };
  Log::setCategoryLevel("", Log::Info);  // the detection line is informational
  // A lone isotropic term switches the handler on even when the term itself is disabled; two
  // isotropic terms or an anisotropic one leave it off.
  for (auto const& c : {Case{{0}, true, true}, Case{{0}, false, true}, Case{{0, 0}, true, false}, Case{{1}, true, false}}) {
    auto p = tvProblem(c.kinds, c.enabled);
    // Must be in place before the solver is built, because detection happens, and is logged, in
    // construction.
    Log::ScopedCapture capture;
    SART s(*p);
    EXPECT_EQ(s.handler<AsdPocs>()->enabled, c.handlerOn);
    EXPECT_EQ(capture->containsText("TV regularization detected. Adding ASD-POCS step."), c.handlerOn);
    // When the handler takes over the TV term, the solver's own entry is switched off, so the term
    // is not also applied as an ordinary regulariser. Otherwise the entries keep the state they
    // were given.
    for (auto const& e : s.problem().regTerms()) EXPECT_EQ(e.enabled, c.handlerOn ? false : c.enabled);
    for (auto const& e : p->regTerms()) EXPECT_EQ(e.enabled, c.enabled);  // the caller's problem is untouched
  }
  Log::setCategoryLevel("", Log::Warning);
}

TEST(Handlers, AsdPocsStepsMoveByTheWeightedNorm) {
  Fixture f(6, {5, 1, 1});
  LeastSquaresIsotropicTV problem(*f.x, test::onesOperator(*f.x, *f.b), *f.b);
  // Set before the solver is built, since the solver works with regularisation entries separate
  // from the problem's.
  problem.regTerms().front().factor = 0.02f;
  ScriptedSolver s(problem);
  s.maxIterations = 1;
  AsdPocs& asd = *s.handler<AsdPocs>();
  ASSERT_TRUE(asd.enabled);
  asd.numAdsPocsIterations = 1;
  std::vector<float> const start = {1, 4, 2, 8, 3};
  s.step = [&](int, SharedImageSet& x) {
    // The script replaces the whole volume each time, so TV steps taken after an earlier subset
    // could not add up in the result.
    fill(x, start);
    return Success;
  };
  ASSERT_EQ(s.solve(nullptr), Success);
  Eigen::VectorXf const x1 = Eigen::Map<Eigen::VectorXf const>(start.data(), 5);
  EXPECT_NEAR(asd.stepScale(), x1.norm(), 1e-5);
  // The gradient is normalised, so a single step has the length factor times scale whatever the
  // gradient's size. The squares of start sum to 94, which gives a scale of about 9.695 and a move
  // of about 0.194.
  EXPECT_NEAR((test::flatten(*f.x) - x1).norm(), 0.02 * x1.norm(), 1e-5);

  // A zero volume has no TV gradient (and a zero step scale): no step and no NaN.
  s.step = [&](int, SharedImageSet& x) {
    fill(x, {0, 0, 0, 0, 0});
    return Success;
  };
  // Several steps, so that a NaN from dividing by the zero gradient norm in one of them would
  // carry on into the next.
  asd.numAdsPocsIterations = 3;
  ASSERT_EQ(s.solve(nullptr), Success);
  EXPECT_EQ(test::flatten(*f.x), Eigen::VectorXf::Zero(5));
  // No steps at all: buffer and scale are still set up, the scale anew for this solve.
  s.step = [&](int, SharedImageSet& x) {
    fill(x, {2, 2, 2, 2, 2});
    return Success;
  };
  asd.numAdsPocsIterations = 0;
  ASSERT_EQ(s.solve(nullptr), Success);
  // The volume starts at 0 again, so the scale is the norm of five twos, about 4.472, and nothing
  // is left of the earlier solves.
  EXPECT_NEAR(asd.stepScale(), 2.f * std::sqrt(5.f), 1e-5);
  EXPECT_EQ(test::flatten(*f.x), Eigen::VectorXf::Constant(5, 2.f));
  EXPECT_TRUE(asd.gradientBuffer());
}

/// A TV term whose gradient cannot be formed.
class FailingTV : public IsotropicTV {
public:
  using IsotropicTV::IsotropicTV;

protected:
  // Leaves the output gradient untouched; the returned status is the only sign of failure.
  Status gradientImpl(SharedImageSet const&, SharedImageSet&) const override { return ProcessingError; }
};

TEST(Handlers, AFailedTvGradientEndsTheSolveWithItsStatus) {
  Fixture f(6, {5, 1, 1});
  std::list<OptimizationProblem::RegTermOwning> reg;
  reg.push_back({0.02f, std::make_unique<FailingTV>(*f.x)});
  OptimizationProblem problem(*f.x, std::make_unique<L2Pow2>(test::onesOperator(*f.x, *f.b), f.b.get()),
                              std::move(reg));
  ScriptedSolver s(problem);
  // Three iterations are allowed, so the single step counted below shows that the failure ended
  // the solve early.
  s.maxIterations = 3;
  s.subsetSize = -1;  // one subset: one step per iteration
  ASSERT_TRUE(s.handler<AsdPocs>()->enabled);
  s.handler<AsdPocs>()->numAdsPocsIterations = 2;
  int steps = 0;
  s.step = [&](int, SharedImageSet& x) {
    ++steps;
    fill(x, {1, 4, 2, 8, 3});
    return Success;
  };
  Log::ScopedCapture capture;
  EXPECT_EQ(s.solve(nullptr), ProcessingError);
  EXPECT_EQ(steps, 1);  // the first iteration's TV steps fail: no second iteration
  EXPECT_TRUE(capture->containsText("TV gradient failed"));
}

TEST(Handlers, CropFanRefusals) {
  auto b = floatSet({{1, 1, 1}, {1, 1, 1}});  // no cone-beam metadata
  auto x = floatSet({{2, 1, 1}}, {4, 5});
  LeastSquaresProblem problem(*x, test::onesOperator(*x, *b), *b);
  ScriptedSolver s(problem);
  s.maxIterations = 1;
  s.subsetSize = -1;
  // Keeps the 4 and 5 as written, so an unchanged volume at the end means that nothing was
  // cropped.
  s.handler<Initializer>()->p_initialization = Initializer::None;
  {
    Log::ScopedCapture capture;
    ASSERT_EQ(s.solve(nullptr), Success);  // cropFan off: nothing said, nothing cropped
    EXPECT_FALSE(capture->containsText("ConeBeamMetadata"));
  }
  s.cropFan = true;
  Log::ScopedCapture capture;
  // Missing metadata makes the handler skip the crop with a message, and the solve still succeeds,
  // unlike a volume that cannot be written, which fails the event.
  ASSERT_EQ(s.solve(nullptr), Success);
  EXPECT_TRUE(capture->containsText("Projections don't have ConeBeamMetadata"));
  EXPECT_EQ(test::flatten(*x), (Eigen::VectorXf(2) << 4, 5).finished());
}

}  // namespace
}  // namespace Tessarin::CT
