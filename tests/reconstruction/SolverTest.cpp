// Solver bases: event dispatch, handler switches, iteration drivers, ordered subsets, configuration.
#include "ReconFixtures.h"

#include "reconstruction/IterativeSolver.h"
#include "reconstruction/LeastSquaresProblem.h"

#include "geometry/ConeBeamMetadata.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

namespace Tessarin::CT::test {
namespace {

using Event = EventHandler::Event;

// Appends each event it is handed to a vector owned by the test, so order and indices can be
// compared afterwards. It holds a plain pointer and touches the vector only during dispatch, so a
// log that is destroyed before the solver does no harm.
class Recorder : public EventHandler {
public:
  explicit Recorder(std::vector<Event>* log) : m_log(log) {}
  // Gives the handler a key of its own, by which ParametersSwitchHandlers sees whether its
  // configuration was written.
  Parameter<int> level{"recorderLevel", 3, this};

protected:
  void startImpl(SharedImageSet&, Event e, Progress*) override { m_log->push_back(e); }
  void preIterationImpl(SharedImageSet&, Event e, Progress*) override { m_log->push_back(e); }
  void preSubIterationImpl(SharedImageSet&, Event e, Progress*, Selection const&) override { m_log->push_back(e); }
  void postSubIterationImpl(SharedImageSet&, Event e, Progress*, Selection const&) override { m_log->push_back(e); }
  void postIterationImpl(SharedImageSet&, Event e, Progress*) override { m_log->push_back(e); }
  void endImpl(SharedImageSet&, Event e, Progress*) override { m_log->push_back(e); }

private:
  std::vector<Event>* m_log;
};

// Counts how often its target event comes up; the base class does the matching, so a count of 0
// means the event never matched.
class Counter : public EventHandlerWithTarget {
public:
  explicit Counter(Event t) { target = t; }
  int count = 0;

protected:
  void computeEvent(SharedImageSet&, Progress*) override { ++count; }
};

/// Projections: `frames` 1x1 images, optionally carrying cone-beam metadata.
std::unique_ptr<SharedImageSet> projections(int frames, bool coneBeam) {
  std::vector<Eigen::Vector3i> sizes(static_cast<std::size_t>(frames), Eigen::Vector3i(1, 1, 1));
  auto p = floatSet(sizes);
  // Metadata and modality are set together. Without them createSubSetSelection falls back to a
  // single subset, which NonConeBeamDataGetsOneSubset relies on.
  if (coneBeam) {
    p->components().add(std::make_unique<ConeBeamMetadata>());
    p->setModality(Data::XRAY);
  }
  return p;
}

// The smallest consistent problem: one matrix row per 1x1 projection and one column for each of
// the volume's two voxels. `problem` is declared last, so it is destroyed before the image sets it
// was built on.
struct SolverFixture {
  explicit SolverFixture(int frames = 4, bool coneBeam = true)
      : b(projections(frames, coneBeam)), x(floatSet({{2, 1, 1}})), M(Eigen::MatrixXf::Ones(frames, 2)) {
    problem = std::make_unique<LeastSquaresProblem>(*x, std::make_unique<MatrixLinearOperator>(*x, *b, M), *b);
  }
  std::unique_ptr<SharedImageSet> b, x;
  Eigen::MatrixXf M;
  std::unique_ptr<LeastSquaresProblem> problem;
};

// Runs the real ordered-subsets driver with a replaceable step in place of any numerics, so the
// tests see only the driver's order, selections and status.
class RecordingOSSolver : public IterativeOSSolver {
public:
  explicit RecordingOSSolver(OptimizationProblem& p) : IterativeOSSolver(p) {}
  float defaultInitValue() const override { return 0.f; }
  std::function<Status(int, Selection const&)> step = [](int, Selection const&) { return Success; };
  std::vector<Selection> seen;
  Status solveImpl(Progress* progress) override {
    // Counts on through the whole run and is not reset per iteration: with two subsets, step 4 is
    // the first one of iteration 2.
    int subset = 0;
    return runIterations(
        [&](Selection const& s) {
          // Recorded before the step runs, so a failing step's subset is in the list too.
          seen.push_back(s);
          return step(subset++, s);
        },
        progress);
  }
};

TEST(EventHandler, Dispatch) {
  std::vector<Event> log;
  Recorder r(&log);
  SharedImageSet v;
  // Types 0 to 5 each reach one override; 6 and -1 lie outside the range and must leave no entry,
  // hence six entries for eight calls.
  for (int type : {0, 1, 2, 3, 4, 5, 6, -1}) r.compute(v, {type, 0, 0}, nullptr, Selection());
  ASSERT_EQ(log.size(), 6u);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(log[static_cast<std::size_t>(t)].type, t);
  r.enabled = false;
  r.compute(v, {0, -1, -1}, nullptr, Selection());
  EXPECT_EQ(log.size(), 6u);
}

TEST(EventHandler, TargetEvents) {
  SolverFixture f;
  RecordingOSSolver s(*f.problem);
  s.maxIterations = 2;
  s.subsetSize = 2;
  // The target is {type, iteration, sub-iteration}, counted from 0: this one is the start of the
  // third iteration. The handler list takes ownership, and the raw pointers stay usable while the
  // solver keeps its handlers.
  auto* before2 = new Counter({1, 2, -1});
  auto* sub = new Counter({3, 1, 1});
  // The end event is sent with indices -1, yet this target with 7 and 7 must match: for the end
  // only the type counts.
  auto* atEnd = new Counter({5, 7, 7});
  s.handlers().emplace_back(before2);
  s.handlers().emplace_back(sub);
  s.handlers().emplace_back(atEnd);
  s.handlers().emplace_back(nullptr);  // skipped
  ASSERT_EQ(s.solve(nullptr), Success);
  // Two iterations are numbers 0 and 1, so iteration 2 is first reached by the second solve with
  // maxIterations 3.
  EXPECT_EQ(before2->count, 0);
  EXPECT_EQ(sub->count, 1);
  EXPECT_EQ(atEnd->count, 1);
  s.maxIterations = 3;
  ASSERT_EQ(s.solve(nullptr), Success);
  EXPECT_EQ(before2->count, 1);
  // Counts add up over both solves, one end event each.
  EXPECT_EQ(atEnd->count, 2);
}

TEST(IterativeOSSolver, EventSequence) {
  SolverFixture f;
  RecordingOSSolver s(*f.problem);
  std::vector<Event> log;
  s.handlers().push_back(std::make_unique<Recorder>(&log));
  s.maxIterations = 2;
  s.subsetSize = 2;
  ASSERT_EQ(s.solve(nullptr), Success);
  std::vector<Event> const expected = {{0, -1, -1}, {1, 0, -1}, {2, 0, 0}, {3, 0, 0}, {2, 0, 1},
                                       {3, 0, 1},   {4, 0, -1}, {1, 1, -1}, {2, 1, 0}, {3, 1, 0},
                                       {2, 1, 1},   {3, 1, 1},  {4, 1, -1}, {5, -1, -1}};
  EXPECT_EQ(log, expected);
  // Two iterations of two subsets. Four frames in subsets of two are interleaved, not cut into
  // blocks: {0, 2} and {1, 3}.
  ASSERT_EQ(s.seen.size(), 4u);
  EXPECT_EQ(s.seen[0], Selection({0, 2}));
  EXPECT_EQ(s.seen[1], Selection({1, 3}));
}

TEST(IterativeOSSolver, RunOutcomes) {
  struct Case {
    char const* name;
    int maxIterations, subsetSize;
    bool cancel;
    int failAt;  // subset step that fails with 4, -1 for none
    Status expected;
    std::vector<Event> mustSee, mustNotSee;
  } const cases[] = {
      {"no iterations", 0, 2, false, -1, Success, {{0, -1, -1}, {5, -1, -1}}, {{1, 0, -1}}},
      {"cancelled before the start", 3, 2, true, -1, Cancelled, {{5, -1, -1}}, {{1, 0, -1}}},
      {"step fails in iteration 2", 3, 2, false, 4, ProcessingError, {{1, 2, -1}, {5, -1, -1}}, {{4, 2, -1}}},
      {"subset size 0", 2, 0, false, -1, WrongInput, {{5, -1, -1}}, {{1, 0, -1}}},
  };
  for (auto const& c : cases) {
    SolverFixture f;
    RecordingOSSolver s(*f.problem);
    std::vector<Event> log;
    s.handlers().push_back(std::make_unique<Recorder>(&log));
    s.maxIterations = c.maxIterations;
    s.subsetSize = c.subsetSize;
    int const failAt = c.failAt;
    // Two subsets per iteration make k = 4 the first step of iteration 2: that iteration's start
    // is logged, its post-iteration event is not, and the end event still is.
    s.step = [failAt](int k, Selection const&) { return k == failAt ? ProcessingError : Success; };
    Progress progress;
    // Cancelled ahead of solve, so no iteration may start.
    if (c.cancel) progress.cancel();
    Log::ScopedCapture capture;
    EXPECT_EQ(s.solve(&progress), c.expected) << c.name;
    // Only presence is checked here; the exact order is the matter of EventSequence.
    for (auto const& e : c.mustSee) EXPECT_NE(std::find(log.begin(), log.end(), e), log.end()) << c.name;
    for (auto const& e : c.mustNotSee) EXPECT_EQ(std::find(log.begin(), log.end(), e), log.end()) << c.name;
  }
}

TEST(IterativeOSSolver, SubsetsOverSelectedFrames) {
  SolverFixture f(40);
  Selection frames;
  for (int i = 10; i < 30; ++i) frames.setSelected(i, true);
  f.b->setSelection(frames);
  RecordingOSSolver s(*f.problem);
  s.subsetSize = 5;
  auto subsets = s.createSubSetSelection(f.b.get());
  // 20 selected frames in subsets of 5 give 4 subsets. Each takes every fourth selected frame, so
  // subset 0 starts at frame 10 and subset 3 at frame 13.
  ASSERT_EQ(subsets.size(), 4u);
  EXPECT_EQ(subsets[0], Selection({10, 14, 18, 22, 26}));
  EXPECT_EQ(subsets[3], Selection({13, 17, 21, 25, 29}));

  // One subset of all frames is the selected frames, whichever way it is asked for.
  for (int size : {-1, 40, 50}) {
    // Sizes 40 and 50 both exceed the 20 selected frames, and -1 asks for all of them. Size 0 is
    // different: RunOutcomes expects WrongInput for it.
    s.subsetSize = size;
    auto one = s.createSubSetSelection(f.b.get());
    ASSERT_EQ(one.size(), 1u) << size;
    EXPECT_EQ(one[0], frames) << size;
  }

  // Selection restored after a run whose step changes it.
  s.subsetSize = 5;
  s.maxIterations = 1;
  s.step = [&](int, Selection const& sel) {
    f.b->setSelection(sel);
    return Success;
  };
  ASSERT_EQ(s.solve(nullptr), Success);
  EXPECT_EQ(f.b->selection(), frames);
}

TEST(IterativeOSSolver, NonConeBeamDataGetsOneSubset) {
  SolverFixture f(20, false);
  RecordingOSSolver s(*f.problem);
  s.subsetSize = 5;
  Log::ScopedCapture log;
  auto subsets = s.createSubSetSelection(f.b.get());
  ASSERT_EQ(subsets.size(), 1u);
  // The requested size of 5 is ignored and all 20 frames stay in the one subset.
  EXPECT_EQ(subsets[0].size(), 20);
  EXPECT_TRUE(log->contains(Log::Warning, "CT.Solver.IterativeOSSSolver", "Warning: subsets only supported for ConeBeamData"));
}

TEST(Solver, ParametersSwitchHandlers) {
  SolverFixture f;
  RecordingOSSolver s(*f.problem);
  std::vector<Event> log;
  auto* crop = new Recorder(&log);
  s.handlers().emplace_back(crop);
  // Applies the parameter's present value at once, which is why the handler is off on the next
  // line, and then follows later changes, whether they come through configure or by assignment.
  Solver::followParameter(s.cropFan, *crop);
  EXPECT_FALSE(crop->enabled);
  Properties p;
  p.setParam("cropFan", true);
  s.configure(&p);
  EXPECT_TRUE(crop->enabled);
  s.cropFan = false;
  EXPECT_FALSE(crop->enabled);

  // A disabled handler's keys are not written; the block is written even when empty.
  Properties out;
  s.configuration(&out);
  ASSERT_NE(out.subProperties("EventHandlers"), nullptr);
  // Starts at 0 so that the 3 read further down can only come from the written properties.
  int level = 0;
  EXPECT_FALSE(out.subProperties("EventHandlers")->param("recorderLevel", level));
  s.cropFan = true;
  Properties out2;
  s.configuration(&out2);
  EXPECT_TRUE(out2.subProperties("EventHandlers")->param("recorderLevel", level));
  EXPECT_EQ(level, 3);
  // Destroys the recorder, so `crop` dangles from here on. The assignment that follows has no
  // expectation: it must simply not reach the destroyed handler.
  s.handlers().clear();  // the connection ends with the handler
  s.cropFan = false;
}

TEST(Solver, EndFiresAfterFailure) {
  SolverFixture f;
  RecordingOSSolver s(*f.problem);
  std::vector<Event> log;
  s.handlers().push_back(std::make_unique<Recorder>(&log));
  s.step = [](int, Selection const&) { return ProcessingError; };
  EXPECT_EQ(s.solve(nullptr), ProcessingError);
  ASSERT_FALSE(log.empty());
  // RunOutcomes asks only that the end event occurs; here it must also be the last one, even
  // though the very first step failed.
  EXPECT_EQ(log.back(), (Event{5, -1, -1}));
}

TEST(Configuration, RoundTrips) {
  SolverFixture f;
  auto makeSolver = [&] { return std::make_unique<RecordingOSSolver>(*f.problem); };
  // The terms own their functions through unique_ptr and so cannot be copied out of an initializer
  // list; they are pushed one by one and the list is moved.
  std::list<OptimizationProblem::RegTermOwning> entries;
  entries.push_back({0.125f, std::make_unique<L2Pow2>(std::unique_ptr<LinearResidual>{})});
  OptimizationProblem reg(*f.x, std::make_unique<L2Pow2>(nullptr, f.b.get()), std::move(entries));
  std::list<OptimizationProblem::RegTermOwning> entries2;
  // Weight 1 against the source's 0.125, and enabled against disabled below: the target matches
  // only if configure really carries both over.
  entries2.push_back({1.f, std::make_unique<L2Pow2>(std::unique_ptr<LinearResidual>{})});
  OptimizationProblem reg2(*f.x, std::make_unique<L2Pow2>(nullptr, f.b.get()), std::move(entries2));

  auto s1 = makeSolver();
  s1->maxIterations = 7;
  s1->subsetSize = 3;
  s1->nesterov = true;
  s1->forcePositivity = true;
  auto s2 = makeSolver();
  reg.regTerms().front().enabled = false;
  struct Case {
    char const* name;
    Configurable* source;
    Configurable* target;
  } const cases[] = {{"ordered-subsets solver", s1.get(), s2.get()}, {"problem", &reg, &reg2}};
  for (auto const& c : cases) {
    // Source to XML text, back to properties, into the target, and out again. Comparing the two
    // texts covers every key that is written without listing them here.
    Properties written;
    c.source->configuration(&written);
    auto read = PropertiesIO::loadFromString(PropertiesIO::toXml(written));
    ASSERT_TRUE(read) << c.name;
    c.target->configure(read.get());
    Properties again;
    c.target->configuration(&again);
    EXPECT_EQ(PropertiesIO::toXml(again), PropertiesIO::toXml(written)) << c.name;
  }
  Properties old;
  // The key in its other spelling is still read, with a mention in the log. The round trip left s2
  // at 3, so the 4 shows that the key was applied.
  old.setParam("subSetSize", 4);
  Log::ScopedCapture log;
  s2->configure(&old);
  EXPECT_TRUE(log->containsText("subSetSize"));
  EXPECT_EQ(s2->subsetSize.value(), 4);
}

/// Plain gradient steps x <- x - t grad F(x), written through an output expression.
class GradientStepSolver : public IterativeSolver {
public:
  GradientStepSolver(OptimizationProblem& p, double t) : IterativeSolver(p), m_t(t) {}
  float defaultInitValue() const override { return 0.f; }
  std::vector<float> costs;
  Status solveImpl(Progress* progress) override {
    SharedImageSet& x = m_problem.currentSolution();
    // The cost before the first step, so a run of n iterations leaves n + 1 entries.
    costs.push_back(m_problem.eval());
    return runIterations(
        [&](int) {
          // Variable(1) stands for the gradient's value at each voxel. The expression reads the
          // same x it is written to, and it is passed by address, so it has to live until gradient
          // returns.
          auto update = ImageMath::Array<SharedImageSet>(x) - m_t * ImageMath::Variable(1);
          Status s = m_problem.gradient(x, x, nullptr, &update);
          costs.push_back(m_problem.eval());
          return s;
        },
        progress);
  }

private:
  double m_t;
};

TEST(IterativeSolver, GradientStepsLowerTheCost) {
  DenseFixture f;
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}});
  auto b = floatSet({{2, 2, 1}, {2, 1, 1}}, {1, 2, -1, 0, 3, 1});
  LeastSquaresProblem p(*x, f.A(), *b);
  // For the symmetric matrix A^T A the operator norm is the largest eigenvalue, the steepest
  // curvature of the quadratic cost. The step is its inverse, since a step too long for that
  // direction would overshoot and could raise the cost.
  double const L = (f.MA.transpose() * f.MA).eval().operatorNorm();
  GradientStepSolver s(p, 1.0 / L);
  s.maxIterations = 6;
  ASSERT_EQ(s.solve(nullptr), Success);
  ASSERT_EQ(s.costs.size(), 7u);
  // Strictly less: a step that leaves the solution unchanged fails as well.
  for (std::size_t i = 1; i < s.costs.size(); ++i) EXPECT_LT(s.costs[i], s.costs[i - 1]) << i;
}

}  // namespace
}  // namespace Tessarin::CT::test
