// MLEM and CG through a wide cone (SDD / SID 1.3, a 40-degree fan and cone, 128 views) on exact line integrals of
// a head whose thin shell is the densest part, on a grid of 0.88 pixel a voxel that reaches beyond the field:
// what the GPU solvers make of it against the same algorithms in double over a CPU matrix of the voxels' exact
// box line integrals (BoxLineIntegralModel.h), on the same frames.
#include "BoxLineIntegralModel.h"
#include "FDKTestSupport.h"
#include "reconstruction/EventHandler.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/ProjectionSets.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/MLEM.h"
#include "support/EllipsoidPhantom.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

namespace Tessarin::CT {
namespace wide_cone_reference {

using phantom::Ellipsoid;

constexpr double kSid = 500, kSdd = 650, kHalfAngle = 20.0 * M_PI / 180;
constexpr double kVoxelPixels = 0.88;  // a voxel's width in pixels at the isocentre
constexpr double kPeak = 2.0;

/// The scan for an n^3 grid: `views` views of n^2 pixels, so that the grid's edge is 0.88 of the detector's.
CT::Test::ScanSpec scanSpec(int n, int views) {
  CT::Test::ScanSpec s;
  s.frames = views;
  s.width = s.height = n;
  s.sdd = kSdd;
  s.spd = kSid;
  s.detSizeX = s.detSizeY = 2 * kSdd * std::tan(kHalfAngle);
  s.angleRange = 360.0 * (views - 1) / views;
  return s;
}

CT::Test::BoxGrid boxGrid(int n) {
  double const pixelAtIsocentre = 2 * kSdd * std::tan(kHalfAngle) / n * kSid / kSdd;
  return {n, kVoxelPixels * pixelAtIsocentre};
}

/// A head in the grid's field (its half edge h): a shell of 2 about a brain of 0.4 with two ventricles and
/// three small inserts. The shell is 0.045 h thick at the sides, some two voxels on a 128^3 grid.
std::vector<Ellipsoid> head(double h) {
  return {{{0, 0, 0}, {0.69 * h, 0.92 * h, 0.81 * h}, 2.0},
          {{0, -0.0184 * h, 0}, {0.6624 * h, 0.874 * h, 0.78 * h}, -1.6},
          {{0.22 * h, 0, 0}, {0.11 * h, 0.31 * h, 0.22 * h}, -0.4},
          {{-0.22 * h, 0, 0}, {0.16 * h, 0.41 * h, 0.28 * h}, -0.4},
          {{0, 0.35 * h, -0.15 * h}, {0.21 * h, 0.25 * h, 0.41 * h}, 0.2},
          {{0, 0.1 * h, 0.25 * h}, {0.046 * h, 0.046 * h, 0.05 * h}, 0.2},
          {{0, -0.605 * h, 0}, {0.046 * h, 0.023 * h, 0.05 * h}, 0.2}};
}

/// How a volume compares with the phantom: the mean absolute error over the voxels every view sees, the
/// extremes of the whole grid and how many voxels lie beyond 1.5 times the peak or below -1.
struct Figures {
  double inField = 0, most = 0, least = 0;
  long long over = 0, under = 0;
};

class Truth {
public:
  Truth(CT::Test::BoxGrid const& g, std::vector<Ellipsoid> const& phantom) {
    double const radius = kSid * std::sin(kHalfAngle);
    m_value.resize(g.size());
    m_seen.resize(g.size());
    for (int z = 0; z < g.n; ++z)
      for (int y = 0; y < g.n; ++y)
        for (int x = 0; x < g.n; ++x) {
          Eigen::Vector3d const c = g.centre(x, y, z);
          double v = 0;
          for (int k = 0; k < 64; ++k)
            v += phantom::phantomValue(
                     phantom, c + (Eigen::Vector3d(k & 3, (k >> 2) & 3, k >> 4) - Eigen::Vector3d::Constant(1.5)) *
                                      (g.voxel / 4)) /
                 64;
          m_value[g.index(x, y, z)] = v;
          // The voxel whole inside the fan's circle and, where it comes nearest the source, inside the cone.
          double const r = c.head<2>().norm() + g.voxel * std::sqrt(0.5);
          m_seen[g.index(x, y, z)] = r <= radius && std::abs(c.z()) + 0.5 * g.voxel <= (kSid - r) * std::tan(kHalfAngle);
        }
  }

  double value(std::size_t i) const { return m_value[i]; }

  template <typename Voxel>
  Figures figures(Voxel const& v) const {
    Figures f;
    f.most = -1e30, f.least = 1e30;
    double sum = 0;
    long long count = 0;
    for (std::size_t i = 0; i < m_value.size(); ++i) {
      double const x = v(i);
      f.most = std::max(f.most, x);
      f.least = std::min(f.least, x);
      f.over += x > 1.5 * kPeak;
      f.under += x < -1.0;
      if (!m_seen[i]) continue;
      sum += std::abs(x - m_value[i]);
      ++count;
    }
    f.inField = sum / double(count);
    return f;
  }

private:
  std::vector<double> m_value;
  std::vector<char> m_seen;
};

std::ostream& operator<<(std::ostream& o, Figures const& f) {
  return o << "in-field MAE " << f.inField << ", range " << f.least << " ... " << f.most << ", " << f.over
           << " voxels above " << 1.5 * kPeak << ", " << f.under << " below -1";
}

class LogFigures : public EventHandler {
public:
  explicit LogFigures(Truth const& truth) : m_truth(truth) {}
  std::vector<Figures> after;

protected:
  void postIterationImpl(SharedImageSet& v, Event, Progress*) override {
    auto const* t = dynamic_cast<TypedImage<float> const*>(v.get(0)->mem());
    after.push_back(m_truth.figures([&](std::size_t i) { return double(t->pointer()[i]); }));
  }

private:
  Truth const& m_truth;
};

std::unique_ptr<SharedImageSet> volume(CT::Test::BoxGrid const& g) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i::Constant(g.n), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(g.voxel), true);
  std::fill(mem->pointer(), mem->pointer() + mem->elementCount(), 0.f);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

class WideConeAgainstTheBoxModel : public Tessarin::Test::GlTest {
protected:
  CT::Test::ShaderRepository m_shaders;

