// The iterative solvers' projector pair (the separable footprints) on data no projector made: exact line
// integrals of an ellipsoid phantom, at voxels of a quarter of a pixel to four pixels. Each half must model the
// line integrals of its voxels, and from two pixels a voxel on at least as well as the rays do; there every
// solver must reconstruct at least as well as it did with the ray march and the voxel-driven backprojection,
// with no pattern locked to the grid, and at finer voxels no worse than it does now.
#include "BoxLineIntegralModel.h"
#include "FDKTestSupport.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/LinearOperatorAlgebra.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/IterativeKernels.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"
#include "reconstruction/solvers/SQS.h"
#include "support/EllipsoidPhantom.h"
#include "support/GlContext.h"
#include "support/GridPose.h"

#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>

namespace Tessarin::CT {
// Named: the test sources are compiled together.
namespace footprint_pair {

using phantom::Ellipsoid;

constexpr int kN = 20;  // the grid, 1 mm voxels
std::vector<Ellipsoid> const kPhantom = {{{0, 0, 0}, {7.5, 6.5, 6}, 1.0},
                                         {{2, -1.2, 0.8}, {2.5, 2, 2.5}, 1.0},
                                         {{-2.5, 2, -0.8}, {1.6, 1.6, 2}, -0.5}};
constexpr double kPeak = 2.0;
constexpr double kSid = 100, kSdd = 200, kDetector = 64;  // mm; the detector is square

/// `ratio` voxels of pixels at the isocentre (magnification 2): 32 ratio pixels a side.
CT::Test::ScanSpec scanSpec(double ratio, int frames = 16, double roll = 0) {
  CT::Test::ScanSpec s;
  s.detRotation = roll;
  s.frames = frames;
  s.width = s.height = static_cast<int>(std::lround(32 * ratio));
  s.sdd = kSdd;
  s.spd = kSid;
  s.detSizeX = s.detSizeY = kDetector;
  s.angleRange = 360.0 * (frames - 1) / frames;
  return s;
}


/// Voxel (x, y, z)'s centre in the grid's own frame (about its centre), and in the world's.
Eigen::Vector3d voxelCentre(int x, int y, int z) {
  return Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant((kN - 1) / 2.0);
}
Eigen::Vector3d voxelCentre(int x, int y, int z, Eigen::Matrix3d const& turn) { return turn * voxelCentre(x, y, z); }

/// A kN^3 grid of 1 mm voxels turned by `turn`; with `phantom` each voxel the phantom's mean over it (4^3
/// samples).
std::unique_ptr<SharedImageSet> grid(bool phantom, Eigen::Matrix3d const& turn = Eigen::Matrix3d::Identity()) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i::Constant(kN), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int x = 0; x < kN; ++x) {
        double v = 0;
        for (int k = 0; phantom && k < 64; ++k)
          v += phantom::phantomValue(kPhantom, turn * (voxelCentre(x, y, z) + (Eigen::Vector3d((k & 3), (k >> 2) & 3, k >> 4) -
                                                                             Eigen::Vector3d::Constant(1.5)) / 4.0)) / 64;
        mem->pointer()[(std::size_t(z) * kN + y) * kN + x] = float(v);
      }
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  if (!turn.isIdentity()) Tessarin::Test::turnGrid(*set->get(0), turn);
  return set;
}

float const* voxels(SharedImageSet const& x) {
  return dynamic_cast<TypedImage<float> const*>(x.get(0)->mem())->pointer();
}

/// The exact line integral of the grid's voxels taken as boxes along p + t d (every crossing's length by a walk
/// from voxel to voxel): what a footprint model of that basis should give, whatever the ratio of voxel to pixel.
double gridLineIntegral(float const* v, Eigen::Vector3d const& p, Eigen::Vector3d const& d) {
  Eigen::Vector3d const o = p + Eigen::Vector3d::Constant(kN / 2.0);  // the grid's corner at 0
  double t0 = -1e300, t1 = 1e300;
  for (int a = 0; a < 3; ++a) {
    if (d[a] == 0) {
      if (o[a] <= 0 || o[a] >= kN) return 0;
      continue;
    }
    double const ta = -o[a] / d[a], tb = (kN - o[a]) / d[a];
    t0 = std::max(t0, std::min(ta, tb));
    t1 = std::min(t1, std::max(ta, tb));
  }
  if (!(t1 > t0)) return 0;
  Eigen::Vector3d const e = o + d * (0.5 * (t0 + t1));  // a point inside: the walk's first voxel from the entry
  Eigen::Vector3d const entry = o + d * t0;
  Eigen::Vector3i k, step;
  Eigen::Vector3d next, delta;
  for (int a = 0; a < 3; ++a) {
    k[a] = std::clamp(int(std::floor(d[a] == 0 ? e[a] : entry[a] + (d[a] > 0 ? 1e-9 : -1e-9))), 0, kN - 1);
    step[a] = d[a] > 0 ? 1 : -1;
    delta[a] = d[a] == 0 ? 1e300 : 1 / std::abs(d[a]);
    next[a] = d[a] == 0 ? 1e300 : t0 + ((d[a] > 0 ? k[a] + 1 : k[a]) - entry[a]) / d[a];
  }
  double sum = 0, t = t0;
  while (t < t1) {
    int a = 0;
    if (next[1] < next[a]) a = 1;
    if (next[2] < next[a]) a = 2;
    double const end = std::min(next[a], t1);
    sum += v[(std::size_t(k.z()) * kN + k.y()) * kN + k.x()] * (end - t);
    t = end;
    k[a] += step[a];
    next[a] += delta[a];
    if (k[a] < 0 || k[a] >= kN) break;
  }
  return sum * d.norm();
}

/// What a reconstruction is judged by: the mean absolute error to the phantom over the voxels every view sees,
/// the extremes of the whole grid, and the RMS of the error's high frequencies (the error minus its 3x3x3 mean)
/// over the seen voxels whose 5x5x5 neighbourhood holds one value of the phantom.
struct Figures {
  double inField = 0, most = 0, least = 0, ripple = 0;
};

