// The iterative solvers on a scan about the grid's x, y or z, with the detector upright or turned 2 degrees in its
// plane (a calibrated C-arm's matrices): a scan about x or y is solved in the grid turned so that the axis is its
// z, where the footprints go by columns, and handed back in the caller's layout. Each result is checked against
// the same algorithm in double over a CPU matrix of the voxels' exact box line integrals
// (BoxLineIntegralModel.h), voxel by voxel at the same physical place; the turn is no part of that reference.
#include "BoxLineIntegralModel.h"
#include "FDKTestSupport.h"
#include "reconstruction/EventHandler.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/ProjectionSets.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"
#include "support/GlContext.h"
#include "support/GridPose.h"

#include "Lib/CroppingMask.h"

#include "Lib/Progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace Tessarin::CT {
namespace turned_solve_test {

constexpr int kViews = 24, kPixels = 32;
constexpr double kVoxel = 1.0;  // mm; a pixel is 1 mm at the rotation axis
// The world's box of voxels, a different count along each axis: a grid turned back along the wrong axes cannot
// hold it.
CT::Test::BoxGrid const kWorld{16, kVoxel, 14, 12};

CT::Test::ScanSpec scanSpec(double roll) {
  CT::Test::ScanSpec s;
  s.frames = kViews;
  s.width = s.height = kPixels;
  s.spd = 300;
  s.sdd = 600;
  s.detSizeX = s.detSizeY = 64;
  s.angleRange = 360.0 * (kViews - 1) / kViews;
  s.detRotation = roll;
  return s;
}

// An object with no symmetry along any axis: an off-centre ellipsoid, a denser block beside it, a small bright
// insert. The grid's mean over each voxel (4^3 samples), in the world's voxel order.
Eigen::VectorXd phantom(CT::Test::BoxGrid const& g) {
  auto value = [](Eigen::Vector3d const& p) {
    double v = 0;
    Eigen::Vector3d const e = (p - Eigen::Vector3d(1.5, -1.0, 0.5)).cwiseQuotient(Eigen::Vector3d(5.5, 4.0, 3.0));
    if (e.squaredNorm() <= 1) v += 1.0;
    if (p.x() > -6.5 && p.x() < -2.5 && p.y() > 1.5 && p.y() < 6.0 && p.z() > -5.0 && p.z() < -1.0) v += 0.6;
    if ((p - Eigen::Vector3d(3.0, 2.0, 3.5)).norm() < 1.6) v += 1.5;
    return v;
  };
  Eigen::VectorXd t(Eigen::Index(g.size()));
  Eigen::Vector3i const n = g.counts();
  for (int z = 0; z < n.z(); ++z)
    for (int y = 0; y < n.y(); ++y)
      for (int x = 0; x < n.x(); ++x) {
        double v = 0;
        for (int k = 0; k < 64; ++k)
          v += value(g.centre(x, y, z) +
                     (Eigen::Vector3d(k & 3, (k >> 2) & 3, k >> 4) - Eigen::Vector3d::Constant(1.5)) * (g.voxel / 4));
        t[Eigen::Index(g.index(x, y, z))] = v / 64;
      }
  return t;
}

// The grid's pose: which of its axes is the world's z, the scan's rotation axis.
Eigen::Matrix3d pose(int axis) {
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  if (axis == 1) R << 1, 0, 0, 0, 0, -1, 0, 1, 0;  // the grid's y is the world's z
  if (axis == 0) R << 0, 0, -1, 0, 1, 0, 1, 0, 0;  // the grid's x is the world's z
  return R;
}

// The posed grid's voxel counts: along each of its axes the world's along the axis it lies on.
Eigen::Vector3i gridCounts(CT::Test::BoxGrid const& g, Eigen::Matrix3d const& R) {
  Eigen::Vector3i n;
  for (int a = 0; a < 3; ++a) {
    Eigen::Index w;
    R.col(a).cwiseAbs().maxCoeff(&w);
    n[a] = g.counts()[w];
  }
  return n;
}

// For every voxel of the posed grid (x fastest), the index of the world voxel at its place.
std::vector<Eigen::Index> worldIndices(CT::Test::BoxGrid const& g, Eigen::Matrix3d const& R) {
  std::vector<Eigen::Index> out;
  Eigen::Vector3i const n = gridCounts(g, R);
  Eigen::Vector3d const half = (n.cast<double>() - Eigen::Vector3d::Ones()) / 2.0;
  Eigen::Vector3d const worldHalf = (g.counts().cast<double>() - Eigen::Vector3d::Ones()) / 2.0;
  for (int k = 0; k < n.z(); ++k)
    for (int j = 0; j < n.y(); ++j)
      for (int i = 0; i < n.x(); ++i) {
        Eigen::Vector3d const w = R * ((Eigen::Vector3d(i, j, k) - half) * g.voxel);
        Eigen::Vector3i const q = (w / g.voxel + worldHalf).array().round().cast<int>();
        out.push_back(Eigen::Index(g.index(q.x(), q.y(), q.z())));
      }
  return out;
}

// A set of the one image `mem`, its axes turned by R in the world.
std::unique_ptr<SharedImageSet> posed(std::unique_ptr<MemImage> mem, Eigen::Matrix3d const& R) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(mem)));
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = R;
  set->get(0)->setMatrixToWorld(m);
  return set;
}

