// Optimisation over a generator's parameters, with a cost whose maximum is known in closed form: the
// negative squared distance of the generator's parameter vector from a target vector.
#include "registration/GeometryGeneratorOptimizingAlgorithm.h"

#include "Core/Log.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryGeneratorParameterWrapper.h"
#include "geometry/TransformationGenerators.h"
#include "plugin/Registration.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// Replaces the image-based cost with a parabola and records, at each evaluation, which frame had
// the focus and how many were selected, so the tests can check both the optimum and the way the
// frames were walked.
class QuadraticFit : public GeometryGeneratorOptimizingAlgorithm {
public:
  explicit QuadraticFit(SharedImageSet* set) : GeometryGeneratorOptimizingAlgorithm(set), m_set(set) {}

  // Returns 0 when every x[i] equals its target and a negative value otherwise: a single parameter
  // at 0 with target -0.4 costs -0.16. The third argument is ignored.
  double evaluate(int n, double const* x, double*) override {
    // The hook runs before anything is recorded, yet the rest of the evaluation still follows, so
    // a frame cancelled from here is counted as visited.
    if (onEvaluate) onEvaluate();
    optimisedFrames.insert(m_set->focus());
    selectionsSeen.insert(m_set->selection().size());
    // The cost depends on x alone; writing x into the generator is what lets generatorValues read
    // the outcome of a run.
    parameterWrapper()->deserialize(x);
    double c = 0;
    for (int i = 0; i < n; ++i) c -= (x[i] - target(i)) * (x[i] - target(i));
    return c;
  }
  // Cycles through -0.4, 0.1 and 0.6, so neighbouring parameters have different targets and
  // swapped ones would show; none is 0, so a parameter left at zero misses its target.
  static double target(int i) { return 0.5 * (i % 3) - 0.4; }

  std::set<int> optimisedFrames;
  // Distinct selection sizes, not frame numbers: {1} means that no evaluation saw more than one
  // selected frame.
  std::set<int> selectionsSeen;
  std::function<void()> onEvaluate;

private:
  // Not owned; the set must outlive the algorithm.
  SharedImageSet* m_set;
};

// With modern false the set keeps its legacy geometry, for which the algorithm hides its generator
// parameters and refuses to run.
std::unique_ptr<SharedImageSet> coneBeamSet(int frames, bool modern) {
  // The factory is shared by the whole test process, so the types are registered only if this one,
  // standing for the group, is not there yet.
  if (!geometryGeneratorFactory().hasType("RelativeGlobalTransformationGenerator"))
    Registration::registerGeometryGenerators();
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::XRAY);
  for (int i = 0; i < frames; ++i)
    set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1))));
  ConeBeamMetadata& md = CT::Utils::makeConeBeamData(*set);
  md.geometry().sourceDetDistance = 1000;
  md.geometry().sourcePatDistance = 500;
  md.geometry().detSizeX = md.geometry().detSizeY = 100;
  md.geometry().useMatrices = false;
  // Comes after the distances and detector size are set, so that the generator geometry starts
  // from them.
  if (modern) md.syncToModernGeometry();
  return set;
}

/// Per-frame rigid transformations edited as iso rotation and offset: six values per frame.
void perFrameIsoParameters(SharedImageSet& set) {
  // Needs the per-frame generator to be selected already, so callers assign p_generatorId first. A
  // failed ASSERT leaves only this helper, not the calling test.
  auto* gen = dynamic_cast<RelativePerFrameTransformationGenerator*>(ConeBeamMetadata::get(set)->selectedGenerator()->value().get());
  ASSERT_TRUE(gen);
  for (int k = 0; k < set.size(); ++k)
    if (auto* setup = gen->transformationSetup(k)) (*setup)->p_useIsoCenterParameters = true;
}

// Builds a new wrapper on each call and so reads what the selected generator holds now. With the
// per-frame generator the values are those of the selected frame, so callers select one frame
// before asking.
std::vector<double> generatorValues(SharedImageSet& set) {
  auto w = ConeBeamMetadata::get(set)->selectedGenerator()->value()->createParameterWrapper(set);
  std::vector<double> v(std::size_t(w->dim()));
  w->serialize(v.data());
  return v;
}

}  // namespace

