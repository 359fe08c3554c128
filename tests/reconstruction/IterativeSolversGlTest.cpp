// SART, MLEM and the generalized backprojection with the GPU projector on a 32^3 Shepp-Logan phantom seen
// from 45 views (a size llvmpipe runs in seconds).
#include "FDKTestSupport.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/GeneralizedBackprojection.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/OSSolverSupport.h"
#include "reconstruction/solvers/SART.h"
#include "simulation/SheppLogan.h"
#include "support/EllipsoidPhantom.h"
#include "support/GlContext.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Mask.h"
#include "Lib/Progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <thread>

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

/// Inside where y < half the grid.
class LowerHalf : public Mask {
public:
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override { return p.y() < 8 ? 1 : 0; }
};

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

// CG on the GPU from its zero start (the set-up is one backprojection; the first step reads r as its search
// direction) approaches the phantom in every one of its first iterations.
TEST_F(IterativeSolversGl, CGLowersTheErrorEveryIteration) {
  TESSARIN_REQUIRE_GL();
  auto x = volume(false);
  LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
  CG solver(problem);
  solver.maxIterations = 4;
  auto* log = new ErrorLog(*truth);
  solver.handlers().emplace_back(log);
  double const initial = rmse(*x, *truth);
  ASSERT_EQ(solver.solve(nullptr), Success);
  ASSERT_EQ(log->errors.size(), 4u);
  double previous = initial;
  for (std::size_t i = 0; i < log->errors.size(); ++i) {
    EXPECT_LT(log->errors[i], previous) << "iteration " << i;
    previous = log->errors[i];
  }
  EXPECT_LT(log->errors.back(), 0.5 * initial);
  RecordProperty("CGFinalRmse", std::to_string(log->errors.back()));
}

/// Cancels the solve from another thread at the first event before a step (a subset step, or an iteration
/// step where there are no subsets) and counts the steps that finish afterwards.
class CancelBeforeAStep : public EventHandler {
public:
  CancelBeforeAStep(Progress& progress, bool subsets) : m_progress(progress), m_subsets(subsets) {}
  int stepsAfter = 0;

protected:
  void preIterationImpl(SharedImageSet&, Event, Progress*) override {
    if (!m_subsets) cancel();
  }
  void preSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const&) override { cancel(); }
  void postSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const&) override { stepsAfter += m_done; }
  void postIterationImpl(SharedImageSet&, Event, Progress*) override {
    if (!m_subsets) stepsAfter += m_done;
  }

private:
  void cancel() {
    if (m_done) return;
    m_done = true;
    std::thread([this] { m_progress.cancel(); }).join();
  }
  Progress& m_progress;
  bool const m_subsets;
  bool m_done = false;
};

// A cancellation that comes while a step runs (here: just as the one subset of all 45 frames starts) ends the solve
// with status 3 inside that step: the projector looks at the progress between its frames and passes, so no
// update reaches the volume and the step never finishes, where the drivers alone would only see it after the
// whole step (SART on a 512^3 grid went on for 21 s).
TEST_F(IterativeSolversGl, ACancellationEndsTheRunningStep) {
  TESSARIN_REQUIRE_GL();
  auto solveCancelled = [&](auto& solver, bool subsets, SharedImageSet const& x, float start) {
    Progress progress;
    auto* cancel = new CancelBeforeAStep(progress, subsets);
    solver.handlers().emplace_back(cancel);
    solver.maxIterations = 1;
    EXPECT_EQ(solver.solve(&progress), Cancelled);
    EXPECT_EQ(cancel->stepsAfter, 0);
    MemImage const* v = x.mem(0);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < v->elementCount(); ++i) changed += v->elementAsDouble(i) != start;
    EXPECT_EQ(changed, 0u) << "voxels updated after the cancellation";
  };
  {
    SCOPED_TRACE("SART");
    auto x = volume(false, 0.f);
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
    SART solver(problem);
    solver.subsetSize = -1;
    solveCancelled(solver, true, *x, 0.f);
  }
  {
    SCOPED_TRACE("MLEM");
    auto x = volume(false, 1.f);
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
    MLEM solver(problem);
    solver.subsetSize = -1;
    solveCancelled(solver, true, *x, 1.f);
  }
  {
    SCOPED_TRACE("CG");
    auto x = volume(false, 0.f);
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *projections), *projections);
    CG solver(problem);
    solveCancelled(solver, false, *x, 0.f);
  }
}