Figures figures(SharedImageSet const& x, Eigen::Matrix3d const& turn) {
  float const* v = voxels(x);
  // The field's radius about the axis and the cone's half height at its far side, a voxel in.
  double const fan = std::atan(kDetector / 2 / kSdd);
  double const radius = kSid * std::sin(fan) - 1, halfHeight = (kSid - radius) * std::tan(fan) - 1;
  auto at = [&](int xi, int y, int z) { return std::size_t((std::size_t(z) * kN + y) * kN + xi); };
  std::vector<double> error(std::size_t(kN) * kN * kN), truth(error.size());
  Figures f;
  f.most = -1e30, f.least = 1e30;
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int xi = 0; xi < kN; ++xi) {
        truth[at(xi, y, z)] = phantom::phantomValue(kPhantom, voxelCentre(xi, y, z, turn));
        error[at(xi, y, z)] = v[at(xi, y, z)] - truth[at(xi, y, z)];
        f.most = std::max(f.most, double(v[at(xi, y, z)]));
        f.least = std::min(f.least, double(v[at(xi, y, z)]));
      }
  auto seen = [&](int xi, int y, int z) {
    Eigen::Vector3d const c = voxelCentre(xi, y, z, turn);
    return c.head<2>().norm() <= radius && std::abs(c.z()) <= halfHeight;
  };
  double absSum = 0, rippleSum = 0;
  int count = 0, flat = 0;
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int xi = 0; xi < kN; ++xi) {
        if (!seen(xi, y, z)) continue;
        absSum += std::abs(error[at(xi, y, z)]);
        ++count;
        if (xi < 2 || y < 2 || z < 2 || xi >= kN - 2 || y >= kN - 2 || z >= kN - 2) continue;
        bool same = true;
        for (int k = 0; same && k < 125; ++k)
          same = truth[at(xi + k % 5 - 2, y + (k / 5) % 5 - 2, z + k / 25 - 2)] == truth[at(xi, y, z)];
        if (!same) continue;
        double mean = 0;
        for (int k = 0; k < 27; ++k) mean += error[at(xi + k % 3 - 1, y + (k / 3) % 3 - 1, z + k / 9 - 1)] / 27;
        rippleSum += (error[at(xi, y, z)] - mean) * (error[at(xi, y, z)] - mean);
        ++flat;
      }
  f.inField = absSum / count;
  f.ripple = flat ? std::sqrt(rippleSum / flat) : 0;
  return f;
}

/// The figures after every iteration.
class FigureLog : public EventHandler {
public:
  explicit FigureLog(Eigen::Matrix3d const& turn) : m_turn(turn) {}
  std::vector<Figures> after;

protected:
  void postIterationImpl(SharedImageSet& v, Event, Progress*) override { after.push_back(figures(v, m_turn)); }

private:
  Eigen::Matrix3d m_turn;
};

/// The pair before the footprints, the ray march and the voxel-driven backprojection: the projector behind an
/// operator that does not pass the solvers' switch on.
class RayPair : public LinearOperator {
public:
  RayPair(SharedImageSet const& x, SharedImageSet const& b) : LinearOperator(&x, &b), m_A(x, b) {}
  Status apply(ImageMath::ExprBase const& e, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* o) const override {
    return m_A.apply(e, in, out, o);
  }
  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* o) const override {
    return m_A.apply(in, out, o);
  }
  Status applyAdjoint(ImageMath::ExprBase const& e, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* o) const override {
    return m_A.applyAdjoint(e, in, out, o);
  }
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* o) const override {
    return m_A.applyAdjoint(in, out, o);
  }
  std::unique_ptr<LinearOperator> clone() const override {
    return std::make_unique<RayPair>(*domainRef(), *rangeRef());
  }

private:
  GlCBCTProjector m_A;
};

using CT::Test::dot;
using CT::Test::meanAbs;
using CT::Test::meanAbsDifference;

struct RatioCase {
  double ratio;  // voxel over pixel at the isocentre
  // Whether the footprints' forward projection must be at least as close to the phantom as the rays'. Where
  // voxels are no wider than pixels the boxes themselves are further from the phantom than the rays' point
  // samples of their trilinear blend: at half a pixel the boxes' exact line integrals have 1.7 times the rays'
  // error, at one pixel 1.02 times, and the footprints are within 0.05 % of the boxes at both. At a quarter of a
  // pixel the rays step over voxels and their forward error is eight times the footprints'. Every row holds the
  // footprints to their boxes' exact line integrals.
  // On a grid tilted 3 degrees the boxes' own exact line integrals are 1.4 % further from the phantom than the
  // rays' (0.0680 against 0.0670); the footprints are within 0.13 % of the boxes (0.0678), so that row holds the
  // model, not the basis.
  bool strictForward;
  // The most the footprints' in-field error and the high frequencies of their error in flat regions may be,
  // over the rays pair's (SART, CG, SQS). Voxels narrower than pixels leave more unknowns than the frames have
  // pixels (20^3 voxels from 16 x 16^2 pixels at half a pixel), and the solves then keep what the backprojection
  // spreads into the voxels the data leave open: the rays pair's bilinear reading of the detector is smoother
  // than any exact transpose of a model that integrates over its pixels. The ray march's own transpose (one to
  // three rays a pixel) does no better there than the footprints: at half a pixel SART 10 0.064-0.092 against
  // the rays pair's 0.063, with 1.5-2.6 times its ripple at two or three rays a pixel. Those rows hold the
  // footprints to what they reach, so that a change that makes them worse shows.
  double inFieldBound = 1.01, rippleBound = 1.01;
  double roll = 0;  // degrees the detector is turned in its plane: the voxel columns drift across its columns
  double tilt = 0;  // degrees the grid is turned about x: its columns drift and change depth
  // The most each solve's in-field error may be, whatever the rays pair does: what the footprints reach on the
  // row and some 5 % for a change of summation order. SART 10, CG 10, 20 and 40, SQS 10, MLEM 10.
  std::array<double, 6> bounds{};
};

class FootprintPairOnLineIntegrals : public Tessarin::Test::GlTest, public ::testing::WithParamInterface<RatioCase> {
protected:
  CT::Test::ShaderRepository m_shaders;