TEST(GeometryGeneratorOptimizingAlgorithm, ParametersAreHiddenWithoutGeneratorGeometry) {
  auto legacy = coneBeamSet(2, false);
  auto modern = coneBeamSet(2, true);
  SharedImageSet plain;
  struct Case {
    char const* name;
    SharedImageSet* set;
    bool hidden;
  } const cases[] = {{"legacy", legacy.get(), true}, {"no metadata", &plain, true}, {"modern", modern.get(), false}};
  for (Case const& c : cases) {
    QuadraticFit a(c.set);
    EXPECT_EQ(a.p_generatorId.attribute("hidden").has_value(), c.hidden) << c.name;
    EXPECT_EQ(a.p_sequentialMode.attribute("hidden").has_value(), c.hidden) << c.name;
  }
  QuadraticFit a(modern.get());
  std::string const values = a.p_generatorId.attribute("values").value_or("");
  EXPECT_EQ(a.p_generatorId.paramType(), 9);
  for (char const* id : {"ParametricGeometryGenerator", "SnapshotGenerator", "RelativeGlobalTransformationGenerator"})
    EXPECT_NE(values.find(id), std::string::npos) << id;
  // The comma in the compared text shows that "none" is a list entry of its own, placed last.
  EXPECT_EQ(values.substr(values.size() - 5), ",none");
}

TEST(GeometryGeneratorOptimizingAlgorithm, ChoosingAGeneratorAddsAndRemovesIt) {
  auto set = coneBeamSet(3, true);
  ConeBeamMetadata& md = *ConeBeamMetadata::get(*set);
  int const before = md.numGenerators();
  QuadraticFit a(set.get());
  // The assignment itself adds the generator; compute() is not needed for it.
  a.p_generatorId = std::string("RelativeGlobalTransformationGenerator");
  ASSERT_FALSE(a.addedGeneratorKey().empty());
  // A snapshot of the geometry first, then the new generator, selected, with iso-centre parameters on.
  EXPECT_EQ(md.numGenerators(), before + 2);
  auto* selected = md.selectedGenerator();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->value()->id(), "RelativeGlobalTransformationGenerator");
  auto* relative = dynamic_cast<RelativeGlobalTransformationGenerator*>(selected->value().get());
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->p_transformationSetup->p_useIsoCenterParameters.value());
  // The generator's edits reach the algorithm's observers.
  int changes = 0;
  auto link = a.signalParametersChanged.connect(nullptr, [&] { ++changes; });
  relative->p_transformationSetup->p_keepSourceFixedRelativeToDetector = false;
  EXPECT_GT(changes, 0);
  link->disconnect();

  // Another algorithm asking for the type already selected adds nothing.
  QuadraticFit b(set.get());
  b.p_generatorId = std::string("RelativeGlobalTransformationGenerator");
  EXPECT_TRUE(b.addedGeneratorKey().empty());
  EXPECT_EQ(md.numGenerators(), before + 2);
  // Back to "none": the added generator goes, nothing comes.
  a.p_generatorId = std::string("none");
  EXPECT_TRUE(a.addedGeneratorKey().empty());
  // One fewer, not two: the added generator is removed but the snapshot taken along with it stays.
  EXPECT_EQ(md.numGenerators(), before + 1);
  // An unknown name: the factory says so, nothing is added.
  Log::ScopedCapture capture;
  a.p_generatorId = std::string("NoSuchGenerator");
  EXPECT_TRUE(a.addedGeneratorKey().empty());
  EXPECT_TRUE(capture->containsText("NoSuchGenerator is not a registered type."));
}

TEST(GeometryGeneratorOptimizingAlgorithm, RefusedRuns) {
  auto modern = coneBeamSet(2, true);
  auto legacy = coneBeamSet(2, false);
  {
    QuadraticFit a(modern.get());  // "none": no optimiser, nothing changed
    std::vector<double> const before = generatorValues(*modern);
    a.compute();
    EXPECT_EQ(a.status(), Algorithm::Error);
    EXPECT_EQ(generatorValues(*modern), before);
  }
  {
    // Opened before the algorithm is built, so the message is caught whichever of the following
    // steps logs it.
    Log::ScopedCapture capture;
    QuadraticFit a(legacy.get());
    a.p_generatorId = std::string("RelativeGlobalTransformationGenerator");
    a.compute();
    EXPECT_EQ(a.status(), Algorithm::Error);
    EXPECT_TRUE(capture->containsText("Legacy geometry detected, cannot create optimizer"));
  }
}

