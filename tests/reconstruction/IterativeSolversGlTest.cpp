// SART, MLEM and the generalized backprojection with the GPU projector on a 32^3 Shepp-Logan phantom seen
// from 45 views (a size llvmpipe runs in seconds).
#include "FDKTestSupport.h"
#include "reconstruction/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/solvers/GeneralizedBackprojection.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"
#include "simulation/SheppLogan.h"
#include "support/GlContext.h"

#include "Core/Log.h"
#include "Core/Properties.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin::CT {
namespace {

constexpr int kSize = 32;

std::unique_ptr<SharedImageSet> volume(bool phantom, float fill = 0.f) {
  std::unique_ptr<TypedImage<float>> mem;
  if (phantom) {
    SheppLogan s;
    s.setParameters(0, 5126, kSize, double(kSize), 1.0, 0);
    mem = s.createPhantom<float>(10, SheppLogan::m_ellipses.data());
  } else {
    mem = TypedImage<float>::create(Eigen::Vector3i::Constant(kSize), 1);
    std::fill(mem->pointer(), mem->pointer() + mem->elementCount(), fill);
  }
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

Test::ScanSpec scan() {
  Test::ScanSpec s;
  s.frames = 45;
  s.width = s.height = 48;
  s.detSizeX = s.detSizeY = 96;
  s.angleRange = 360.0 * 44 / 45;
  return s;
}

double rmse(SharedImageSet const& a, SharedImageSet const& b) {
  MemImage const* x = a.mem(0);
  MemImage const* y = b.mem(0);
  double s = 0;
  for (std::size_t i = 0; i < x->elementCount(); ++i) {
    double const d = x->elementAsDouble(i) - y->elementAsDouble(i);
    s += d * d;
  }
  return std::sqrt(s / double(x->elementCount()));
}

/// The error to the phantom after every iteration.
class ErrorLog : public EventHandler {
public:
  explicit ErrorLog(SharedImageSet const& truth) : m_truth(truth) {}
  std::vector<double> errors;

protected:
  void postIterationImpl(SharedImageSet& v, Event, Progress*) override { errors.push_back(rmse(v, m_truth)); }

private:
  SharedImageSet const& m_truth;
};

class IterativeSolversGl : public Tessarin::Test::GlTest {
protected:
  CT::Test::ShaderRepository m_shaders;
  std::unique_ptr<SharedImageSet> truth = volume(true);
  std::unique_ptr<SharedImageSet> projections = CT::Test::makeProjections(scan());

  void SetUp() override {
    GlTest::SetUp();
    if (IsSkipped()) return;
    GlCBCTProjector A(*truth, *projections);
    ASSERT_EQ(A.apply(*truth, *projections, nullptr), Success);
  }

  template <typename S>
  std::vector<double> run(float start, int subsetSize, int iterations) {
    auto x = volume(false, start);
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
    S solver(problem);
    solver.subsetSize = subsetSize;
    solver.maxIterations = iterations;
    auto* log = new ErrorLog(*truth);
    solver.handlers().emplace_back(log);
    double const initial = rmse(*x, *truth);
    EXPECT_EQ(solver.solve(nullptr), Success);
    log->errors.insert(log->errors.begin(), initial);
    return log->errors;
  }
};

TEST_F(IterativeSolversGl, SARTAndMLEMLowerTheErrorEveryIteration) {
  TESSARIN_REQUIRE_GL();
  for (auto const& [name, errors] : {std::pair{"SART", run<SART>(0.f, 9, 4)}, std::pair{"MLEM", run<MLEM>(1.f, 9, 4)}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(errors.size(), 5u);
    for (std::size_t i = 1; i < errors.size(); ++i) {
      EXPECT_TRUE(std::isfinite(errors[i]));
      EXPECT_LT(errors[i], errors[i - 1]) << "iteration " << i;
    }
    EXPECT_LT(errors.back(), 0.5 * errors.front());
    RecordProperty(std::string(name) + "FinalRmse", std::to_string(errors.back()));
  }
}

// With the constant-1 filter and normalisation the result is n, the number of selected frames, wherever
// A^T 1 is not 0, and 0 elsewhere; deselected frames do not count and the selection comes back.
TEST_F(IterativeSolversGl, GeneralizedBackprojectionOfOnesGivesTheFrameCount) {
  TESSARIN_REQUIRE_GL();
  Selection selected;
  for (int f = 0; f < 40; ++f) selected.setSelected(f, true);
  projections->setSelection(selected);
  auto x = volume(false);
  auto y = volume(false);
  GlCBCTProjector A(*x, *projections);
  ASSERT_EQ(A.applyAdjoint(ImageMath::Scalar<double>(1.0), *projections, *y, nullptr), Success);

  DummyDevelopmentProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
  ASSERT_TRUE(GeneralizedBackprojection::isCompatible(problem));
  GeneralizedBackprojection gbp(problem);
  gbp.filter = GeneralizedBackprojection::Ones;
  gbp.subsetSize = 16;
  ASSERT_EQ(gbp.solve(nullptr), Success);
  EXPECT_EQ(projections->selection(), selected);
  MemImage const* r = x->mem(0);
  MemImage const* w = y->mem(0);
  int reached = 0;
  for (std::size_t i = 0; i < r->elementCount(); ++i) {
    if (w->elementAsDouble(i) != 0.0) {
      ++reached;
      ASSERT_NEAR(r->elementAsDouble(i), 40.0, 40.0 * 1e-4) << "voxel " << i;
    } else {
      ASSERT_EQ(r->elementAsDouble(i), 0.0) << "voxel " << i;
    }
  }
  EXPECT_GT(reached, kSize * kSize * kSize / 2);
}

// The centre-ball filter ignores the data: its back-projection peaks at the volume centre.
TEST_F(IterativeSolversGl, GeneralizedBackprojectionOfTheCentreBallPeaksAtTheCentre) {
  TESSARIN_REQUIRE_GL();
  auto x = volume(false);
  DummyDevelopmentProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
  GeneralizedBackprojection gbp(problem);
  gbp.filter = GeneralizedBackprojection::ForwardProjectCenterBall;
  gbp.normalize = false;
  ASSERT_EQ(gbp.solve(nullptr), Success);
  MemImage const* r = x->mem(0);
  std::size_t best = 0;
  for (std::size_t i = 0; i < r->elementCount(); ++i)
    if (r->elementAsDouble(i) > r->elementAsDouble(best)) best = i;
  int const bx = int(best % kSize), by = int(best / kSize % kSize), bz = int(best / (kSize * kSize));
  EXPECT_GT(r->elementAsDouble(best), 0.0);
  EXPECT_LE(std::abs(bx - kSize / 2) + std::abs(by - kSize / 2) + std::abs(bz - kSize / 2), 3)
      << bx << " " << by << " " << bz;
}

TEST_F(IterativeSolversGl, GeneralizedBackprojectionRefusesWhatItCannotDo) {
  TESSARIN_REQUIRE_GL();
  auto x = volume(false, 7.f);
  DummyDevelopmentProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
  struct Case {
    int filter, subsetSize;
    std::string message;
  };
  for (auto const& c : {Case{7, 10, "\"filter\" 7"}, Case{0, 0, "\"subsetSize\" is 0"}}) {
    GeneralizedBackprojection gbp(problem);
    gbp.handler<Initializer>()->p_initialization = Initializer::None;  // x must show that nothing ran
    Properties p;
    gbp.configuration(&p);
    p.setParam("filter", c.filter);
    p.setParam("subsetSize", c.subsetSize);
    gbp.configure(&p);
    Log::ScopedCapture capture;
    EXPECT_EQ(gbp.solve(nullptr), WrongInput);
    EXPECT_TRUE(capture->containsText(c.message));
    EXPECT_EQ(x->mem(0)->elementAsDouble(0), 7.0);
  }
  LeastSquaresProblem ls(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
  EXPECT_FALSE(GeneralizedBackprojection::isCompatible(ls));
  GeneralizedBackprojection gbp(ls);
  Log::ScopedCapture capture;
  EXPECT_EQ(gbp.solve(nullptr), WrongInput);
  EXPECT_TRUE(capture->containsText("Problem not suitable for GeneralizedBackprojection."));

  // Round trip of its configuration.
  GeneralizedBackprojection a(problem);
  a.filter = GeneralizedBackprojection::ForwardProjectCenterBall;
  a.subsetSize = 33;
  a.normalize = false;
  Properties p;
  a.configuration(&p);
  GeneralizedBackprojection b(problem);
  b.configure(&p);
  Properties q;
  b.configuration(&q);
  EXPECT_EQ(p, q);
  EXPECT_EQ(b.filter.value(), GeneralizedBackprojection::ForwardProjectCenterBall);
}

}  // namespace
}  // namespace Tessarin::CT