  template <typename S>
  std::vector<Figures> run(SharedImageSet& b, bool footprints, int iterations, int subsetSize) {
    Eigen::Matrix3d const turn = Tessarin::Test::turnAboutX(GetParam().tilt);
    auto x = grid(false, turn);
    std::unique_ptr<LinearOperator> A;
    GlCBCTProjector const* pair = nullptr;
    if (footprints) {
      auto projector = std::make_unique<GlCBCTProjector>(*x, b);
      pair = projector.get();
      A = std::move(projector);
    } else {
      A = std::make_unique<RayPair>(*x, b);
    }
    LeastSquaresProblem problem(*x, std::move(A), b);
    S solver(problem);
    if constexpr (!std::is_same_v<S, CG>) solver.subsetSize = subsetSize;
    solver.maxIterations = iterations;
    auto* log = new FigureLog(turn);
    solver.handlers().emplace_back(log);
    EXPECT_EQ(solver.solve(nullptr), Success);
    // Every iteration's projections and transposes (the updates written through an expression too) by columns;
    // the first projection of the zero start draws nothing.
    if (pair) {
      EXPECT_GE(pair->footprintColumnFrames(), (2LL * iterations - 1) * b.size()) << typeid(S).name();
    }
    return log->after;
  }
};

// Forward model: the footprints' error to the exact line integrals of the voxels' phantom at most the rays' where
// the row asks it, and within 0.15 % of their boxes' exact line integrals on every row.
// Solvers: each solve's in-field error at most the row's own bound (what the footprints reach, MLEM included),
// and at most the ray pair's from two pixels a voxel on (SART and CG at 10, CG at 20 and 40, SQS at 10
// iterations; MLEM is not held to the rays, 0.020 against their 0.016 at three pixels a voxel), no voxel beyond
// 1.5 times the peak or below -0.5 times it,
// and the high frequencies of the error in flat regions no larger than the ray pair's (a checkerboard locked to
// the grid shows there first); at finer voxels within the row's bounds. A small margin for float sums; the
// figures are printed for the record.
TEST_P(FootprintPairOnLineIntegrals, ModelsAndReconstructsAtLeastAsWellAsTheRays) {
  TESSARIN_REQUIRE_GL();
  RatioCase const c = GetParam();
  CT::Test::ScanSpec const spec = scanSpec(c.ratio, 16, c.roll);
  auto b = CT::Test::makeProjections(spec);
  Tessarin::CT::Test::fillLineIntegrals(*b, kPhantom, 4);

  Eigen::Matrix3d const turn = Tessarin::Test::turnAboutX(c.tilt);
  {
    auto x = grid(true, turn);
    GlCBCTProjector A(*x, *b);
    auto rays = CT::Test::makeProjections(spec), footprints = CT::Test::makeProjections(spec);
    ASSERT_EQ(A.apply(*x, *rays, nullptr), Success);
    A.setFootprints(true);
    ASSERT_EQ(A.apply(*x, *footprints, nullptr), Success);
    double const rayError = meanAbsDifference(*rays, *b), footprintError = meanAbsDifference(*footprints, *b);
    // The model's own error: against the exact line integrals of the same voxels as boxes, each pixel's mean over
    // rays a sixteenth of a voxel apart at the isocentre. Rays an eighth apart leave the reference's own sampling
    // as most of the figure (0.17 % at one pixel, where the footprints are within 0.02 % of rays a 32nd apart).
    auto boxes = CT::Test::makeProjections(spec);
    int const sub = int(std::ceil(16 / c.ratio));
    for (int f = 0; f < boxes->size(); ++f) {
      CT::Test::fillPixelMeans(*boxes, f, sub, [&](Eigen::Vector3d const& s, Eigen::Vector3d const& d) {
        return gridLineIntegral(voxels(*x), turn.transpose() * s, turn.transpose() * d);
      });
      boxes->get(f)->setDirtyMem();
    }
    double const modelError = meanAbsDifference(*footprints, *boxes) / meanAbs(*boxes);
    // A scan about the grid's axis goes by columns, a detector turned in its plane or a tilted grid too; the
    // first by bands, the others' columns drift.
    EXPECT_EQ(A.footprintColumnFrames(), spec.frames);
    EXPECT_EQ(A.footprintBandFrames(), c.roll == 0 && c.tilt == 0 ? spec.frames : 0);
    // The general footprints (each voxel's own trapezoid; the drawn backprojection's pair) on the same voxels.
    A.setFootprintColumns(false);
    auto general = CT::Test::makeProjections(spec);
    ASSERT_EQ(A.apply(*x, *general, nullptr), Success);
    double const generalError = meanAbsDifference(*general, *boxes) / meanAbs(*boxes);
    std::cout << "ratio " << c.ratio << ": forward error footprints " << footprintError << ", rays " << rayError
              << "; footprints to their boxes' line integrals " << modelError << " of the mean (general "
              << generalError << "), the boxes' " << meanAbsDifference(*boxes, *b) << "\n";
    if (c.strictForward) {
      EXPECT_LE(footprintError, 1.01 * rayError);
    }
    // By columns 0.02-0.09 % upright, 0.13 % turned or tilted; a rectangle in place of the trapezoid gives
    // 0.18 % at half a pixel and 0.3-1 % from one pixel up. Each voxel's own footprint on a turned detector
    // (a rectangle along a row that runs askew) 0.30 %.
    EXPECT_LE(modelError, 0.0015);
    EXPECT_LE(generalError, 0.004);
  }

  struct Row {
    char const* name;
    int at;  // iterations
    std::vector<Figures> footprints, rays;
  };
  std::vector<Row> rows;
  auto sart = [&](bool fp) { return run<SART>(*b, fp, 10, 8); };
  auto cg = [&](bool fp) { return run<CG>(*b, fp, 40, 0); };
  auto sqs = [&](bool fp) { return run<SQS>(*b, fp, 10, 8); };
  auto mlem = [&](bool fp) { return run<MLEM>(*b, fp, 10, 8); };
  auto const cgFootprints = cg(true), cgRays = cg(false);
  rows.push_back({"SART", 10, sart(true), sart(false)});
  rows.push_back({"CG", 10, cgFootprints, cgRays});
  rows.push_back({"CG", 20, cgFootprints, cgRays});
  rows.push_back({"CG", 40, cgFootprints, cgRays});
  rows.push_back({"SQS", 10, sqs(true), sqs(false)});
  rows.push_back({"MLEM", 10, mlem(true), mlem(false)});
  for (Row const& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(r.at));
    ASSERT_GE(int(r.footprints.size()), r.at);
    ASSERT_GE(int(r.rays.size()), r.at);
    Figures const& f = r.footprints[std::size_t(r.at - 1)];
    Figures const& g = r.rays[std::size_t(r.at - 1)];
    std::cout << "ratio " << c.ratio << ", " << r.name << " " << r.at << ": in-field MAE footprints " << f.inField
              << ", rays " << g.inField << "; ripple " << f.ripple << " / " << g.ripple << "; range " << f.least
              << " ... " << f.most << " / " << g.least << " ... " << g.most << "\n";
    if (std::string(r.name) != "MLEM") {
      EXPECT_LE(f.inField, c.inFieldBound * g.inField);
      EXPECT_LE(f.ripple, c.rippleBound * g.ripple);
    }
    EXPECT_LE(f.inField, c.bounds[std::size_t(&r - rows.data())]);
    EXPECT_LE(f.most, 1.5 * kPeak);
    EXPECT_GE(f.least, -0.5 * kPeak);
  }
}