/// The projector's work buffers after every iteration; cancels the solve after the first when asked.
class HeldBuffers : public EventHandler {
public:
  HeldBuffers(GlCBCTProjector const& projector, Progress* cancel) : m_projector(projector), m_cancel(cancel) {}
  std::vector<std::size_t> bytes;

protected:
  void postIterationImpl(SharedImageSet&, Event, Progress*) override {
    bytes.push_back(m_projector.workBufferBytes());
    if (m_cancel) std::thread([this] { m_cancel->cancel(); }).join();
  }

private:
  GlCBCTProjector const& m_projector;
  Progress* m_cancel;
};

// What the projector keeps from call to call (render target, column tables and sums, footprint table) goes when
// a solve ends, finished or cancelled; the next solve makes it anew and gives the same volume bit for bit.
TEST_F(IterativeSolversGl, ASolveEndsWithTheProjectorsWorkBuffersReleased) {
  TESSARIN_REQUIRE_GL();
  auto check = [&](auto& solver, SharedImageSet& x, GlCBCTProjector const& A) {
    auto solveOnce = [&](Progress* cancel) {
      MemImage* v = x.get(0)->mem();
      std::fill_n(static_cast<float*>(v->data()), v->elementCount(), 0.f);
      x.get(0)->setDirtyMem();
      auto* held = new HeldBuffers(A, cancel);
      solver.handlers().emplace_back(held);
      Status const s = solver.solve(cancel);
      EXPECT_FALSE(held->bytes.empty());
      for (std::size_t b : held->bytes) EXPECT_GT(b, 0u) << "no work buffers counted while the solve runs";
      EXPECT_EQ(A.workBufferBytes(), 0u) << "work buffers kept after the solve";
      solver.handlers().pop_back();
      MemImage const* out = x.get(0)->mem();
      return std::make_pair(s, std::vector<float>(static_cast<float const*>(out->data()),
                                                  static_cast<float const*>(out->data()) + out->elementCount()));
    };
    auto const first = solveOnce(nullptr);
    auto const second = solveOnce(nullptr);
    EXPECT_EQ(first.first, Success);
    EXPECT_EQ(second.first, Success);
    EXPECT_TRUE(first.second == second.second) << "a solve after the release differs";
    Progress progress;
    EXPECT_EQ(solveOnce(&progress).first, Cancelled);
  };
  {
    SCOPED_TRACE("SART");
    auto x = volume(false, 0.f);
    auto owned = std::make_unique<GlCBCTProjector>(*x, *projections);
    GlCBCTProjector const& A = *owned;
    LeastSquaresProblem problem(*x, std::move(owned), *projections);
    SART solver(problem);
    solver.subsetSize = 9;
    solver.maxIterations = 2;
    check(solver, *x, A);
    EXPECT_GT(A.footprintColumnFrames(), 0) << "the solve went by columns";
  }
  {
    SCOPED_TRACE("CG");
    auto x = volume(false, 0.f);
    auto owned = std::make_unique<GlCBCTProjector>(*x, *projections);
    GlCBCTProjector const& A = *owned;
    LeastSquaresProblem problem(*x, std::move(owned), *projections);
    CG solver(problem);
    solver.maxIterations = 2;
    check(solver, *x, A);
  }
}

