// The model handler with the host's model runner registered (a fixed linear filter): target matching,
// the data flow into the volume, and the refusals that keep the volume.
#include "ReconFixtures.h"

#include "reconstruction/IterativeSolver.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/handlers/MLVolumeInference.h"

#include "geometry/ConeBeamMetadata.h"

#include "ML/MachineLearningModel.h"

#include "Core/Log.h"
#include "Lib/AlgorithmFactory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Tessarin::CT {
namespace {

using test::floatSet;

// The subset steps only record the first voxel and never update the volume, so a change between
// two entries of seen comes from a handler.
class Scripted : public IterativeOSSolver {
public:
  explicit Scripted(OptimizationProblem& p) : IterativeOSSolver(p) {}
  float defaultInitValue() const override { return 1.f; }
  std::vector<double> seen;  // the first voxel before each subset step
  Status solveImpl(Progress* progress) override {
    return runIterations(
        [&](Selection const&) {
          seen.push_back(m_problem.currentSolution().mem(0)->elementAsDouble(0));
          return Success;
        },
        progress);
  }
};

/// Registers the host's ML factory for the test and writes a model "x -> 2 x + 1".
class MLVolumeInferenceTest : public ::testing::Test {
protected:
  // Registers the factory in the global registry, which takes ownership. The model file name
  // carries the process id, so test processes running in parallel don't overwrite each other's
  // model.
  void SetUp() override {
    b->components().add(std::make_unique<ConeBeamMetadata>());
    b->setModality(Data::XRAY);
    auto f = ML::createModelAlgorithmFactory();
    // The raw pointer has to be read before the move below empties f; TearDown() and unregister()
    // need it to name the factory to remove.
    m_factory = f.get();
    FactoryRegistry::get().addAlgorithmFactory(std::move(f));
    m_model = (std::filesystem::temp_directory_path() / ("tessarin-ml-" + std::to_string(::getpid()))).string();
    std::ofstream(m_model) << "tessarin-linear-filter 1\nsize 1 1 1\nweights 2\nbias 1\n";
  }
  // A test that already called unregister() leaves m_factory null, and the removal is then
  // skipped.
  void TearDown() override {
    if (m_factory) FactoryRegistry::get().removeAlgorithmFactory(m_factory);
    std::filesystem::remove(m_model);
  }
  void unregister() {
    FactoryRegistry::get().removeAlgorithmFactory(m_factory);
    m_factory = nullptr;
  }

  // Six single-voxel images act as six frames; with a subset size of 2 they give the three subsets
  // per iteration that the tables expect. Members are constructed in declaration order, so b and x
  // must stay above problem, which is built from them.
  std::unique_ptr<SharedImageSet> b = floatSet(std::vector<Eigen::Vector3i>(6, Eigen::Vector3i(1, 1, 1)));
  std::unique_ptr<SharedImageSet> x = floatSet({{2, 1, 1}});
  LeastSquaresProblem problem{*x, test::onesOperator(*x, *b), *b};
  AlgorithmFactory* m_factory = nullptr;
  std::string m_model;
};

TEST_F(MLVolumeInferenceTest, RunsAtItsTargetAndReplacesTheImages) {
  struct Case {
    EventHandler::Event target;
    std::vector<double> seen;  // 2 iterations x 3 subsets, volume starts at 1
    double final;
  };
  // One run of the model turns 1 into 2 * 1 + 1 = 3, and a second would give 7. The End target
  // matches in spite of its numbers 7 and 3, while iteration 5 is never reached in a run of two.
  // PreSubIteration 0, 2 fires before the third step of the first iteration, so entry 2 is the
  // first to see 3.
  std::vector<Case> const cases = {
      {{EventHandler::End, 7, 3}, {1, 1, 1, 1, 1, 1}, 3},
      {{EventHandler::PostIteration, 5, -1}, {1, 1, 1, 1, 1, 1}, 1},
      {{EventHandler::PreSubIteration, 0, 2}, {1, 1, 3, 3, 3, 3}, 3},
      {{EventHandler::Start, -1, -1}, {3, 3, 3, 3, 3, 3}, 3},
  };
  for (auto const& c : cases) {
    Scripted s(problem);
    s.maxIterations = 2;
    s.subsetSize = 2;
    s.handlers().push_back(std::make_unique<MLVolumeInference>(m_model, c.target));
    SharedImageSet* const identity = x.get();
    // Each solve sets the volume back to defaultInitValue(): the second case sees 1 although the
    // first one left 3 in x.
    ASSERT_EQ(s.solve(nullptr), Success);
    EXPECT_EQ(s.seen, c.seen);
    EXPECT_EQ(x.get(), identity);
    EXPECT_EQ(x->mem(0)->elementAsDouble(1), c.final);
  }
}

TEST_F(MLVolumeInferenceTest, FailuresKeepTheVolume) {
  Scripted s(problem);
  s.maxIterations = 1;
  s.handlers().push_back(std::make_unique<MLVolumeInference>("/nonexistent/model", EventHandler::Event{EventHandler::End, -1, -1}));
  {
    Log::ScopedCapture capture;
    // A model that can't be loaded doesn't fail the solve; the handler logs it and both voxels
    // keep their start value of 1.
    ASSERT_EQ(s.solve(nullptr), Success);
    EXPECT_TRUE(capture->containsText("the volume is kept"));
    EXPECT_EQ(test::flatten(*x), Eigen::VectorXf::Ones(2));
  }
  unregister();
  // The model file is valid this time, so the missing factory is the only reason for the refusal.
  s.handlers().back() = std::make_unique<MLVolumeInference>(m_model, EventHandler::Event{EventHandler::End, -1, -1});
  Log::ScopedCapture capture;
  ASSERT_EQ(s.solve(nullptr), Success);
  EXPECT_TRUE(capture->containsText(
      "Failed to find 'Apply Machine Learning Model'. Either ML plugin is not registered or data is not compatible."));
  EXPECT_EQ(test::flatten(*x), Eigen::VectorXf::Ones(2));
}

}  // namespace
}  // namespace Tessarin::CT