INSTANTIATE_TEST_SUITE_P(Ratios, FootprintPairOnLineIntegrals,
                         // CG's error grows from 10 iterations on at every ratio: the same CG in double over
                         // the voxels' exact box integrals does the same on these frames (CGOnTheBoxModel).
                         ::testing::Values(
                             RatioCase{0.25, true, 1.2, 3.5, 0, 0, {0.125, 0.125, 0.127, 0.128, 0.130, 0.095}},
                             RatioCase{0.5, false, 1.1, 2.7, 0, 0, {0.067, 0.068, 0.068, 0.069, 0.071, 0.043}},
                             RatioCase{1.0, false, 1.01, 1.08, 0, 0, {0.0414, 0.042, 0.043, 0.044, 0.0441, 0.0236}},
                             RatioCase{2.0, true, 1.01, 1.01, 0, 0, {0.0414, 0.0442, 0.0616, 0.0827, 0.0454, 0.0219}},
                             RatioCase{3.0, true, 1.01, 1.01, 0, 0, {0.0409, 0.0431, 0.052, 0.0623, 0.045, 0.0214}},
                             RatioCase{4.0, true, 1.01, 1.01, 0, 0, {0.0410, 0.0434, 0.0519, 0.0592, 0.0451, 0.0212}},
                             RatioCase{2.0, true, 1.01, 1.01, 3.0, 0, {0.0416, 0.0454, 0.058, 0.0765, 0.0454, 0.0243}},
                             RatioCase{2.0, false, 1.01, 1.01, 0, 3.0, {0.0414, 0.0442, 0.0528, 0.0705, 0.045, 0.0237}}),
                         [](auto const& info) {
                           return "ratio" + std::to_string(int(info.param.ratio * 100)) +
                                  (info.param.roll != 0 ? "turned" : "") + (info.param.tilt != 0 ? "tilted" : "");
                         });

// The pair is switched where every iterative solve passes (Solver::solve), through operators that wrap the
// projector, and switched back after; FDK keeps its backprojection.
class SeesThePair : public EventHandler {
public:
  explicit SeesThePair(GlCBCTProjector const& A) : m_A(A) {}
  std::vector<bool> seen;

protected:
  void postIterationImpl(SharedImageSet&, Event, Progress*) override { seen.push_back(m_A.footprints()); }

private:
  GlCBCTProjector const& m_A;
};

/// The bits of a volume of the grid's size and then of the selected frames, to compare two runs.
std::vector<float> bitsOf(SharedImageSet const& volume, SharedImageSet const& frames) {
  std::vector<float> bits(voxels(volume), voxels(volume) + std::size_t(kN) * kN * kN);
  for (int f : frames.selection().indices(frames.size(), Selection::EmptyIsAll)) {
    auto const* m = dynamic_cast<TypedImage<float> const*>(frames.get(f)->mem());
    bits.insert(bits.end(), m->pointer(), m->pointer() + m->elementCount());
  }
  return bits;
}

class FootprintPair : public Tessarin::Test::GlTest {
protected:
  CT::Test::ShaderRepository m_shaders;
};

TEST_F(FootprintPair, EverySolverRunsItThroughWrappersAndRestoresIt) {
  TESSARIN_REQUIRE_GL();
  auto b = CT::Test::makeProjections(scanSpec(1.0, 8));
  Tessarin::CT::Test::fillLineIntegrals(*b, kPhantom, 1);
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped twice in adjoints" : "plain");
    auto x = grid(false);
    auto projector = std::make_unique<GlCBCTProjector>(*x, *b);
    GlCBCTProjector const& A = *projector;
    std::unique_ptr<LinearOperator> op = std::move(projector);
    if (wrapped)
      op = std::make_unique<LinearOperatorAdjointWrapper>(std::make_unique<LinearOperatorAdjointWrapper>(std::move(op)));
    LeastSquaresProblem problem(*x, std::move(op), *b);
    CG solver(problem);
    solver.maxIterations = 2;
    auto* log = new SeesThePair(A);
    solver.handlers().emplace_back(log);
    EXPECT_FALSE(A.footprints());
    ASSERT_EQ(solver.solve(nullptr), Success);
    EXPECT_EQ(log->seen, std::vector<bool>({true, true}));
    EXPECT_FALSE(A.footprints()) << "restored after the solve";
  }
}