// SART's row sums A 1 and SART's and MLEM's column sums A^T 1 come from closed forms (ray chords through the
// box, summed ray densities) in place of a forward and a backprojection of ones. They must match those passes
// on the GPU: an odd, anisotropic, turned grid off the iso-centre, a shifted and rotated detector, a tilted orbit,
// rays that miss the box and a frame selection. A mask makes the passes shape the sums: then the projections
// of ones are taken.
TEST_F(IterativeSolversGl, ClosedFormRowAndColumnSumsEqualTheProjectionsOfOnes) {
  TESSARIN_REQUIRE_GL();
  CT::Test::ScanSpec s;
  s.frames = 13;
  s.width = 37;
  s.height = 29;
  s.detSizeX = 74;
  s.detSizeY = 24;  // the top and bottom slices lie above and below every cone
  s.angleRange = 290;
  s.detShearX = 6;
  auto b = CT::Test::makeProjections(s);
  auto& g = ConeBeamMetadata::get(*b)->geometry();
  g.detShearY = -4;
  g.detRotation = 7;
  g.angleTilt = 5;
  g.reconOffsetX = 3;
  g.reconOffsetY = -2;
  g.reconOffsetZ = 1.5;
  Selection selected;
  for (int f : {0, 2, 3, 7, 8, 12}) selected.setSelected(f, true);
  b->setSelection(selected);

  auto mem = TypedImage<float>::create(Eigen::Vector3i(21, 17, 13), 1);
  mem->setSpacing(Eigen::Vector3d(1.3, 1.1, 1.7), true);
  std::fill(mem->pointer(), mem->pointer() + mem->elementCount(), 1.f);
  auto ones = std::make_unique<SharedImageSet>();
  ones->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  Eigen::Affine3d pose(Eigen::AngleAxisd(0.35, Eigen::Vector3d(1, 2, 3).normalized()));
  pose.translation() = Eigen::Vector3d(2, 1, -1);
  ones->get(0)->setMatrixToWorld(pose.matrix());
  GlCBCTProjector A(*ones, *b);

  auto Rref = detail::cloneContainer(*b, PixelType::Float, 1);
  ASSERT_EQ(A.apply(*ones, *Rref, nullptr), Success);
  Status status = WrongInput;
  auto R = detail::rowSumsOfOnes(A, *ones, *b, status);
  ASSERT_TRUE(R);
  EXPECT_EQ(status, Success);
  ASSERT_EQ(R->size(), b->size());
  int hits = 0, misses = 0;
  for (int f = 0; f < b->size(); ++f) {
    SCOPED_TRACE(f);
    for (std::size_t k = 0; k < R->mem(f)->elementCount(); ++k) {
      double const r = R->mem(f)->elementAsDouble(k);
      if (!selected.isSelected(f, Selection::EmptyIsNone)) {
        ASSERT_EQ(r, 0.0) << "pixel " << k;
        continue;
      }
      ASSERT_NEAR(r, Rref->mem(f)->elementAsDouble(k), 1e-4 * 30) << "pixel " << k;
      ++(r > 0 ? hits : misses);
    }
  }
  EXPECT_GT(hits, 0);
  EXPECT_GT(misses, 0);

  auto Cref = detail::backProjectedOnes(A, *b, *ones, status);
  ASSERT_TRUE(Cref);
  auto C = detail::columnSumsOfOnes(A, *b, *ones, status);
  ASSERT_TRUE(C);
  EXPECT_EQ(status, Success);
  double largest = 0;
  for (std::size_t k = 0; k < Cref->mem(0)->elementCount(); ++k)
    largest = std::max(largest, Cref->mem(0)->elementAsDouble(k));
  ASSERT_GT(largest, 0);
  int reached = 0;
  for (std::size_t k = 0; k < C->mem(0)->elementCount(); ++k) {
    double const c = C->mem(0)->elementAsDouble(k), expected = Cref->mem(0)->elementAsDouble(k);
    ASSERT_NEAR(c, expected, 1e-5 * largest) << "voxel " << k;
    reached += expected > 0;
  }
  EXPECT_GT(reached, 0);
  EXPECT_LT(reached, int(C->mem(0)->elementCount()));

  // Behind a mask the closed forms do not hold; the solvers' sums then come from the passes.
  ones->get(0)->setMask(std::make_shared<LowerHalf>());
  EXPECT_FALSE(A.rowSumsOfOnes(*ones, *b));
  EXPECT_FALSE(A.columnSumsOfOnes(*b, *ones));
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

// The least-squares solvers on data their projector did not make: exact line integrals of an ellipsoid
// phantom (values 0 ... 2) through a wide cone (SDD / SID 1.3, a 40-degree fan and cone), on a grid that
// reaches beyond the field of view. The model error of the data must not grow into the volume with the
// iterations: CG's error inside the field at 40 iterations stays within 1.3 times its error at 20 and below
// 0.085 (the rays with the voxels' samples: 0.099, 1.40 times), and no voxel falls below -1 (a forward
// projection that is not the backprojection's transpose lets all of these happen: a checker pattern over the
// object).
namespace wide_cone {

using Tessarin::phantom::Ellipsoid;

constexpr int kN = 40;
std::vector<Ellipsoid> const kPhantom = {{{0, 0, 0}, {12, 11, 10}, 1.0},
                                         {{3, -2, 1}, {4, 3, 4}, 1.0},
                                         {{-4, 3, -1}, {2.5, 2.5, 3}, -0.6}};

Tessarin::CT::Test::ScanSpec scanSpec() {
  Tessarin::CT::Test::ScanSpec s;
  s.frames = 60;
  s.width = s.height = 40;
  s.sdd = 65;
  s.spd = 50;
  s.detSizeX = s.detSizeY = 2 * 65 * std::tan(20.0 * M_PI / 180);  // 40 degrees
  s.angleRange = 360.0 * 59 / 60;
  return s;
}


std::unique_ptr<SharedImageSet> zeroVolume() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i::Constant(kN), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  std::fill(mem->pointer(), mem->pointer() + mem->elementCount(), 0.f);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

/// Mean absolute error over the voxels every view sees (inside the field's radius and the cone's height at
/// the far side), and the least voxel of the whole grid.
struct Figures {
  double inField = 0, least = 0;
};

Figures figures(SharedImageSet const& x) {
  auto const* t = dynamic_cast<TypedImage<float> const*>(x.get(0)->mem());
  double const radius = 50 * std::sin(20.0 * M_PI / 180) - 1;
  double const halfHeight = (50 - radius) * std::tan(20.0 * M_PI / 180) - 1;
  double err = 0;
  int count = 0;
  float least = 0;
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int xi = 0; xi < kN; ++xi) {
        Eigen::Vector3d const c = Eigen::Vector3d(xi, y, z) - Eigen::Vector3d::Constant((kN - 1) / 2.0);
        float const v = t->pointer()[(std::size_t(z) * kN + y) * kN + xi];
        least = std::min(least, v);
        if (c.head<2>().norm() > radius || std::abs(c.z()) > halfHeight) continue;
        err += std::abs(v - Tessarin::phantom::phantomValue(kPhantom, c));
        ++count;
      }
  return {err / count, least};
}

/// The figures after every iteration.
class FigureLog : public EventHandler {
public:
  std::vector<Figures> after;

protected:
  void postIterationImpl(SharedImageSet& v, Event, Progress*) override { after.push_back(figures(v)); }
};

}  // namespace wide_cone