  template <typename S>
  std::vector<Figures> solveOnGpu(SharedImageSet& b, CT::Test::BoxGrid const& g, Truth const& truth, int iterations) {
    auto x = volume(g);
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, b), b);
    S solver(problem);
    solver.maxIterations = iterations;
    auto* log = new LogFigures(truth);
    solver.handlers().emplace_back(log);
    EXPECT_EQ(solver.solve(nullptr), Success);
    return log->after;
  }
};

// The wide cone on a 32^3 grid (the 128^3 case's geometry and views, coarser voxels and pixels): MLEM 10 (subsets
// of 10, from 1) and CG 10, 20 and 40 (from 0) on the GPU against the same algorithms in double over the voxels'
// exact box line integrals (each pixel the mean of 3 x 3 rays), on the same frames. MLEM's rim on the shell (1.6
// times the phantom's peak here) and CG's error rising from 10 iterations on are the algorithms' own on frames
// no voxel image projects to: the reference shows both, and on its own projections of the phantom's voxel means
// neither (MLEM stays within the peak, CG's error falls). Ours may be no further from the phantom, no brighter
// and reach no lower than the reference, beyond the footprints' few percent from the boxes.
TEST_F(WideConeAgainstTheBoxModel, MLEMAndCGFollowTheSameAlgorithmsInDouble) {
  TESSARIN_REQUIRE_GL();
  int const n = 32, views = 128;
  CT::Test::BoxGrid const g = boxGrid(n);
  auto const phantom = head(0.5 * n * g.voxel);
  CT::Test::ScanSpec const spec = scanSpec(n, views);
  auto b = CT::Test::makeProjections(spec);
  Tessarin::CT::Test::fillLineIntegrals(*b, phantom, 2);
  Truth const truth(g, phantom);
  auto const gpuMlem = solveOnGpu<MLEM>(*b, g, truth, 10);
  auto const gpuCg = solveOnGpu<CG>(*b, g, truth, 40);
  ASSERT_EQ(gpuMlem.size(), 10u);
  ASSERT_EQ(gpuCg.size(), 40u);

  CT::Test::SparseRows const A = CT::Test::boxLineIntegralMatrix(*b, g, 3);
  Eigen::VectorXd const y = CT::Test::stacked(*b);
  auto const figuresOf = [&](Eigen::VectorXd const& x) {
    return truth.figures([&](std::size_t i) { return x[Eigen::Index(i)]; });
  };
  ProjectionSets sets(&ConeBeamMetadata::get(*b)->geometry());
  sets.compute(views, 10);
  Figures const mlem = figuresOf(CT::Test::referenceMlem(A, y, views, sets.sets, 10));
  std::vector<Figures> cg;
  CT::Test::referenceCg(A, y, 40, [&](Eigen::VectorXd const& x) { cg.push_back(figuresOf(x)); });
  ASSERT_EQ(cg.size(), 40u);
  {
    Eigen::VectorXd t(A.cols());
    for (Eigen::Index i = 0; i < t.size(); ++i) t[i] = truth.value(std::size_t(i));
    Eigen::VectorXd const At = A * t;
    Figures const consistent = figuresOf(CT::Test::referenceMlem(A, At, views, sets.sets, 10));
    std::vector<Figures> falling;
    CT::Test::referenceCg(A, At, 20, [&](Eigen::VectorXd const& x) { falling.push_back(figuresOf(x)); });
    std::cout << "On the boxes' own projections of the voxel means: MLEM 10 " << consistent << "; CG 10 / 20 "
              << falling[9].inField << " / " << falling[19].inField << "\n";
    EXPECT_LE(consistent.most, 1.05 * kPeak);
    EXPECT_LT(falling[19].inField, falling[9].inField);
    EXPECT_GT(mlem.most, 1.25 * kPeak) << "the rim on the line integrals";
    EXPECT_GT(cg[19].inField, cg[9].inField) << "CG's course on the line integrals";
  }

  std::cout << "MLEM 10: GPU " << gpuMlem.back() << "\n         in double over the boxes " << mlem << "\n";
  EXPECT_LE(gpuMlem.back().inField, 1.05 * mlem.inField);
  EXPECT_LE(gpuMlem.back().most, 1.1 * mlem.most);
  EXPECT_LE(gpuMlem.back().over, 2 * mlem.over + 10);
  EXPECT_GE(gpuMlem.back().least, 0.0);
  for (int k : {10, 20, 40}) {
    SCOPED_TRACE(k);
    Figures const& got = gpuCg[std::size_t(k - 1)];
    Figures const& want = cg[std::size_t(k - 1)];
    std::cout << "CG " << k << ": GPU " << got << "\n       in double over the boxes " << want << "\n";
    EXPECT_LE(got.inField, 1.05 * want.inField);
    EXPECT_GE(got.least, want.least - 0.1 * kPeak);
    EXPECT_LE(got.most, want.most + 0.1 * kPeak);
  }
}

}  // namespace wide_cone_reference
}  // namespace Tessarin::CT