// The pair twice on the same data, at a size where the slab draws, the tiles and the renderer's threads could
// interleave: the same bits.
TEST_F(FootprintPair, TwiceOnTheSameDataGivesTheSameBits) {
  TESSARIN_REQUIRE_GL();
  CT::Test::ScanSpec scan = scanSpec(2.0, 12);
  auto y = CT::Test::makeProjections(scan);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  for (int f = 0; f < y->size(); ++f) {
    auto* m = dynamic_cast<TypedImage<float>*>(y->get(f)->mem());
    for (std::size_t i = 0; i < m->elementCount(); ++i) m->pointer()[i] = u(rng);
    y->get(f)->setDirtyMem();
  }
  auto x = grid(true);
  GlCBCTProjector A(*x, *y);
  A.setFootprints(true);
  auto once = [&] {
    auto Ax = CT::Test::makeProjections(scan);
    auto ATy = grid(false);
    EXPECT_EQ(A.apply(*x, *Ax, nullptr), Success);
    EXPECT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);
    return bitsOf(*ATy, *Ax);
  };
  // By columns (a scan about the grid's axis), then the general footprints with their table.
  for (bool columns : {true, false}) {
    A.setFootprintColumns(columns);
    long long const byColumns = A.footprintColumnFrames(), tabled = A.footprintTableFrames();
    long long const byBands = A.footprintBandFrames();
    std::vector<float> const first = once(), second = once();
    if (columns) {
      EXPECT_EQ(A.footprintColumnFrames() - byColumns, 4 * scan.frames);
      EXPECT_EQ(A.footprintBandFrames() - byBands, 2 * scan.frames);
    } else {
      EXPECT_GT(A.footprintTableFrames(), tabled);
      EXPECT_EQ(A.footprintColumnFrames(), byColumns);
    }
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0) << "columns " << columns;
  }
}

// The projection of `frames` (all where empty) with A, the projections' geometry `geometry` where given.
std::unique_ptr<SharedImageSet> projectFrames(GlCBCTProjector const& A, SharedImageSet const& x,
                                              CT::Test::ScanSpec const& scan, std::vector<int> frames,
                                              CT::ConeBeamGeometry const* geometry = nullptr) {
  auto Ax = CT::Test::makeProjections(scan);
  if (geometry) CT::ConeBeamMetadata::get(*Ax)->geometry() = *geometry;
  if (frames.empty()) {
    frames.resize(std::size_t(scan.frames));
    std::iota(frames.begin(), frames.end(), 0);
  }
  Ax->setSelection(Selection(frames));
  EXPECT_EQ(A.apply(x, *Ax, nullptr), Success);
  return Ax;
}

// Whether frame f of two sets holds the same bits.
void expectSameFrame(SharedImageSet const& a, SharedImageSet const& b, int f) {
  auto const* p = dynamic_cast<TypedImage<float> const*>(a.get(f)->mem());
  auto const* q = dynamic_cast<TypedImage<float> const*>(b.get(f)->mem());
  ASSERT_TRUE(p && q);
  EXPECT_EQ(std::memcmp(p->pointer(), q->pointer(), p->elementCount() * sizeof(float)), 0) << "frame " << f;
}

// CG's error on these frames grows from 10 iterations on, whatever the pair: the frames are exact line integrals
// of ellipsoids, which no voxel image projects to, and the least-squares fit the iterations approach lies
// further from the phantom than their early iterates. The same CG in double over a CPU matrix of the voxels'
// exact box line integrals (each pixel the mean of 4 x 4 rays) takes the same course on the same frames (at two
// pixels a voxel 0.043, 0.062, 0.083 at 10, 20, 40), 16 frames of 64^2 for 8,000 voxels though they are. The
// footprints' CG may be no further from the phantom than it at any iteration, nor reach further below 0, at
// two pixels a voxel and at half a pixel (there the footprints are some 10 % closer).
TEST_F(FootprintPair, CGFollowsTheSameCGInDoubleOverTheVoxelsBoxes) {
  TESSARIN_REQUIRE_GL();
  for (double ratio : {2.0, 0.5}) {
    SCOPED_TRACE(ratio);
    CT::Test::ScanSpec const spec = scanSpec(ratio, 16);
    auto b = CT::Test::makeProjections(spec);
    Tessarin::CT::Test::fillLineIntegrals(*b, kPhantom, 4);
    CT::Test::SparseRows const A = CT::Test::boxLineIntegralMatrix(*b, {kN, 1.0}, 4);
    std::vector<Figures> reference;
    auto r = grid(false);
    auto* mem = dynamic_cast<TypedImage<float>*>(r->get(0)->mem());
    CT::Test::referenceCg(A, CT::Test::stacked(*b), 40, [&](Eigen::VectorXd const& v) {
      for (Eigen::Index i = 0; i < v.size(); ++i) mem->pointer()[i] = float(v[i]);
      reference.push_back(figures(*r, Eigen::Matrix3d::Identity()));
    });

    auto x = grid(false);
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
    CG solver(problem);
    solver.maxIterations = 40;
    auto* log = new FigureLog(Eigen::Matrix3d::Identity());
    solver.handlers().emplace_back(log);
    ASSERT_EQ(solver.solve(nullptr), Success);
    ASSERT_EQ(reference.size(), 40u);
    ASSERT_EQ(log->after.size(), 40u);
    for (int k : {10, 20, 40}) {
      Figures const& got = log->after[std::size_t(k - 1)];
      Figures const& want = reference[std::size_t(k - 1)];
      std::cout << "ratio " << ratio << ", CG " << k << ": in-field MAE footprints " << got.inField
                << ", in double over the boxes " << want.inField << "; least " << got.least << " / " << want.least
                << "\n";
      EXPECT_LE(got.inField, 1.05 * want.inField) << k << " iterations";
      EXPECT_GE(got.least, want.least - 0.1 * kPeak) << k << " iterations";
    }
    EXPECT_GT(reference[19].inField, reference[9].inField) << "the algorithm's own course on these frames";
  }
}