class LeastSquaresOnExactLineIntegrals : public Tessarin::Test::GlTest {
protected:
  CT::Test::ShaderRepository m_shaders;
  std::unique_ptr<SharedImageSet> b = CT::Test::makeProjections(wide_cone::scanSpec());

  void SetUp() override {
    GlTest::SetUp();
    if (IsSkipped()) return;
    Tessarin::CT::Test::fillLineIntegrals(*b, wide_cone::kPhantom);
  }

  template <typename S>
  std::vector<wide_cone::Figures> run(int iterations) {
    auto x = wide_cone::zeroVolume();
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
    S solver(problem);
    solver.maxIterations = iterations;
    auto* log = new wide_cone::FigureLog;
    solver.handlers().emplace_back(log);
    EXPECT_EQ(solver.solve(nullptr), Success);
    return log->after;
  }
};

TEST_F(LeastSquaresOnExactLineIntegrals, CGDoesNotAmplifyTheModelError) {
  TESSARIN_REQUIRE_GL();
  auto const f = run<CG>(40);
  ASSERT_EQ(f.size(), 40u);
  double const at20 = f[19].inField, at40 = f[39].inField;
  RecordProperty("CGInFieldMae20", std::to_string(at20));
  RecordProperty("CGInFieldMae40", std::to_string(at40));
  std::cout << "CG in-field MAE at 5 / 10 / 20 / 40: " << f[4].inField << " / " << f[9].inField << " / " << at20
            << " / " << at40 << ", least voxel " << f[39].least << "\n";
  EXPECT_LT(at20, 0.25) << "CG approaches the phantom";
  EXPECT_LE(at40, 1.3 * at20);
  EXPECT_LE(at40, 0.085);
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_GE(f[i].least, -1.0) << "iteration " << i + 1;
}

}  // namespace Tessarin::CT
