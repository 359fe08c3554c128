// The handlers with the GPU: SART with every handler on, the field-of-view crop on the CPU and the GPU,
// GPU memory streaming, and ASD-POCS against plain SART on a noisy Shepp-Logan phantom.
#include "FDKTestSupport.h"
#include "ReconFixtures.h"

#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/IsotropicTV.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/handlers/AsdPocs.h"
#include "reconstruction/handlers/CropFanEventHandler.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/handlers/LoggingHandler.h"
#include "reconstruction/handlers/MemoryManager.h"
#include "reconstruction/solvers/SART.h"
#include "simulation/SheppLogan.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

namespace Tessarin::CT {
namespace {

// Gives a one-image set of n^3 voxels of 1 mm, holding either the phantom as ground truth or zeros
// as the start of a reconstruction.
std::unique_ptr<SharedImageSet> volume(int n, bool phantom) {
  std::unique_ptr<TypedImage<float>> mem;
  if (phantom) {
    SheppLogan s;
    s.setParameters(0, 5126, n, double(n), 1.0, 0);
    mem = s.createPhantom<float>(10, SheppLogan::m_ellipses.data());
  } else {
    mem = TypedImage<float>::create(Eigen::Vector3i::Constant(n), 1);
    std::fill(mem->pointer(), mem->pointer() + mem->elementCount(), 0.f);
  }
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

Test::ScanSpec scan(int frames, int pixels) {
  Test::ScanSpec s;
  s.frames = frames;
  s.width = s.height = pixels;
  s.detSizeX = s.detSizeY = 2.0 * pixels;
  // Stops one step short of the full turn, so the last frame does not repeat the first: 30 frames
  // cover 348 degrees in 29 steps of 12.
  s.angleRange = 360.0 * (frames - 1) / frames;
  return s;
}

double rmse(SharedImageSet const& a, SharedImageSet const& b) {
  // Both sets must flatten to the same length; the differences are widened to double before
  // squaring and summing.
  Eigen::VectorXd const d = (test::flatten(a) - test::flatten(b)).cast<double>();
  return std::sqrt(d.squaredNorm() / double(d.size()));
}

/// The eight corner voxels lie outside every radius below sqrt(2) around an axis through the centre.
bool cornersAreZero(SharedImageSet const& x, int n) {
  MemImage const* m = x.mem(0);
  for (int z : {0, n - 1})
    for (int y : {0, n - 1})
      for (int xx : {0, n - 1})
        if (m->elementAsDouble((std::size_t(z) * n + y) * n + xx) != 0.0) return false;
  return true;
}

class HandlersGl : public Tessarin::Test::GlTest {
protected:
  // Held by the fixture, so the shader repository outlives every projector and solver a test body
  // creates.
  CT::Test::ShaderRepository m_shaders;
};

TEST_F(HandlersGl, SARTWithEveryHandlerOn) {
  TESSARIN_REQUIRE_GL();
  int const n = 24;
  auto truth = volume(n, true);
  auto b = CT::Test::makeProjections(scan(30, 32));
  // The data are projections of the truth made with the same projector, so the problem has a
  // consistent solution and the cost can fall far.
  ASSERT_EQ(GlCBCTProjector(*truth, *b).apply(*truth, *b, nullptr), Success);
  auto x = volume(n, false);
  LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
  SART sart(problem);
  sart.maxIterations = 2;
  sart.subsetSize = 10;  // 3 subsets
  // Extrapolated steps can push voxels below zero or outside the cropped region, so the checks on
  // the final volume also cover how the handlers act together.
  sart.nesterov = true;
  sart.forcePositivity = true;
  sart.cropFan = true;
  sart.handler<LoggingHandler>()->p_enableLogging = true;
  ASSERT_EQ(sart.solve(nullptr), Success);
  std::vector<double> const& history = sart.handler<LoggingHandler>()->m_costHistory;
  ASSERT_EQ(history.size(), 10u);
  for (double c : history) EXPECT_TRUE(std::isfinite(c));
  EXPECT_LT(history.back(), 0.2 * history.front());
  Eigen::VectorXf const v = test::flatten(*x);
  EXPECT_GE(v.minCoeff(), 0.f);
  EXPECT_TRUE(cornersAreZero(*x, n));
  // The error is measured against that of an all-zero volume, which is where the solver started.
  EXPECT_LT(rmse(*x, *truth), 0.6 * rmse(*volume(n, false), *truth));
}

// The same mask whether the volume is multiplied on the CPU (no GPU copy) or on the GPU.
TEST_F(HandlersGl, CropFanIsTheSameOnCpuAndGpu) {
  TESSARIN_REQUIRE_GL();
  int const n = 20;
  auto b = CT::Test::makeProjections(scan(8, 16));
  std::vector<Eigen::VectorXf> results;
  for (bool gpu : {false, true}) {
    auto x = volume(n, false);
    // With a constant 3 every voxel shows its mask directly: 0 if cropped, 3 if kept.
    test::setValues(*x, Eigen::VectorXf::Constant(n * n * n, 3.f));
    if (gpu) x->uploadGl();
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
    SART sart(problem);
    sart.cropFan = true;
    CropFanEventHandler& crop = *sart.handler<CropFanEventHandler>();
    // Calls the handler directly with the end event instead of running the solver, so nothing but
    // the crop touches the volume.
    crop.compute(*x, {EventHandler::End, -1, -1}, nullptr, Selection());
    // The handler must work where the data are: it neither uploads a volume that lives on the CPU
    // nor drops an existing GPU copy.
    EXPECT_EQ(x->get(0)->hasGl(), gpu);
    results.push_back(test::flatten(*x));
    EXPECT_TRUE(cornersAreZero(*x, n));
    EXPECT_EQ(x->mem(0)->elementAsDouble((std::size_t(n / 2) * n + n / 2) * n + n / 2), 3.0);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_GT((results[0].array() == 0.f).count(), 0);
  // More than a third of the 8000 voxels must survive, so a mask that crops nearly everything
  // cannot pass by being equal on both sides.
  EXPECT_GT((results[0].array() == 3.f).count(), n * n * n / 3);
}

/// Which projection frames hold a GPU copy whenever a subset event reaches it (after the memory manager).
class Residency : public EventHandler {
public:
  explicit Residency(SharedImageSet const& b) : m_b(b) {}
  std::vector<std::vector<bool>> pre, post, start;

protected:
  void startImpl(SharedImageSet&, Event, Progress*) override { start.push_back(snapshot()); }
  void preSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const&) override { pre.push_back(snapshot()); }
  void postSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const&) override { post.push_back(snapshot()); }

private:
  // One flag per frame in the order of the set, independent of the current selection.
  std::vector<bool> snapshot() const {
    std::vector<bool> r;
    for (SharedImage* image : m_b.images()) r.push_back(image->hasGl());
    return r;
  }
  SharedImageSet const& m_b;
};

// A solver whose sub-iterations succeed without doing anything, so whatever happens to the GPU
// copies comes from the handlers.
class Idle : public IterativeOSSolver {
public:
  using IterativeOSSolver::IterativeOSSolver;
  float defaultInitValue() const override { return 0.f; }
  Status solveImpl(Progress* progress) override {
    return runIterations([](Selection const&) { return Success; }, progress);
  }
};

TEST_F(HandlersGl, MemoryManagerStreamsSubsetsOnTheComputeThread) {
  TESSARIN_REQUIRE_GL();
  auto b = test::floatSet(std::vector<Eigen::Vector3i>(6, Eigen::Vector3i(2, 2, 1)));
  b->components().add(std::make_unique<ConeBeamMetadata>());
  b->setModality(Data::XRAY);
  auto x = test::floatSet({{2, 1, 1}});
  LeastSquaresProblem problem(*x, test::onesOperator(*x, *b), *b);
  Idle solver(problem);
  solver.maxIterations = 1;
  solver.subsetSize = 3;  // two subsets
  // The solver's handler list takes over the object; seen only looks into it and is valid as long
  // as the solver lives.
  auto* seen = new Residency(*b);
  solver.handlers().emplace_back(seen);
  MemoryManager& memory = *solver.handler<MemoryManager>();

  // Default: the whole set goes up at the start.
  ASSERT_EQ(solver.solve(nullptr), Success);
  EXPECT_EQ(seen->start.back(), std::vector<bool>(6, true));

  // Changing the option on a thread without a GL context does no GL work there; the next start does it.
  std::thread([&] { memory.p_memoryManagement = MemoryManager::StreamToGL; }).join();
  EXPECT_TRUE(memory.hasPendingChange());
  // The frames uploaded by the first solve are still on the GPU, as the changed option has only
  // been noted.
  EXPECT_TRUE(b->get(0)->hasGl());
  Selection kept;
  for (int i = 0; i < 6; ++i) kept.setSelected(i, true);
  // Solving by subsets works through the selection of b, so a known selection is set here and
  // compared after the solve.
  b->setSelection(kept);
  ASSERT_EQ(solver.solve(nullptr), Success);
  EXPECT_FALSE(memory.hasPendingChange());
  EXPECT_EQ(seen->start.back(), std::vector<bool>(6, false));
  // The recorder is not reset between the solves: two subsets in each of two runs give four
  // entries, and indices 2 and 3 belong to the streaming run.
  ASSERT_EQ(seen->pre.size(), 4u);
  for (std::size_t k = 2; k < 4; ++k) {
    // Just the subset's three frames may be on the GPU during its step, and after it none.
    int const inSubset = std::count(seen->pre[k].begin(), seen->pre[k].end(), true);
    EXPECT_EQ(inSubset, 3) << "subset " << k;
    EXPECT_EQ(seen->post[k], std::vector<bool>(6, false)) << "subset " << k;
  }
  EXPECT_NE(seen->pre[2], seen->pre[3]);  // each subset brings its own frames
  EXPECT_EQ(b->selection(), kept);
}

// ASD-POCS lowers both the TV and the error of plain SART on noisy data.
TEST_F(HandlersGl, AsdPocsBeatsPlainSartOnNoisyData) {
  TESSARIN_REQUIRE_GL();
  int const n = 64;
  auto truth = volume(n, true);
  auto b = CT::Test::makeProjections(scan(90, 64));
  ASSERT_EQ(GlCBCTProjector(*truth, *b).apply(*truth, *b, nullptr), Success);
  {
    Eigen::VectorXf p = test::flatten(*b);
    std::mt19937 rng(3);
    // The standard deviation is a fifth of the largest projection value, enough for plain SART to
    // carry visible noise into the volume; the fixed seed keeps the comparison repeatable.
    std::normal_distribution<float> noise(0.f, 0.2f * p.cwiseAbs().maxCoeff());
    for (Eigen::Index i = 0; i < p.size(); ++i) p[i] += noise(rng);
    test::setValues(*b, p);
  }
  auto run = [&](bool tv, SharedImageSet& x) {
    // Declared before the solver that refers to it, so it is destroyed after it. Both variants
    // start from a zero volume, use the same noisy data and take the same three iterations of 90 /
    // 15 = 6 subsets.
    std::unique_ptr<OptimizationProblem> problem;
    if (tv) {
      problem = std::make_unique<LeastSquaresIsotropicTV>(x, std::make_unique<GlCBCTProjector>(x, *b), *b);
      problem->regTerms().front().factor = 0.01f;
    } else {
      problem = std::make_unique<LeastSquaresProblem>(x, std::make_unique<GlCBCTProjector>(x, *b), *b);
    }
    SART sart(*problem);
    sart.maxIterations = 3;
    sart.subsetSize = 15;
    if (tv) {
      // Nothing here switches the handler on; it is expected to be enabled because the problem
      // carries a TV term.
      EXPECT_TRUE(sart.handler<AsdPocs>()->enabled);
      sart.handler<AsdPocs>()->numAdsPocsIterations = 10;
    }
    EXPECT_EQ(sart.solve(nullptr), Success);
  };
  auto plain = volume(n, false), regularised = volume(n, false);
  run(false, *plain);
  run(true, *regularised);
  IsotropicTV tvPlain(*plain), tvReg(*regularised);
  double const errPlain = rmse(*plain, *truth), errReg = rmse(*regularised, *truth);
  // Writes the figures into the test report, so a shrinking margin can be seen even while the test
  // passes.
  RecordProperty("rmsePlain", std::to_string(errPlain));
  RecordProperty("rmseAsdPocs", std::to_string(errReg));
  RecordProperty("tvPlain", std::to_string(tvPlain.eval(*plain)));
  RecordProperty("tvAsdPocs", std::to_string(tvReg.eval(*regularised)));
  EXPECT_TRUE(std::isfinite(errReg));
  // The TV has to drop by at least a tenth, while for the error any improvement counts. Both are
  // needed, since a volume smoothed too far would have a low TV but a larger error.
  EXPECT_LT(tvReg.eval(*regularised), 0.9f * tvPlain.eval(*plain));
  EXPECT_LT(errReg, errPlain);
}

}  // namespace
}  // namespace Tessarin::CT