// Frames that go by bands and frames whose columns drift (a detector turned in its plane every other frame)
// share a batch: each frame's pixel sums, rows and sums at its own place. Each frame as it is alone; frames of
// 64 rows take one part a band fragment, of 128 two.
TEST_F(FootprintPair, AMixedBatchGivesEachFrameAsItIsAlone) {
  TESSARIN_REQUIRE_GL();
  for (double ratio : {2.0, 4.0}) {
    SCOPED_TRACE(ratio);
    CT::Test::ScanSpec const scan = scanSpec(ratio, 12);
    auto b = CT::Test::makeProjections(scan);
    CT::ConeBeamGeometry& g = CT::ConeBeamMetadata::get(*b)->geometry();
    CT::ConeBeamGeometry turned = g;
    turned.detRotation = 3.0;
    std::vector<Eigen::Matrix4d> P, V;
    for (int i = 0; i < scan.frames; ++i) {
      CT::ConeBeamGeometry const& frame = i % 2 ? turned : g;
      V.push_back(frame.modelMatrix(i, scan.frames));
      P.push_back(frame.matrix(i, scan.frames) * V.back().inverse());
    }
    g.projectionMatrices = P;
    g.modelViewMatrices = V;
    g.useMatrices = true;
    auto x = grid(true);
    GlCBCTProjector A(*x, *b);
    A.setFootprints(true);
    auto const whole = projectFrames(A, *x, scan, {}, &g);
    EXPECT_EQ(A.footprintColumnFrames(), scan.frames);
    EXPECT_EQ(A.footprintBandFrames(), scan.frames / 2);
    for (int f = 0; f < scan.frames; ++f) {
      auto const one = projectFrames(A, *x, scan, {f}, &g);
      EXPECT_GT(meanAbs(*one), 0.0);
      expectSameFrame(*whole, *one, f);
    }
    EXPECT_EQ(A.footprintBandFrames(), scan.frames);
  }
}

// The forward by columns reads a plain volume from a copy of it laid out column by column, made once a call of
// 4 frames or more; a call of fewer frames reads the volume's texture. Both give the same bits, and a call
// after the volume changed copies it anew.
TEST_F(FootprintPair, TheVolumesColumnsCopyGivesWhatTheVolumeGives) {
  TESSARIN_REQUIRE_GL();
  CT::Test::ScanSpec scan = scanSpec(2.0, 12);
  auto x = grid(true);
  GlCBCTProjector A(*x, *CT::Test::makeProjections(scan));
  A.setFootprints(true);
  auto const whole = projectFrames(A, *x, scan, {});
  EXPECT_EQ(A.footprintVolumeColumnFrames(), scan.frames);
  EXPECT_EQ(A.footprintColumnFrames(), scan.frames);
  for (int f = 0; f < scan.frames; f += 5) expectSameFrame(*whole, *projectFrames(A, *x, scan, {f}), f);
  EXPECT_EQ(A.footprintVolumeColumnFrames(), scan.frames) << "a call of one frame reads the volume's texture";
  // The volume doubled: every sum doubles exactly, where a copy kept from the last call would give the old ones.
  auto* m = dynamic_cast<TypedImage<float>*>(x->get(0)->mem());
  for (std::size_t i = 0; i < m->elementCount(); ++i) m->pointer()[i] *= 2.f;
  x->get(0)->setDirtyMem();
  auto const twice = projectFrames(A, *x, scan, {});
  EXPECT_EQ(A.footprintVolumeColumnFrames(), 2 * scan.frames);
  for (int f = 0; f < scan.frames; ++f) {
    auto const* a = dynamic_cast<TypedImage<float> const*>(whole->get(f)->mem());
    auto const* b = dynamic_cast<TypedImage<float> const*>(twice->get(f)->mem());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a->elementCount(); ++i) differ += b->pointer()[i] != 2.f * a->pointer()[i];
    EXPECT_EQ(differ, 0u) << "frame " << f;
  }
}

// A solver's update written through the transpose (SART's and SQS's x - lambda V / C, MLEM's (c x) V / S, an
// accumulation x + V): by columns the compute program applies it to each dispatch's sums where the table holds
// the frames already (the solver's forward projection of the subset put them there), in several dispatches
// only where it adds a term the sums enter linearly; the volume is what the CPU makes of the plain transpose
// either way.
enum class Update { Subset, Multiplicative, Accumulate };

struct UpdateCase {
  char const* name;
  int frames;  // over 16: the transpose by columns takes them in several dispatches
  Update update;
  bool inProgram;  // whether the program applies it
};

class FootprintUpdates : public FootprintPair, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(FootprintUpdates, TheTransposeWritesTheSolversUpdates) {
  TESSARIN_REQUIRE_GL();
  UpdateCase const c = GetParam();
  CT::Test::ScanSpec const scan = scanSpec(2.0, c.frames);
  auto y = CT::Test::makeProjections(scan, [](int f, int u, int v) { return float((f * 13 + u * 5 + v * 3) % 11) * 0.1f + 0.05f; });
  auto x = grid(true);
  // The normaliser: positive, with zeros where divideIfNotZero and select take their other side.
  auto C = grid(false);
  float* cv = dynamic_cast<TypedImage<float>*>(C->get(0)->mem())->pointer();
  for (int i = 0; i < kN * kN * kN; ++i) cv[i] = i % 17 == 0 ? 0.f : 0.5f + float(i % 7) * 0.25f;
  C->get(0)->setDirtyMem();
  GlCBCTProjector A(*x, *y);
  A.setFootprints(true);
  auto Ax = CT::Test::makeProjections(scan);
  ASSERT_EQ(A.apply(*x, *Ax, nullptr), Success);
  auto ATy = grid(false);
  ASSERT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);
  ASSERT_EQ(A.footprintColumnExpressionFrames(), 0);

  double factor = c.update == Update::Multiplicative ? 1.3 : 0.7;
  auto out = grid(true);
  Status status = Success;
  if (c.update == Update::Multiplicative)
    status = A.applyAdjoint(*y, *out, kernels::multiplicativeUpdate(*out, *C, factor).sharedPolyWrapper().get());
  else if (c.update == Update::Subset)
    status = A.applyAdjoint(*y, *out, kernels::subsetUpdate(*out, *C, factor).sharedPolyWrapper().get());
  else
    status = A.applyAdjoint(*y, *out, kernels::accumulate(*out).sharedPolyWrapper().get());
  ASSERT_EQ(status, Success);
  EXPECT_EQ(A.footprintColumnExpressionFrames(), c.inProgram ? c.frames : 0);

  float const* x0 = voxels(*x);
  float const* back = voxels(*ATy);
  float const* got = voxels(*out);
  double diff = 0, most = 0;
  for (int i = 0; i < kN * kN * kN; ++i) {
    double const expected = c.update == Update::Multiplicative ? (cv[i] == 0 ? x0[i] : factor * x0[i] * back[i] / cv[i])
                            : c.update == Update::Subset   ? x0[i] - (cv[i] == 0 ? 0.0 : factor * back[i] / cv[i])
                                                           : x0[i] + back[i];
    diff = std::max(diff, std::abs(got[i] - expected));
    most = std::max(most, std::abs(expected));
  }
  ASSERT_GT(most, 0);
  EXPECT_LE(diff, 1e-5 * most) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Updates, FootprintUpdates,
                         ::testing::Values(UpdateCase{"SART, one dispatch", 10, Update::Subset, true},
                                           // divideIfNotZero is no product the update splits over
                                           UpdateCase{"SART, three dispatches", 37, Update::Subset, false},
                                           UpdateCase{"MLEM, one dispatch", 10, Update::Multiplicative, true},
                                           UpdateCase{"MLEM, three dispatches", 37, Update::Multiplicative, false},
                                           UpdateCase{"accumulated, three dispatches", 37, Update::Accumulate, true}),
                         [](auto const& info) { return "case" + std::to_string(info.index); });