TEST(GeometryGeneratorOptimizingAlgorithm, AllFramesAtOnceReachTheMaximum) {
  auto set = coneBeamSet(3, true);
  QuadraticFit a(set.get());
  a.p_generatorId = std::string("RelativeGlobalTransformationGenerator");
  a.compute();
  ASSERT_EQ(a.status(), Algorithm::Success);
  std::vector<double> const v = generatorValues(*set);
  // An empty vector would let the loop below pass without checking anything.
  ASSERT_FALSE(v.empty());
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], QuadraticFit::target(int(i)), 1e-3) << i;
  // What stays is the optimiser's best.
  EXPECT_NEAR(a.optimizer()->bestCost(), 0.0, 1e-5);
}

TEST(GeometryGeneratorOptimizingAlgorithm, SequentialModeOptimisesSelectedFramesOneByOne) {
  auto set = coneBeamSet(7, true);
  QuadraticFit a(set.get());
  a.p_sequentialMode = true;
  a.p_generatorId = std::string("RelativePerFrameTransformationGenerator");
  perFrameIsoParameters(*set);
  // Frame 3 lies between the two frames to be optimised but is not selected in the run, so its
  // values serve as the control.
  set->setSelection(Selection({3}, 3));
  std::vector<double> const untouched = generatorValues(*set);
  ASSERT_EQ(untouched.size(), 6u);
  // The focus starts on frame 0, which is not selected and so must not be optimised.
  set->setSelection(Selection({2, 5}, 0));
  std::vector<int> visited;
  // Connected after the selection is set and disconnected right after the run, so only the focus
  // changes made by compute() are recorded.
  auto link = set->signalSelectionChanged.connect(nullptr, [&] { visited.push_back(set->focus()); });
  a.compute();
  link->disconnect();
  ASSERT_EQ(a.status(), Algorithm::Success);
  EXPECT_EQ(a.optimisedFrames, (std::set<int>{2, 5}));
  EXPECT_EQ(a.selectionsSeen, (std::set<int>{1}));  // one frame selected while it is optimised
  // The focus steps through all frames from the first selected to the last, 3 and 4 included,
  // although only 2 and 5 are evaluated.
  EXPECT_EQ(visited, (std::vector<int>{2, 3, 4, 5}));
  // The selection is restored after the run, but the focus stays on the last optimised frame
  // instead of going back to 0.
  EXPECT_EQ(set->focus(), 5);
  EXPECT_EQ(set->selection().selectedIndices(), (std::vector<int>{2, 5}));
  // Each optimised frame's own setup reached the target; the others were left alone.
  for (int k : {2, 5}) {
    set->setSelection(Selection({k}, k));
    std::vector<double> const v = generatorValues(*set);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], QuadraticFit::target(int(i)), 1e-3) << k << " " << i;
  }
  set->setSelection(Selection({3}, 3));
  // Compared exactly, without a tolerance, because frame 3 must not have been written at all.
  EXPECT_EQ(generatorValues(*set), untouched);
}

TEST(GeometryGeneratorOptimizingAlgorithm, CancelledSequentialRunEndsCancelled) {
  auto set = coneBeamSet(4, true);
  Progress progress;
  QuadraticFit a(set.get());
  a.setProgress(&progress);
  a.p_sequentialMode = true;
  a.p_generatorId = std::string("RelativePerFrameTransformationGenerator");
  perFrameIsoParameters(*set);
  a.onEvaluate = [&] { progress.cancel(); };
  a.compute();
  EXPECT_EQ(a.status(), Algorithm::Cancelled);
  // The set has four frames, but the cancel during frame 0 ends the run before another frame is
  // evaluated.
  EXPECT_EQ(a.optimisedFrames, (std::set<int>{0}));
}