// A volume in the posed grid on the CPU, voxel v holding value(world index of v).
template <typename F>
std::unique_ptr<SharedImageSet> volume(Eigen::Matrix3d const& R, std::vector<Eigen::Index> const& at, F value) {
  auto mem = TypedImage<float>::create(gridCounts(kWorld, R), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
  for (std::size_t v = 0; v < at.size(); ++v) mem->pointer()[v] = float(value(at[v]));
  return posed(std::move(mem), R);
}

enum class Algorithm { Sart, Cg, Mlem };

struct Outcome {
  std::vector<float> voxels;  // the caller's grid, x fastest
  int turnedAxis = -1;
  long long columnFrames = 0;
  Eigen::Matrix4d matrixToWorld;
  Eigen::Vector3i size;
};

constexpr int kIterations = 3, kCgIterations = 8, kSubset = 6;

Outcome solve(Algorithm a, SharedImageSet& b, SharedImageSet& x, bool turn, bool keepStart = false) {
  auto projector = std::make_unique<GlCBCTProjector>(x, b);
  GlCBCTProjector const* counted = projector.get();
  LeastSquaresProblem problem(x, std::move(projector), b);
  std::unique_ptr<IterativeSolver> solver;
  if (a == Algorithm::Sart) solver = std::make_unique<SART>(problem);
  if (a == Algorithm::Cg) solver = std::make_unique<CG>(problem);
  if (a == Algorithm::Mlem) solver = std::make_unique<MLEM>(problem);
  if (auto* os = dynamic_cast<IterativeOSSolver*>(solver.get())) os->subsetSize = kSubset;
  solver->maxIterations = a == Algorithm::Cg ? kCgIterations : kIterations;
  solver->setTurnedGrid(turn);
  if (keepStart) solver->handler<Initializer>()->p_initialization = Initializer::None;
  Outcome r;
  EXPECT_EQ(solver->solve(nullptr), Success);
  r.turnedAxis = solver->turnedAxis();
  r.columnFrames = counted->footprintColumnFrames();
  SharedImage const& out = *x.get(0);
  r.matrixToWorld = out.matrixToWorld();
  r.size = Eigen::Vector3i(out.descriptor().width(), out.descriptor().height(), out.descriptor().slices());
  auto const* typed = dynamic_cast<TypedImage<float> const*>(out.mem());
  if (typed) r.voxels.assign(typed->pointer(), typed->pointer() + typed->elementCount());
  return r;
}

class TurnedSolve : public Tessarin::Test::GlTest {
protected:
  CT::Test::ShaderRepository m_shaders;
};

// SART, CG and MLEM about each grid axis with an upright and a turned detector. About x or y the solve runs turned
// (the caller's axis reported) and every frame of every pass goes by columns; each result lies within 5 % (L2) of
// the same algorithm in double over the boxes, voxel by voxel at the same physical place, in the caller's size and
// pose (the box has another count along each axis, the phantom no symmetry: a grid handed back along the wrong
// axes, or turned the wrong way, cannot match). A start of the caller's goes into the turned grid with the rest;
// CG twice gives the same bits. Untuned, the turned detector's scan about y takes the general footprints.
TEST_F(TurnedSolve, EveryAxisAndDetectorMatchesTheBoxModelByColumns) {
  TESSARIN_REQUIRE_GL();
  CT::Test::BoxGrid const& g = kWorld;
  Eigen::VectorXd const truth = phantom(g);
  for (double roll : {0.0, 2.0}) {
    auto b = CT::Test::makeProjections(scanSpec(roll));
    CT::Test::SparseRows const A = CT::Test::boxLineIntegralMatrix(*b, g, 3);
    Eigen::VectorXd const y = A * truth;
    for (int f = 0; f < kViews; ++f)
      for (int k = 0; k < kPixels * kPixels; ++k)
        b->get(f)->typedMem<float>()->pointer()[k] = float(y[Eigen::Index(f * kPixels * kPixels + k)]);
    ProjectionSets sets(&ConeBeamMetadata::get(*b)->geometry());
    sets.compute(kViews, kSubset);
    Eigen::VectorXd const zero = Eigen::VectorXd::Zero(A.cols());
    Eigen::VectorXd const sart = CT::Test::referenceSart(A, y, kViews, sets.sets, kIterations, zero);
    Eigen::VectorXd const cg = CT::Test::referenceCg(A, y, kCgIterations);
    Eigen::VectorXd const mlem = CT::Test::referenceMlem(A, y, kViews, sets.sets, kIterations);
    // A start with values of its own, for SART: copied into the turned grid with the rest.
    Eigen::VectorXd start(A.cols());
    for (Eigen::Index i = 0; i < start.size(); ++i) start[i] = 0.3 * truth[(i * 7 + 3) % start.size()];
    Eigen::VectorXd const sartFromStart = CT::Test::referenceSart(A, y, kViews, sets.sets, kIterations, start);

    for (int axis : {0, 1, 2}) {
      Eigen::Matrix3d const R = pose(axis);
      std::vector<Eigen::Index> const at = worldIndices(g, R);
      struct Solve {
        char const* name;
        Algorithm algorithm;
        Eigen::VectorXd const* reference;
        Eigen::VectorXd const* start;
        int passes;  // forward and transpose passes over every frame, at the least
      };
      for (Solve const& s : {Solve{"SART", Algorithm::Sart, &sart, nullptr, 2 * kIterations},
                             Solve{"SART from a start", Algorithm::Sart, &sartFromStart, &start, 2 * kIterations},
                             Solve{"CG", Algorithm::Cg, &cg, nullptr, 2 * kCgIterations},
                             Solve{"MLEM", Algorithm::Mlem, &mlem, nullptr, 2 * kIterations}}) {
        SCOPED_TRACE(std::string(s.name) + ", axis " + char('x' + axis) + ", roll " + std::to_string(roll));
        auto const initial = [&](Eigen::Index w) { return s.start ? (*s.start)[w] : 0.0; };
        if (s.start && roll == 0) continue;
        std::vector<Outcome> runs;
        // CG, the most passes, twice: the same bits.
        for (int twice = 0; twice < (s.algorithm == Algorithm::Cg ? 2 : 1); ++twice) {
          auto x = volume(R, at, initial);
          runs.push_back(solve(s.algorithm, *b, *x, true, s.start != nullptr));
        }
        Outcome const& r = runs[0];
        ASSERT_EQ(r.voxels.size(), at.size());
        EXPECT_EQ(r.turnedAxis, axis == 2 ? -1 : axis);
        EXPECT_GE(r.columnFrames, (long long)(s.passes) * kViews) << "frames by columns";
        EXPECT_EQ(r.size, gridCounts(g, R));
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = R;
        EXPECT_TRUE(r.matrixToWorld.isApprox(m));
        if (runs.size() == 2) {
          EXPECT_EQ(std::memcmp(r.voxels.data(), runs[1].voxels.data(), r.voxels.size() * sizeof(float)), 0)
              << "twice, other bits";
        }
        double diff = 0, norm = 0;
        for (std::size_t v = 0; v < at.size(); ++v) {
          double const want = (*s.reference)[at[v]];
          diff += (r.voxels[v] - want) * (r.voxels[v] - want);
          norm += want * want;
        }
        double const relative = std::sqrt(diff / norm);
        std::cout << s.name << ", axis " << char('x' + axis) << ", roll " << roll << ": relative L2 from the boxes "
                  << relative << ", frames by columns " << r.columnFrames << "\n";
        EXPECT_LT(relative, 0.05);
      }
      if (axis == 1 && roll != 0) {
        auto x = volume(R, at, [](Eigen::Index) { return 0.0; });
        Outcome const untuned = solve(Algorithm::Sart, *b, *x, false);
        EXPECT_EQ(untuned.turnedAxis, -1);
        EXPECT_EQ(untuned.columnFrames, 0) << "a drifting scan about y went by columns untuned";
      }
    }
  }
}

// The turn where it is sound, and nowhere else: a plain volume, the projector alone, handlers that do the same on
// any grid, an axis within the drifting columns' reach. A mask, a handler that does not say it ignores the grid's
// axes, ASD-POCS's TV steps, a tilted axis or the comparison hook keep the caller's grid.
TEST_F(TurnedSolve, TurnsOnlyWhereItIsSound) {
  TESSARIN_REQUIRE_GL();
  auto b = CT::Test::makeProjections(scanSpec(2.0), [](int f, int u, int v) { return float((f + u * 3 + v * 5) % 7) * 0.1f; });
  class Watcher : public EventHandler {
  public:
    explicit Watcher(bool ignores) : m_ignores(ignores) {}
    bool ignoresGridAxes() const override { return m_ignores; }

  private:
    bool m_ignores;
  };
  struct Case {
    char const* name;
    double tilt;     // degrees the grid is turned further about the world's x
    bool mask = false;
    int watcher = 0;  // 1: a handler of the caller's; 2: one that ignores the grid's axes
    bool tv = false;
    bool hook = true;
    int axis = 1;
  };
  for (Case const& c : {Case{"as given", 0}, Case{"the comparison hook off", 0, false, 0, false, false, -1},
                        Case{"a mask on the volume", 0, true, 0, false, true, -1},
                        Case{"a handler of the caller's", 0, false, 1, false, true, -1},
                        Case{"a handler that ignores the axes", 0, false, 2},
                        Case{"ASD-POCS over TV", 0, false, 0, true, true, -1}, Case{"the axis tilted 5 degrees", 5},
                        Case{"the axis tilted 15 degrees", 15, false, 0, false, true, -1}}) {
    SCOPED_TRACE(c.name);
    auto x = volume(pose(1), worldIndices(kWorld, pose(1)), [](Eigen::Index) { return 0.0; });
    if (c.tilt != 0) Tessarin::Test::turnGrid(*x->get(0), Tessarin::Test::turnAboutX(c.tilt));
    if (c.mask) x->get(0)->setMask(std::make_shared<CroppingMask>(gridCounts(kWorld, pose(1))));
    std::unique_ptr<OptimizationProblem> problem;
    if (c.tv) problem = std::make_unique<LeastSquaresIsotropicTV>(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
    else problem = std::make_unique<LeastSquaresProblem>(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
    SART solver(*problem);
    solver.subsetSize = -1;
    solver.maxIterations = 1;
    solver.setTurnedGrid(c.hook);
    if (c.watcher) solver.handlers().push_back(std::make_unique<Watcher>(c.watcher == 2));
    EXPECT_EQ(solver.solve(nullptr), Success);
    EXPECT_EQ(solver.turnedAxis(), c.axis);
    EXPECT_EQ(x->get(0)->descriptor().size(), gridCounts(kWorld, pose(1)));
  }
}

// A turned solve cancelled hands nothing back: the caller's image is the same one, on the CPU alone, holding its
// voxels as before; the next solve runs turned again and hands back.
TEST_F(TurnedSolve, ACancelledTurnedSolveLeavesTheCallersVolume) {
  TESSARIN_REQUIRE_GL();
  auto b = CT::Test::makeProjections(scanSpec(2.0), [](int f, int u, int v) { return float((f + u * 3 + v * 5) % 7) * 0.1f; });
  auto x = volume(pose(1), worldIndices(kWorld, pose(1)), [](Eigen::Index w) { return 0.01 * double(w % 97); });
  std::vector<float> const before(x->get(0)->typedMem<float>()->pointer(),
                                  x->get(0)->typedMem<float>()->pointer() + kWorld.size());
  SharedImage const* image = x->get(0);
  for (bool keepStart : {false, true}) {
    SCOPED_TRACE(keepStart ? "start kept" : "start initialised");
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
    SART solver(problem);
    if (keepStart) solver.handler<Initializer>()->p_initialization = Initializer::None;
    Progress progress;
    progress.cancel();
    EXPECT_EQ(solver.solve(&progress), Cancelled);
    EXPECT_EQ(solver.turnedAxis(), 1);
    ASSERT_EQ(x->size(), 1);
    EXPECT_EQ(x->get(0), image);
    EXPECT_FALSE(image->hasGl()) << "a GPU copy left behind";
    ASSERT_TRUE(image->isMemCurrent());
    EXPECT_EQ(std::memcmp(image->typedMem<float>()->pointer(), before.data(), before.size() * sizeof(float)), 0);
  }
  LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
  SART solver(problem);
  solver.maxIterations = 1;
  EXPECT_EQ(solver.solve(nullptr), Success);
  EXPECT_EQ(solver.turnedAxis(), 1);
  EXPECT_EQ(x->get(0), image);
  EXPECT_TRUE(image->isGlCurrent());
}

// A grid tall on the detector: its columns along the rotation axis cover some 1,550 of 1,600 rows, so the
// projector's drifting columns' sweep (at most 256 pixel columns: 1,550 tan(roll) and a voxel's 6 pixels here),
// not the 10 degrees, bounds the roll a turned solve takes, at 9.1 degrees. Just below it the solve runs turned and
// every frame goes by columns; just above it stays in the grid as given, and the projector would take no frame by
// columns in the turned grid either. By columns the footprints' projection of the block lies within 0.2 % of its
// exact chords; the general footprints, which take the frames above, 2.8 %.
TEST_F(TurnedSolve, ATallGridTurnsUpToTheDriftingColumnsSweep) {
  TESSARIN_REQUIRE_GL();
  constexpr int kAcross = 8, kAlong = 380, kFrames = 2;
  Eigen::Vector3d const half(kAcross / 2.0, kAcross / 2.0, kAlong / 2.0);  // mm, 1 mm voxels
  auto chord = [&](Eigen::Vector3d const& p, Eigen::Vector3d const& d) {
    double t0 = -1e300, t1 = 1e300;
    for (int a = 0; a < 3; ++a) {
      if (d[a] == 0) {
        if (std::abs(p[a]) >= half[a]) return 0.0;
        continue;
      }
      double const ta = (-half[a] - p[a]) / d[a], tb = (half[a] - p[a]) / d[a];
      t0 = std::max(t0, std::min(ta, tb));
      t1 = std::min(t1, std::max(ta, tb));
    }
    return t1 > t0 ? (t1 - t0) * d.norm() : 0.0;
  };
  auto block = [](Eigen::Vector3i const& n, Eigen::Matrix3d const& R) {
    auto mem = TypedImage<float>::create(n, 1);
    mem->setSpacing(Eigen::Vector3d::Ones(), true);
    std::fill(mem->pointer(), mem->pointer() + mem->elementCount(), 1.f);
    return posed(std::move(mem), R);
  };
  struct Roll {
    double degrees;
    bool turns;
    double bound;  // on the forward projection's mean distance to the chords, of their mean
  };
  for (auto const [roll, turns, bound] : {Roll{8.9, true, 0.005}, Roll{9.5, false, 0.04}}) {
    SCOPED_TRACE("roll " + std::to_string(roll));
    CT::Test::ScanSpec s;
    s.frames = kFrames;
    s.width = 384;
    s.height = 1600;
    s.detSizeX = 192;  // 0.5 mm pixels, a quarter of a voxel at the axis
    s.detSizeY = 800;
    s.spd = 300;
    s.sdd = 600;
    s.angleRange = 45;
    s.detRotation = roll;
    auto b = CT::Test::makeProjections(s, [](int f, int u, int v) { return float((f + u * 3 + v * 5) % 7) * 0.1f; });
    // The solve in the grid whose y is the axis.
    auto x = block(Eigen::Vector3i(kAcross, kAlong, kAcross), pose(1));
    auto projector = std::make_unique<GlCBCTProjector>(*x, *b);
    GlCBCTProjector const* counted = projector.get();
    LeastSquaresProblem problem(*x, std::move(projector), *b);
    SART solver(problem);
    solver.subsetSize = -1;
    solver.maxIterations = 1;
    solver.setTurnedGrid(true);
    ASSERT_EQ(solver.solve(nullptr), Success);
    EXPECT_EQ(solver.turnedAxis(), turns ? 1 : -1);
    if (turns) EXPECT_GE(counted->footprintColumnFrames(), 3LL * kFrames) << "every frame of every pass by columns";
    else EXPECT_EQ(counted->footprintColumnFrames(), 0);
    // The grid turned, its axis z, projected forward.
    auto z = block(Eigen::Vector3i(kAcross, kAcross, kAlong), Eigen::Matrix3d::Identity());
    GlCBCTProjector A(*z, *b);
    A.setFootprints(true);
    auto footprints = CT::Test::makeProjections(s), boxes = CT::Test::makeProjections(s);
    ASSERT_EQ(A.apply(*z, *footprints, nullptr), Success);
    EXPECT_EQ(A.footprintColumnFrames(), turns ? kFrames : 0);
    for (int f = 0; f < kFrames; ++f) {
      CT::Test::fillPixelMeans(*boxes, f, 2, chord);
      boxes->get(f)->setDirtyMem();
    }
    double const off = CT::Test::meanAbsDifference(*footprints, *boxes) / CT::Test::meanAbs(*boxes);
    std::cout << "roll " << roll << ": footprints to the block's chords " << off << " of the mean\n";
    EXPECT_LE(off, bound);
  }
}

/// The projector's work buffers after every subset.
class SubsetBuffers : public EventHandler {
public:
  explicit SubsetBuffers(GlCBCTProjector const& projector) : m_projector(projector) {}
  bool ignoresGridAxes() const override { return true; }
  std::vector<std::size_t> bytes;

protected:
  void postSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const&) override {
    bytes.push_back(m_projector.workBufferBytes());
  }

private:
  GlCBCTProjector const& m_projector;
};

// A turned SART solve goes by subsets over drifting columns: the column table, held from subset to subset,
// grows once, at the first, to what the whole set takes (a buffer grown at every subset is copied, and held
// twice while copied). Its volume is checked against the boxes by EveryAxisAndDetectorMatchesTheBoxModelByColumns.
TEST_F(TurnedSolve, ASubsetSolveGrowsItsWorkBuffersOnce) {
  TESSARIN_REQUIRE_GL();
  auto b = CT::Test::makeProjections(scanSpec(2.0), [](int f, int u, int v) { return float((f + u * 3 + v * 5) % 7) * 0.1f; });
  Eigen::Matrix3d const R = pose(1);
  auto x = volume(R, worldIndices(kWorld, R), [](Eigen::Index) { return 0.0; });
  auto projector = std::make_unique<GlCBCTProjector>(*x, *b);
  GlCBCTProjector const& A = *projector;
  LeastSquaresProblem problem(*x, std::move(projector), *b);
  SART solver(problem);
  solver.subsetSize = 4;  // 6 subsets
  solver.maxIterations = 2;
  solver.setTurnedGrid(true);
  auto* watch = new SubsetBuffers(A);
  solver.handlers().emplace_back(watch);
  ASSERT_EQ(solver.solve(nullptr), Success);
  EXPECT_EQ(solver.turnedAxis(), 1);
  EXPECT_GE(A.footprintColumnFrames(), 2LL * 2 * kViews) << "frames by columns";
  ASSERT_EQ(watch->bytes.size(), 12u);
  for (std::size_t k = 1; k < watch->bytes.size(); ++k)
    EXPECT_EQ(watch->bytes[k], watch->bytes[0]) << "the work buffers grew at subset " << k;
}

}  // namespace turned_solve_test
}  // namespace Tessarin::CT