// The general footprints (the columns off: a curved detector with drift, a drawn backprojection with drift) stop
// a voxel's footprint after 24 pixels along u and v. Against the voxels' exact box line integrals (3 x 3 rays a
// pixel), of the phantom and of one voxel at the grid's corner: what the cut costs the mean and the worst pixel,
// of the largest box value, below the cut (12 pixels a voxel) and above it (24 and 32): whole pixels of a
// footprint are lost. README's figures are these rows'.
TEST_F(FootprintPair, TheGeneralFootprintsCutAt24PixelsMissThisMuch) {
  TESSARIN_REQUIRE_GL();
  struct Cut {
    double ratio;
    double mean[2], worst[2];  // bounds: the phantom's, the corner voxel's
  };
  // Measured: 0.055 % and 0.33 % at 12 (the lone voxel 1.1 % and 14 %: the general footprints' own model, no
  // cut), 5.8 % and 67 % at 24 (the voxel's 18 % and 100 %), 47 % and 100 % at 32.
  for (Cut const& c : {Cut{12, {0.001, 0.015}, {0.005, 0.16}}, Cut{24, {0.065, 0.2}, {0.7, 1.01}},
                       Cut{32, {0.5, 0.55}, {1.01, 1.01}}}) {
    CT::Test::ScanSpec const spec = scanSpec(c.ratio, 2);
    for (int object : {0, 1}) {
      SCOPED_TRACE("ratio " + std::to_string(int(c.ratio)) + (object ? ", the corner voxel" : ", the phantom"));
      auto x = grid(object == 0);
      if (object == 1) {
        float* v = dynamic_cast<TypedImage<float>*>(x->get(0)->mem())->pointer();
        v[0] = 1.f;
        x->get(0)->setDirtyMem();
      }
      auto footprints = CT::Test::makeProjections(spec), boxes = CT::Test::makeProjections(spec);
      GlCBCTProjector A(*x, *footprints);
      A.setFootprints(true);
      A.setFootprintColumns(false);
      ASSERT_EQ(A.apply(*x, *footprints, nullptr), Success);
      EXPECT_EQ(A.footprintColumnFrames(), 0) << "the general footprints";
      double worst = 0, largest = 0;
      for (int f = 0; f < boxes->size(); ++f) {
        CT::Test::fillPixelMeans(*boxes, f, 3, [&](Eigen::Vector3d const& p, Eigen::Vector3d const& d) {
          return gridLineIntegral(voxels(*x), p, d);
        });
        boxes->get(f)->setDirtyMem();
        for (std::size_t k = 0; k < boxes->mem(f)->pixelCount(); ++k) {
          double const box = boxes->mem(f)->elementAsDouble(k);
          largest = std::max(largest, std::abs(box));
          worst = std::max(worst, std::abs(footprints->mem(f)->elementAsDouble(k) - box));
        }
      }
      ASSERT_GT(largest, 0);
      double const mean = meanAbsDifference(*footprints, *boxes) / meanAbs(*boxes);
      std::cout << "general footprints, ratio " << c.ratio << (object ? ", corner voxel" : ", phantom") << ": mean "
                << mean << " of the mean off the boxes, worst pixel " << worst / largest << " of the largest\n";
      EXPECT_LE(mean, c.mean[object]);
      EXPECT_LE(worst / largest, c.worst[object]);
    }
  }
}

// A coarse grid from fine frames (a preview of 64^3 from 1024^2 frames is 16 pixels a voxel): by columns each
// voxel's footprint takes every pixel and row it covers, however many, in both directions. They stopped at 24
// pixels either way, and at 24 pixels a voxel the forward projection was 13 % of the mean off its boxes; a
// detector turned 3 degrees took the general footprints there (they still stop at 24), 6.7 % off.
struct CoarseCase {
  double ratio;
  double roll;   // degrees the detector is turned in its plane
  double bound;  // on the footprints' mean distance to their boxes, of the boxes' mean
  int frames = 4;  // over 16: the columns' rows are stored 16 frames at a time, the transpose dispatches 16
};

// Some seven times the largest miss of the footprints' transpose in float on these rows' random data: a pair
// that is off by a thousandth of its sums, as the ray pair is, lands far beyond it.
constexpr double kAdjointBound = 5e-9;

class FootprintsOfCoarseVoxels : public FootprintPair, public ::testing::WithParamInterface<CoarseCase> {};

TEST_P(FootprintsOfCoarseVoxels, TakeEveryPixelTheyCover) {
  TESSARIN_REQUIRE_GL();
  CoarseCase const c = GetParam();
  CT::Test::ScanSpec const spec = scanSpec(c.ratio, c.frames, c.roll);
  auto x = grid(true);
  auto b = CT::Test::makeProjections(spec);
  GlCBCTProjector A(*x, *b);
  A.setFootprints(true);
  auto footprints = CT::Test::makeProjections(spec), boxes = CT::Test::makeProjections(spec);
  ASSERT_EQ(A.apply(*x, *footprints, nullptr), Success);
  for (int f = 0; f < boxes->size(); ++f) {
    // Rays a 24th of a voxel apart at the isocentre.
    int const sub = int(std::ceil(24 / c.ratio));
    CT::Test::fillPixelMeans(*boxes, f, sub, [&](Eigen::Vector3d const& s, Eigen::Vector3d const& d) {
      return gridLineIntegral(voxels(*x), s, d);
    });
    boxes->get(f)->setDirtyMem();
  }
  double const modelError = meanAbsDifference(*footprints, *boxes) / meanAbs(*boxes);
  std::cout << "ratio " << c.ratio << ", turned " << c.roll << ": footprints to their boxes " << modelError
            << " of the mean\n";
  EXPECT_LE(modelError, c.bound);
  // The transpose takes the same pixels: random frames and voxels, <A x, y> = <x, A^T y>.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  auto y = CT::Test::makeProjections(spec, [&](int, int, int) { return u(rng); });
  auto r = grid(false);
  float* rv = dynamic_cast<TypedImage<float>*>(r->get(0)->mem())->pointer();
  for (int i = 0; i < kN * kN * kN; ++i) rv[i] = u(rng);
  r->get(0)->setDirtyMem();
  // |<A r, y> - <r, A^T y>| over |A r| |y|.
  auto const mismatch = [&] {
    auto Ar = CT::Test::makeProjections(spec);
    auto ATy = grid(false);
    EXPECT_EQ(A.apply(*r, *Ar, nullptr), Success);
    EXPECT_EQ(A.applyAdjoint(*y, *ATy, nullptr), Success);
    return std::abs(dot(*Ar, *y) - dot(*r, *ATy)) / std::sqrt(dot(*Ar, *Ar) * dot(*y, *y));
  };
  double const pair = mismatch();
  EXPECT_EQ(A.footprintColumnFrames(), 3 * spec.frames) << "every frame by columns";
  // The bound sits near what the footprints reach; the ray march with the voxel-driven backprojection, a pair
  // that is no transpose, lands far beyond it.
  A.setFootprints(false);
  double const rays = mismatch();
  std::cout << "adjointness: footprints " << pair << ", rays pair " << rays << "\n";
  EXPECT_LE(pair, kAdjointBound);
  EXPECT_GT(rays, 10 * kAdjointBound);
}

INSTANTIATE_TEST_SUITE_P(Ratios, FootprintsOfCoarseVoxels,
                         // Turned, each row's trapezoid is the one its edges cut from the row's centre line:
                         // 0.35 % from its boxes at 24 pixels, 0.13 % at two; turned 20 degrees 1.6 % (a sweep
                         // of some 100 pixels: the general footprints took it, 11 % off, and 8 times slower).
                         ::testing::Values(CoarseCase{8, 0, 0.0015}, CoarseCase{24, 0, 0.0015},
                                           CoarseCase{24, 3, 0.005}, CoarseCase{2, 20, 0.02},
                                           CoarseCase{8, 0, 0.0015, 37}),
                         [](auto const& info) {
                           return "ratio" + std::to_string(int(info.param.ratio)) +
                                  (info.param.roll != 0 ? "turned" + std::to_string(int(info.param.roll)) : "") +
                                  (info.param.frames != 4 ? "frames" + std::to_string(info.param.frames) : "");
                         });

// A projector keeps its column shares for the frames it has seen (a solver projects the same geometry every
// iteration): another geometry of the same sizes, and a subset of the frames in another order (as SART's
// subsets come), must give the bits a new projector gives, in both directions.
TEST_F(FootprintPair, HeldColumnSharesServeOnlyTheirOwnGeometry) {
  TESSARIN_REQUIRE_GL();
  CT::Test::ScanSpec first = scanSpec(2.0, 12), moved = first;
  moved.angleRange = 300;
  moved.sdd = first.sdd * 1.1;
  auto x = grid(true);
  auto const values = [](int f, int u, int v) { return float((f * 31 + u * 7 + v * 3) % 17) * 0.1f - 0.8f; };
  // Frames and volume of one forward and one adjoint projection over the set's selection.
  auto const pairBits = [&](GlCBCTProjector const& A, SharedImageSet& geometry, SharedImageSet& y) {
    auto ATy = grid(false);
    EXPECT_EQ(A.apply(*x, geometry, nullptr), Success);
    EXPECT_EQ(A.applyAdjoint(y, *ATy, nullptr), Success);
    return bitsOf(*ATy, geometry);
  };
  auto const same = [](std::vector<float> const& a, std::vector<float> const& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  auto y1 = CT::Test::makeProjections(first, values), y2 = CT::Test::makeProjections(moved, values);
  GlCBCTProjector held(*x, *y1);
  held.setFootprints(true);
  auto p1 = CT::Test::makeProjections(first), p2 = CT::Test::makeProjections(moved);
  std::vector<float> const one = pairBits(held, *p1, *y1);
  std::vector<float> const other = pairBits(held, *p2, *y2);
  {
    GlCBCTProjector fresh(*x, *y2);
    fresh.setFootprints(true);
    auto p = CT::Test::makeProjections(moved);
    EXPECT_TRUE(same(other, pairBits(fresh, *p, *y2))) << "another geometry of the same sizes";
  }
  EXPECT_FALSE(same(one, other));
  // Back to the first geometry, a subset of its frames out of order.
  for (auto* set : {p1.get(), y1.get()}) set->setSelection(Selection({7, 2, 11, 4}));
  std::vector<float> const subset = pairBits(held, *p1, *y1);
  GlCBCTProjector fresh(*x, *y1);
  fresh.setFootprints(true);
  auto p = CT::Test::makeProjections(first);
  p->setSelection(Selection({7, 2, 11, 4}));
  EXPECT_TRUE(same(subset, pairBits(fresh, *p, *y1))) << "a subset of held frames";
  EXPECT_EQ(held.footprintColumnFrames(), 2 * (12 + 12 + 4));
}

}  // namespace footprint_pair
}  // namespace Tessarin::CT
