// FDK end to end: ellipsoid phantoms projected with the GPU projector and reconstructed.
#include "reconstruction/solvers/FDK.h"

#include "FDKTestSupport.h"
#include "GL/GlConvolutionFilter.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/handlers/MemoryManager.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "plugin/Registration.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Progress.h"
#include "Lib/Selection.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <new>
#include <stdexcept>
#include <string>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace fdk_test {

struct Ellipsoid {
  Eigen::Vector3d centre, radii;
  float value;
};

std::vector<Ellipsoid> const kPhantom = {{{0, 0, 0}, {26, 22, 24}, 1.0f},
                                         {{7, 0, 0}, {7, 9, 8}, 0.5f},
                                         {{-9, 5, 2}, {5, 5, 6}, -0.3f}};

float phantom(Eigen::Vector3d const& c) {
  float v = 0;
  for (auto const& e : kPhantom)
    if (((c - e.centre).cwiseQuotient(e.radii)).squaredNorm() <= 1.0) v += e.value;
  return v;
}

std::unique_ptr<SharedImageSet> makeVolume(int n, bool filled) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  float* p = mem->pointer();
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) *p++ = filled ? phantom(Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant((n - 1) / 2.0)) : 0.f;
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

// Relative RMSE over the phantom's inner region, in units of the contrast range.
double interiorError(SharedImageSet const& x, int n) {
  auto const* t = dynamic_cast<TypedImage<float> const*>(x.get(0)->mem());
  double sum = 0;
  int count = 0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int xi = 0; xi < n; ++xi) {
        Eigen::Vector3d const c = Eigen::Vector3d(xi, y, z) - Eigen::Vector3d::Constant((n - 1) / 2.0);
        if ((c.cwiseQuotient(kPhantom[0].radii * 0.85)).squaredNorm() > 1.0 || std::abs(c.z()) > 12) continue;
        double const d = t->pointer()[(size_t(z) * n + y) * n + xi] - phantom(c);
        sum += d * d;
        ++count;
      }
  return std::sqrt(sum / count) / 1.5;
}

class FDKGl : public Tessarin::Test::GlTest {
protected:
  Tessarin::CT::Test::ShaderRepository m_shaders;

  struct Run {
    double error = 1e9;
    std::unique_ptr<SharedImageSet> volume;
  };

  // The phantom's projections for a scan.
  std::unique_ptr<SharedImageSet> project(Tessarin::CT::Test::ScanSpec const& spec) {
    auto truth = makeVolume(64, true);
    auto proj = Tessarin::CT::Test::makeProjections(spec);
    GlCBCTProjector forward(*truth, *proj);
    EXPECT_EQ(forward.apply(*truth, *proj, nullptr), Success);
    return proj;
  }

  Run reconstruct(Tessarin::CT::Test::ScanSpec const& spec, int weights, int subsetSize) {
    auto proj = project(spec);
    return reconstruct(*proj, weights, subsetSize);
  }

  Run reconstruct(SharedImageSet& projections, int weights, int subsetSize,
                  GlConvolutionFilter::Method method = GlConvolutionFilter::Method::Auto) {
    int const n = 64;
    SharedImageSet* proj = &projections;
    Run run;
    run.volume = makeVolume(n, false);
    LeastSquaresProblem problem(*run.volume, std::make_unique<GlCBCTProjector>(*run.volume, *proj), *proj);
    EXPECT_TRUE(FDK::isCompatible(problem));
    FDK fdk(problem);
    fdk.p_additionalWeights = weights;
    fdk.p_subsetSize = subsetSize;
    fdk.convolution().gpuFilter().setMethod(method);
    EXPECT_EQ(fdk.solve(nullptr), Success);
    run.error = interiorError(*run.volume, n);
    RecordProperty("interiorError", std::to_string(run.error));
    return run;
  }

  // Solves with FDK's debug lines captured, for `check` to read.
  template <class Check>
  static void solveLogged(FDK& fdk, Check&& check) {
    int const level = Log::g_globalLevel.load();
    Log::g_globalLevel = Log::Debug;
    Log::setCategoryLevel("CT.Solver.FDK", Log::Debug);
    {
      Log::ScopedCapture log;
      EXPECT_EQ(fdk.solve(nullptr), Success);
      check(log);
    }
    Log::setCategoryLevel("CT.Solver.FDK", 0);
    Log::g_globalLevel = level;
  }

  // FDK of `projections` into a 64^3 volume of `spacing` with the normaliser's shortcuts allowed as given, its
  // debug lines for `check` to read.
  template <class Check>
  static std::unique_ptr<SharedImageSet> normalisedVolume(SharedImageSet& projections, Eigen::Vector3d const& spacing,
                                                          int weights, int subsetSize, bool planar, bool fused,
                                                          Check&& check) {
    auto volume = makeVolume(64, false);
    volume->get(0)->setSpacing(spacing, true);
    LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, projections), projections);
    FDK fdk(problem);
    fdk.p_additionalWeights = weights;
    fdk.p_subsetSize = subsetSize;
    fdk.setPlanarNormaliser(planar);
    fdk.setFusedNormaliser(fused);
    solveLogged(fdk, check);
    return volume;
  }

  // How far the 64^3 volume `a` lies from the reference `b`, recorded under `name`: within 1e-5 of b's peak,
  // and b a real volume.
  static std::size_t expectWithinPeak(SharedImageSet const& a, SharedImageSet const& b, std::string const& name) {
    float const* x = a.mem(0)->typed<float>()->pointer();
    float const* y = b.mem(0)->typed<float>()->pointer();
    double worst = 0, peak = 0;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < std::size_t(64) * 64 * 64; ++i) {
      worst = std::max(worst, double(std::abs(x[i] - y[i])));
      peak = std::max(peak, double(std::abs(y[i])));
      differ += x[i] != y[i];
    }
    RecordProperty("worstOverPeak " + name, std::to_string(worst / peak));
    EXPECT_LE(worst, 1e-5 * peak);
    EXPECT_GT(peak, 0.5);
    return differ;
  }
};

Tessarin::CT::Test::ScanSpec scan() {
  Tessarin::CT::Test::ScanSpec s;
  s.frames = 180;
  s.width = 96;
  s.height = 96;
  s.detSizeX = 192;
  s.detSizeY = 192;
  s.sdd = 1000;
  s.spd = 500;
  s.angleRange = 360.0 * 179 / 180;
  return s;
}

// The same detector over half a turn plus its fan and 4 degrees, in 120 views.
Tessarin::CT::Test::ScanSpec shortScan() {
  auto s = scan();
  double const fan = std::atan(0.5 * s.detSizeX / s.sdd) * 180.0 / 3.141592653589793;
  s.angleRange = 180.0 + 2.0 * fan + 4.0;
  s.frames = 120;
  return s;
}

TEST_F(FDKGl, FullScanReconstructsThePhantom) {
  TESSARIN_REQUIRE_GL();
  auto run = reconstruct(scan(), FDK::None, 100);
  EXPECT_LT(run.error, 0.1);
}

// Frames that live on the CPU are uploaded one at a time and leave no GPU copy behind (with a software renderer
// a copy of the whole set would double the memory), and the volume ends with its GPU copy only. Subsets filter
// frames in memory on the CPU, the whole set on the GPU: the same volume within float rounding, also with an
// offset detector, whose filtered frames are wider than the detector, and with projections nobody reads
// afterwards, which are filtered where they lie when their size allows and otherwise give their pages back once
// filtered (last: they are overwritten or read as zeros).
TEST_F(FDKGl, CpuFramesAreStreamedAndEveryImageIsHeldOnce) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* name;
    double shear;
    int weights;
  };
  for (Case const c : {Case{"centred", 0.0, FDK::None}, Case{"offset detector", 40.0, FDK::Wang}}) {
    SCOPED_TRACE(c.name);
    auto s = scan();
    s.detShearX = c.shear;
    auto proj = project(s);
    for (int f = 0; f < proj->size(); ++f) ASSERT_TRUE(proj->get(f)->makeExclusive(Image::Memory));
    struct Run {
      int subsetSize;
      bool expendable;
    };
    std::vector<std::unique_ptr<SharedImageSet>> volumes;
    for (Run const r : {Run{0, false}, Run{100, false}, Run{100, true}}) {
      SCOPED_TRACE("subset size " + std::to_string(r.subsetSize) + (r.expendable ? ", expendable" : ""));
      volumes.push_back(makeVolume(64, false));
      auto& volume = volumes.back();
      LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
      FDK fdk(problem);
      fdk.p_subsetSize = r.subsetSize;
      fdk.p_additionalWeights = c.weights;
      fdk.setProjectionsExpendable(r.expendable);
      ASSERT_EQ(fdk.solve(nullptr), Success);
      int withGl = 0;
      for (int f = 0; f < proj->size(); ++f) withGl += proj->get(f)->hasGl();
      EXPECT_EQ(withGl, 0);
      EXPECT_TRUE(volume->get(0)->hasGl());
      EXPECT_FALSE(volume->get(0)->hasMem());
      EXPECT_LT(interiorError(*volume, 64), 0.1);
    }
    float const* whole = volumes[0]->mem(0)->typed<float>()->pointer();
    for (std::size_t v = 1; v < volumes.size(); ++v) {
      float const* a = volumes[v]->mem(0)->typed<float>()->pointer();
      double worst = 0, scale = 0;
      for (std::size_t i = 0; i < std::size_t(64) * 64 * 64; ++i) {
        worst = std::max(worst, double(std::abs(a[i] - whole[i])));
        scale = std::max(scale, double(std::abs(whole[i])));
      }
      EXPECT_LE(worst, 1e-5 * scale) << "run " << v;
    }
  }
}

TEST_F(FDKGl, ShortScanWithParkerWeights) {
  TESSARIN_REQUIRE_GL();
  auto s = shortScan();
  auto proj = project(s);
  Run run, unweighted;
  {
    Log::ScopedCapture log;
    run = reconstruct(*proj, FDK::Parker, 100);
    EXPECT_FALSE(log->contains(Log::Warning, "CT.Solver.FDK", "\"additionalWeights\""));
  }
  EXPECT_LT(run.error, 0.1);
  // Without the redundancy weights the doubly measured rays count twice, and the log says so.
  {
    Log::ScopedCapture log;
    unweighted = reconstruct(*proj, FDK::None, 100);
    EXPECT_TRUE(log->contains(Log::Warning, "CT.Solver.FDK", "less than a full turn"));
    EXPECT_TRUE(log->contains(Log::Warning, "CT.Solver.FDK", "\"additionalWeights\""));
  }
  EXPECT_GT(unweighted.error, run.error);
  // A full turn needs no such weights.
  Log::ScopedCapture log;
  reconstruct(scan(), FDK::None, 100);
  EXPECT_FALSE(log->containsText("less than a full turn"));
}

// Short-scan weights spread a line over the angle the scan covers; over a scan of no angle (every frame seen from
// one direction) they are all 0. That made an all-zero volume with status 0 and no word; it is refused, naming
// the key, before any frame is filtered.
TEST_F(FDKGl, ShortScanWeightsOverAScanOfNoAngleAreRefused) {
  TESSARIN_REQUIRE_GL();
  Tessarin::CT::Test::ScanSpec s;
  s.angleRange = 0;
  auto proj = Tessarin::CT::Test::makeProjections(s, [](int, int, int) { return 1.0f; });
  for (int weights : {int(FDK::Parker), int(FDK::ParkerWang), int(FDK::None)}) {
    SCOPED_TRACE(weights);
    auto volume = makeVolume(8, false);
    LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
    FDK fdk(problem);
    fdk.p_additionalWeights = weights;
    Log::ScopedCapture log;
    Status const status = fdk.solve(nullptr);
    if (weights == FDK::None) {
      EXPECT_EQ(status, Success);
      continue;
    }
    EXPECT_EQ(status, WrongInput);
    EXPECT_TRUE(log->contains(Log::Error, "CT.Solver.FDK", "the scan covers no angle, and short-scan weights "
                                                          "(\"additionalWeights\" " + std::to_string(weights) + ")"));
  }
}

// Short-scan weights over a grid that reaches beyond the field of view, normalised where the weights'
// backprojection is the same in every slice the views cover: into a few slices where every view covers all
// slices of the grid, else on the slabs some views miss at the grid's top or bottom and two covered slices
// (passes over frames of one row once the frames are back-projected), with no normaliser of the volume's size.
// The volume stays within 1e-5 of its peak of the one the normaliser of the volume's size gives, with one
// subset, several (each pass adding into the volume), the whole set, frames held in memory (CPU filtering) and
// slabs of one slice; the run says so in the log and gives the same bits twice.
TEST_F(FDKGl, PlanarShortScanNormaliserKeepsTheVolume) {
  TESSARIN_REQUIRE_GL();
  auto proj = project(shortScan());
  auto memoryProj = project(shortScan());
  for (int f = 0; f < memoryProj->size(); ++f) ASSERT_TRUE(memoryProj->get(f)->makeExclusive(Image::Memory));
  struct Case {
    char const* name;
    SharedImageSet* projections;
    Eigen::Vector3d spacing;  // 64^3 voxels; the field of view is 96 mm wide, the cone 96 mm tall at the axis
    int subsetSize;
    char const* log;  // the run's line
  };
  for (Case const& c :
       {Case{"wider than the field, one subset", proj.get(), {1.6, 1.6, 0.5}, 100, "normalised from 4 slices"},
        Case{"wider than the field, subsets", proj.get(), {1.6, 1.6, 0.5}, 20, "normalised from 4 slices"},
        Case{"taller than the cone", proj.get(), {1.6, 1.6, 1.6}, 100, "normalised from 2 slices and slabs of"},
        Case{"taller than the cone, subsets", proj.get(), {1.6, 1.6, 1.6}, 20, "normalised from 2 slices and slabs"},
        Case{"taller than the cone, whole set", proj.get(), {1.6, 1.6, 1.6}, 0, "normalised from 2 slices and slabs"},
        Case{"taller than the cone, frames in memory", memoryProj.get(), {1.6, 1.6, 1.6}, 50,
             "normalised from 2 slices and slabs"},
        // A slab of one slice above would be a 2-D texture: it takes a covered slice.
        Case{"one slice above and below the cone", proj.get(), {1.6, 1.6, 1.3}, 100, "slabs of 1 and 2"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<SharedImageSet>> volumes;
    for (int run : {0, 1, 2}) {
      bool const planar = run < 2;
      volumes.push_back(normalisedVolume(*c.projections, c.spacing, FDK::Parker, c.subsetSize, planar, planar,
                                         [&](Log::ScopedCapture& log) {
                                           EXPECT_EQ(log->containsText(c.log), planar);
                                           EXPECT_FALSE(log->containsText("normalised in the backprojection's passes"));
                                         }));
    }
    EXPECT_EQ(expectWithinPeak(*volumes[0], *volumes[1], std::string(c.name) + ", twice"), 0u);
    expectWithinPeak(*volumes[0], *volumes[2], c.name);
  }
}

// Without redundancy weights over a grid beyond the padded frames' reach, the count of views that reach a voxel is
// the same in every slice the frames' rows cover: it is counted on two of them and on slabs of full size above
// and below, with no count of the volume's size, and the volume is the one the count of the volume's size gives
// (bit for bit where no voxel lies on a frame's edge, else within 1e-5 of its peak): one subset, several, the
// whole set, frames held in memory (CPU filtering), slabs at the grid's ends and a slab of one slice. The
// planar run says so in the log and gives the same bits twice.
TEST_F(FDKGl, PlanarViewCountKeepsTheVolume) {
  TESSARIN_REQUIRE_GL();
  auto proj = project(scan());
  auto memoryProj = project(scan());
  for (int f = 0; f < memoryProj->size(); ++f) ASSERT_TRUE(memoryProj->get(f)->makeExclusive(Image::Memory));
  struct Case {
    char const* name;
    SharedImageSet* projections;
    Eigen::Vector3d spacing;  // 64^3 voxels; the field of view is 96 mm wide, the cone 96 mm tall at the axis
    int subsetSize;
    char const* log;  // the planar run's line
  };
  for (Case const& c :
       // The padding reaches three frame widths at most: a grid wider than that is counted in every slice alike.
       {Case{"wider than the padded frames", proj.get(), {4.0, 4.0, 0.5}, 100, "normalised from 2 slices and slabs of 0 and 0"},
        Case{"wider than the padded frames, subsets", proj.get(), {4.0, 4.0, 0.5}, 20, "slabs of 0 and 0"},
        Case{"wider than the padded frames, whole set", proj.get(), {4.0, 4.0, 0.5}, 0, "slabs of 0 and 0"},
        Case{"wider than the padded frames, frames in memory", memoryProj.get(), {4.0, 4.0, 0.5}, 45, "slabs of 0 and 0"},
        Case{"taller than the cone", proj.get(), {1.6, 1.6, 1.6}, 100, "normalised from 2 slices and slabs of"},
        // A slab of one slice above would be a 2-D texture: it takes a covered slice.
        Case{"one slice above and below the cone", proj.get(), {1.6, 1.6, 1.3}, 100, "slabs of 1 and 2"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<SharedImageSet>> volumes;
    for (int run : {0, 1, 2}) {
      bool const planar = run < 2;
      volumes.push_back(normalisedVolume(*c.projections, c.spacing, FDK::None, c.subsetSize, planar, true,
                                         [&](Log::ScopedCapture& log) {
                                           EXPECT_EQ(log->containsText(c.log), planar);
                                           EXPECT_EQ(log->containsText("The view count is normalised"), planar);
                                         }));
    }
    EXPECT_EQ(expectWithinPeak(*volumes[0], *volumes[1], std::string(c.name) + ", twice"), 0u);
    std::size_t const differ = expectWithinPeak(*volumes[0], *volumes[2], c.name);
    RecordProperty(std::string("voxelsDiffering ") + c.name, std::to_string(differ));
  }
}

// Redundancy weights normalised in the passes that back-project the filtered frames give the volume their
// backprojection of its own gives (over the unpadded detector, with the angular weight or the ray density),
// within 1e-5 of its peak: short scans over grids beyond the field of view (tall ones, where most slices lose
// views), an offset detector, both weights, the whole set and subsets. The fused run says so in the log, and
// runs twice to the same bits.
TEST_F(FDKGl, WeightsNormalisedInTheBackprojectionPassesKeepTheVolume) {
  TESSARIN_REQUIRE_GL();
  auto shortProj = project(shortScan());
  auto offset = scan();
  offset.detShearX = 40;
  auto offsetProj = project(offset);
  auto offsetShort = shortScan();
  offsetShort.detShearX = 40;
  auto offsetShortProj = project(offsetShort);
  // Frames held in memory alone take the CPU filtering and its chunks of frames.
  auto memoryProj = project(shortScan());
  for (int f = 0; f < memoryProj->size(); ++f) ASSERT_TRUE(memoryProj->get(f)->makeExclusive(Image::Memory));
  struct Case {
    char const* name;
    SharedImageSet* projections;
    int weights;
    Eigen::Vector3d spacing;  // 64^3 voxels; the field of view is 96 mm wide, the cone 96 mm tall at the axis
    int subsetSize;
    bool planarAllowed;  // else the grid would take the few slices' or the slabs' normaliser
  };
  for (Case const& c : {Case{"Parker, taller than the cone", shortProj.get(), FDK::Parker, {1.6, 1.6, 3.0}, 100, false},
                       Case{"Parker, taller than the cone, subsets", shortProj.get(), FDK::Parker, {1.6, 1.6, 3.0}, 20, false},
                       Case{"Parker, taller than the cone, whole set", shortProj.get(), FDK::Parker, {1.6, 1.6, 3.0}, 0, false},
                       Case{"Parker, taller than the cone, frames in memory", memoryProj.get(), FDK::Parker, {1.6, 1.6, 3.0}, 50, false},
                       Case{"Parker, wider than the field", shortProj.get(), FDK::Parker, {1.6, 1.6, 0.5}, 100, false},
                       Case{"Wang, wider than the field", offsetProj.get(), FDK::Wang, {1.8, 1.8, 1.8}, 100, true},
                       Case{"Wang, subsets", offsetProj.get(), FDK::Wang, {1.8, 1.8, 1.8}, 30, true},
                       Case{"Parker and Wang", offsetShortProj.get(), FDK::ParkerWang, {1.8, 1.8, 1.8}, 100, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<SharedImageSet>> volumes;
    for (int run : {0, 1, 2}) {
      bool const fused = run < 2;
      volumes.push_back(normalisedVolume(*c.projections, c.spacing, c.weights, c.subsetSize, fused && c.planarAllowed,
                                         fused, [&](Log::ScopedCapture& log) {
                                           EXPECT_EQ(log->containsText("normalised in the backprojection's passes"), fused);
                                           EXPECT_FALSE(log->containsText("normalised from 4 slices"));
                                         }));
    }
    EXPECT_EQ(expectWithinPeak(*volumes[0], *volumes[1], std::string(c.name) + ", twice"), 0u);
    expectWithinPeak(*volumes[0], *volumes[2], c.name);
  }
}

// Files whose rotation axis runs along the grid's y or x (most other tools write them so) take the fast paths a
// grid along z takes: the grid is reconstructed turned so that the axis is its z and turned back, and gives the
// volume the slow paths give the grid as it is (within 1e-5 of its peak), the same bits twice. Before, such a
// grid took the normaliser in the backprojection's passes (or its own backprojection) and the general columns.
TEST_F(FDKGl, AGridAlongAnyAxisTakesTheFastPaths) {
  TESSARIN_REQUIRE_GL();
  auto shortProj = project(shortScan());
  auto fullProj = project(scan());
  auto memoryProj = project(shortScan());
  for (int f = 0; f < memoryProj->size(); ++f) ASSERT_TRUE(memoryProj->get(f)->makeExclusive(Image::Memory));
  Eigen::Matrix4d alongY = Eigen::Matrix4d::Identity(), alongX = Eigen::Matrix4d::Identity();
  alongY.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, -1, 0, 1, 0;  // the grid's y is the world's z, the axis
  alongX.topLeftCorner<3, 3>() << 0, 0, -1, 0, 1, 0, 1, 0, 0;  // the grid's x is the world's z
  struct Case {
    char const* name;
    SharedImageSet* projections;
    int weights;
    Eigen::Matrix4d pose;
    int axis;
    Eigen::Vector3d spacing;  // 64^3 voxels; the field of view is 96 mm wide, the cone 96 mm tall at the axis
    int subsetSize;
    char const* normaliser;  // the turned run's
  };
  for (Case const& c :
       {Case{"Parker, along y, taller than the cone", shortProj.get(), FDK::Parker, alongY, 1, {1.6, 1.6, 1.6}, 100,
             "weights on slabs"},
        Case{"Parker, along y, wider than the field", shortProj.get(), FDK::Parker, alongY, 1, {1.6, 0.5, 1.6}, 100,
             "planar"},
        Case{"Parker, along y, frames in memory", memoryProj.get(), FDK::Parker, alongY, 1, {1.6, 1.6, 1.6}, 50,
             "weights on slabs"},
        Case{"Parker, along x, whole set", shortProj.get(), FDK::Parker, alongX, 0, {1.6, 1.6, 1.6}, 0,
             "weights on slabs"},
        Case{"no weights, along x, taller than the cone", fullProj.get(), FDK::None, alongX, 0, {1.6, 1.6, 1.6}, 100,
             "view count on slabs"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<SharedImageSet>> volumes;
    for (int run : {0, 1, 2}) {
      bool const turned = run < 2;
      auto volume = makeVolume(64, false);
      volume->get(0)->setSpacing(c.spacing, true);
      volume->get(0)->setMatrixToWorld(c.pose);
      LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *c.projections), *c.projections);
      FDK fdk(problem);
      fdk.p_additionalWeights = c.weights;
      fdk.p_subsetSize = c.subsetSize;
      fdk.setTurnedGrid(turned);
      ASSERT_EQ(fdk.solve(nullptr), Success);
      EXPECT_EQ(fdk.lastReport().axis, c.axis);
      EXPECT_EQ(fdk.lastReport().turned, turned);
      if (turned) EXPECT_EQ(fdk.lastReport().normaliser, c.normaliser);
      else EXPECT_NE(fdk.lastReport().normaliser, c.normaliser);
      RecordProperty(std::string("normaliser ") + c.name + (turned ? ", turned" : ""), fdk.lastReport().normaliser);
      SharedImage const& out = *volume->get(0);
      // The turned grid is read back straight into x's layout in memory: no second volume on the GPU.
      if (turned) {
        EXPECT_TRUE(out.isMemCurrent());
        EXPECT_FALSE(out.hasGl()) << "a GPU copy beside the CPU one";
      } else {
        EXPECT_TRUE(out.isGlCurrent());
        EXPECT_FALSE(out.hasMem()) << "a CPU copy beside the GPU one";
      }
      EXPECT_EQ(out.descriptor().slices(), 64);
      EXPECT_TRUE(out.matrixToWorld().isApprox(c.pose));
      volumes.push_back(std::move(volume));
    }
    EXPECT_EQ(expectWithinPeak(*volumes[0], *volumes[1], std::string(c.name) + ", twice"), 0u);
    expectWithinPeak(*volumes[0], *volumes[2], c.name);
  }
}

// A filter worker that throws ends the run with a status and a line naming the frame; nothing escapes the
// solver, and no worker outlives it.
TEST_F(FDKGl, AFailingFilterWorkerIsAStatusNotAnException) {
  TESSARIN_REQUIRE_GL();
  auto s = scan();
  s.frames = 40;
  auto proj = Tessarin::CT::Test::makeProjections(s, [](int, int x, int) { return float(x % 7) * 0.01f; });
  auto volume = makeVolume(32, false);
  LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
  FDK fdk(problem);
  int calls = 0;
  fdk.setWorkerHook([&calls](int frame) {
    ++calls;
    if (frame == 17) throw std::runtime_error("no memory for the row");
  });
  Log::ScopedCapture log;
  Status status = Success;
  EXPECT_NO_THROW(status = fdk.solve(nullptr));
  EXPECT_NE(status, Success);
  EXPECT_GT(calls, 0) << "the frames were filtered on the workers";
  EXPECT_TRUE(log->contains(Log::Error, "CT.Solver.FDK", "Filtering frame 17 failed: no memory for the row"));
}

// The README's pipeline: FDK through the reconstruction into the grid of a volume read from file (the phantom,
// values and all), its inputs read by nothing afterwards. The volume starts from zero whatever the grid holds
// (the same volume bit for bit as from a zero grid), the grid's pixels are taken and given back, and the result
// is held once, on the GPU.
TEST_F(FDKGl, AGridWithValuesIsReconstructedFromZeroAndNotHeldTwice) {
  TESSARIN_REQUIRE_GL();
  static bool const registered = (Registration::registerCTFrameworkComponents(), true);
  (void)registered;
  auto const measured = project(scan());
  std::vector<std::unique_ptr<SharedImageSet>> volumes;
  for (bool const filled : {false, true}) {
    SCOPED_TRACE(filled ? "phantom grid" : "zero grid");
    // Projections nobody reads afterwards are filtered where they lie: each run gets its own.
    auto proj = measured->clone();
    ASSERT_TRUE(proj);
    for (int f = 0; f < proj->size(); ++f) ASSERT_TRUE(proj->get(f)->makeExclusive(Image::Memory));
    auto grid = makeVolume(64, filled);
    ReconstructionAlgorithm recon(*proj, grid.get());
    recon.p_problem.setValue("LeastSquaresProblem");
    recon.p_solver.setValue("FDK");
    ASSERT_NE(recon.solver(), nullptr);
    recon.setInputsExpendable(true);
    recon.compute();
    ASSERT_EQ(recon.status(), Algorithm::Success);
    EXPECT_FALSE(grid->get(0)->valid()) << "the grid kept pixels of its own";
    SharedImage const& out = *recon.reconstruction()->get(0);
    EXPECT_TRUE(out.hasGl());
    EXPECT_FALSE(out.hasMem()) << "a CPU copy beside the GPU one";
    volumes.push_back(recon.takeOutput().extractFirstImage());
    ASSERT_TRUE(volumes.back());
    EXPECT_LT(interiorError(*volumes.back(), 64), 0.1);
  }
  float const* zero = volumes[0]->mem(0)->typed<float>()->pointer();
  float const* phantomGrid = volumes[1]->mem(0)->typed<float>()->pointer();
  for (std::size_t i = 0; i < std::size_t(64) * 64 * 64; ++i) ASSERT_EQ(zero[i], phantomGrid[i]) << "voxel " << i;
}

// Given one thread (OMP_NUM_THREADS=1), the frames are filtered on the calling thread and the run starts no
// thread of its own; given two, the frames are filtered on at most two.
TEST_F(FDKGl, FilterWorkersStayWithinTheThreadsGiven) {
  TESSARIN_REQUIRE_GL();
  auto threads = [] {
    int n = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return n;
  };
  auto s = scan();
  s.frames = 40;
  auto proj = Tessarin::CT::Test::makeProjections(s, [](int, int x, int) { return float(x % 7) * 0.01f; });
  int const saved = omp_get_max_threads();
  for (int given : {1, 2}) {
    SCOPED_TRACE(given);
    omp_set_num_threads(given);
    auto volume = makeVolume(32, false);
    LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
    FDK fdk(problem);
    std::mutex mutex;
    std::set<std::thread::id> filtering;
    int most = 0;
    fdk.setWorkerHook([&](int) {
      std::lock_guard lock(mutex);
      filtering.insert(std::this_thread::get_id());
      most = std::max(most, threads());
    });
    int const before = threads();
    EXPECT_EQ(fdk.solve(nullptr), Success);
    ASSERT_FALSE(filtering.empty());
    if (given == 1) {
      EXPECT_EQ(filtering, std::set<std::thread::id>{std::this_thread::get_id()});
      EXPECT_LE(most, before) << "a thread was started for the filter";
    } else {
      EXPECT_LE(int(filtering.size()), given);
    }
  }
  omp_set_num_threads(saved);
}

// Where the weights back-projected are too small a share of what a voxel every weighted ray reaches gets, the
// division is not trusted: such voxels get the scale without normalisation (x N / full), or 0 when asked;
// voxels no weighted ray reaches keep their value; the count comes back. On the GPU and on the CPU alike.
TEST_F(FDKGl, NormalisationDoesNotDivideByTooSmallWeights) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3i const size(6, 4, 2);
  std::size_t const count = std::size_t(size.prod());
  double const N = 90, full = 40;
  float const trusted = float(kTrustedWeightShare * full);
  std::vector<float> xs(count), ds(count);
  long untrustedPerVolume = 0;
  for (std::size_t i = 0; i < count; ++i) {
    xs[i] = float(i) * 0.25f - 3.0f;
    // 0, below the trusted share (from a hundredth of it up) or above it.
    ds[i] = i % 4 == 0 ? 0.0f : i % 4 == 1 ? trusted * float(i % 8 + 1) / 9.0f : trusted * (1.0f + float(i % 9));
    untrustedPerVolume += ds[i] != 0.0f && ds[i] < trusted;
  }
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero);
    auto x = std::make_unique<SharedImageSet>();
    auto D = std::make_unique<SharedImageSet>();
    for (int k = 0; k < 2; ++k) {
      auto xm = TypedImage<float>::create(size, 1);
      std::copy(xs.begin(), xs.end(), xm->pointer());
      x->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(xm))));
      auto dm = TypedImage<float>::create(size, 1);
      std::copy(ds.begin(), ds.end(), dm->pointer());
      D->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(dm))));
    }
    // Volume 0 on the GPU alone, volume 1 on the CPU alone.
    for (auto* set : {x.get(), D.get()}) {
      ASSERT_TRUE(set->get(0)->gl());
      ASSERT_TRUE(set->get(0)->makeExclusive(Image::Gpu));
    }
    EXPECT_EQ(fdkNormalize(*x, *D, N, full, zero), 2 * untrustedPerVolume);
    for (int k = 0; k < 2; ++k) {
      float const* got = x->mem(k)->typed<float>()->pointer();
      for (std::size_t i = 0; i < count; ++i) {
        double const expected =
            ds[i] == 0.0f ? xs[i] : ds[i] < trusted ? (zero ? 0.0 : xs[i] * (N / full)) : xs[i] * N / ds[i];
        EXPECT_NEAR(got[i], expected, 1e-5 * std::max(1.0, std::abs(expected))) << k << ' ' << i << ": D " << ds[i];
      }
    }
  }
}

TEST_F(FDKGl, OffsetDetectorWithWangWeights) {
  TESSARIN_REQUIRE_GL();
  auto s = scan();
  s.detShearX = 40;  // the principal point moves 20 px off the detector centre
  auto run = reconstruct(s, FDK::Wang, 100);
  EXPECT_LT(run.error, 0.1);
}

TEST_F(FDKGl, SubsetSizesAndWholeSetGiveTheSameVolume) {
  TESSARIN_REQUIRE_GL();
  auto proj = project(scan());
  auto a = reconstruct(*proj, FDK::None, 10);
  auto b = reconstruct(*proj, FDK::None, 100);
  auto c = reconstruct(*proj, FDK::None, 0);
  auto const* pa = dynamic_cast<TypedImage<float> const*>(a.volume->get(0)->mem());
  auto const* pb = dynamic_cast<TypedImage<float> const*>(b.volume->get(0)->mem());
  auto const* pc = dynamic_cast<TypedImage<float> const*>(c.volume->get(0)->mem());
  for (size_t i = 0; i < size_t(64 * 64 * 64); ++i) {
    ASSERT_NEAR(pa->pointer()[i], pb->pointer()[i], 1e-4) << i;
    ASSERT_NEAR(pc->pointer()[i], pb->pointer()[i], 1e-4) << i;
  }
}

// Takes the place of the solver's memory manager and records the subset events it receives.
class RecordingMemoryManager : public MemoryManager {
public:
  using MemoryManager::MemoryManager;
  std::vector<std::pair<int, std::vector<int>>> events;

protected:
  void preSubIterationImpl(SharedImageSet&, Event e, Progress*, Selection const& s) override { record(e, s); }
  void postSubIterationImpl(SharedImageSet&, Event e, Progress*, Selection const& s) override { record(e, s); }

private:
  void record(Event e, Selection const& s) {
    EXPECT_EQ(e.iteration, -1);
    EXPECT_EQ(e.subIteration, -1);
    events.push_back({e.type, s.indices(1000, Selection::EmptyIsNone)});
  }
};

// Cancels the progress once the reconstruction task has reached a fraction; remembers the furthest step.
class CancelAt : public Progress::Listener {
public:
  explicit CancelAt(double fraction) : m_fraction(fraction) {}
  void progressChanged(Progress const& progress, double fraction, std::string const& text) override {
    if (text != "Reconstructing...") return;
    furthest = std::max(furthest, fraction);
    if (fraction >= m_fraction) const_cast<Progress&>(progress).cancel();
  }
  double furthest = 0;

private:
  double m_fraction;
};

Tessarin::CT::Test::ScanSpec smallScan() {
  Tessarin::CT::Test::ScanSpec s;
  s.frames = 40;
  s.width = 64;
  s.height = 32;
  s.detSizeX = 128;
  s.detSizeY = 64;
  s.angleRange = 360.0 * 39 / 40;
  return s;
}

TEST_F(FDKGl, SubsetEventsReachTheMemoryManager) {
  TESSARIN_REQUIRE_GL();
  auto proj = Tessarin::CT::Test::makeProjections(smallScan(), [](int, int x, int) { return float(x % 5); });
  // Frames 10..19 unselected: with subsets of 10 that block has no frame and gets no event.
  Selection sel;
  for (int i = 0; i < 40; ++i)
    if (i < 10 || i >= 20) sel.setSelected(i, true);
  proj->setSelection(sel);
  auto volume = makeVolume(16, false);
  LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
  FDK fdk(problem);
  fdk.p_subsetSize = 10;
  auto memory = std::make_unique<RecordingMemoryManager>(fdk);
  RecordingMemoryManager* m = memory.get();
  for (auto& h : fdk.handlers())
    if (dynamic_cast<MemoryManager*>(h.get())) h = std::move(memory);
  ASSERT_EQ(fdk.handler<MemoryManager>(), m);
  ASSERT_EQ(fdk.solve(nullptr), Success);
  std::vector<std::pair<int, std::vector<int>>> expected;
  for (int start : {0, 20, 30}) {
    std::vector<int> block;
    for (int i = start; i < start + 10; ++i) block.push_back(i);
    expected.push_back({EventHandler::PreSubIteration, block});
    expected.push_back({EventHandler::PostSubIteration, block});
  }
  EXPECT_EQ(m->events, expected);
}

TEST_F(FDKGl, CancelStopsWithinAFrameAndHandsOverNothing) {
  TESSARIN_REQUIRE_GL();
  auto proj = Tessarin::CT::Test::makeProjections(smallScan(), [](int, int x, int) { return float(x % 5); });
  for (int subsetSize : {100, 0}) {
    SCOPED_TRACE(subsetSize);
    auto volume = makeVolume(16, false);
    LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *proj), *proj);
    FDK fdk(problem);
    fdk.p_subsetSize = subsetSize;
    Progress progress;
    CancelAt cancel(0.25);
    progress.addListener(&cancel);
    EXPECT_EQ(fdk.solve(&progress), Cancelled);
    progress.removeListener(&cancel);
    // Progress moved frame by frame and stopped at the frame after the request: 10 and 11 of 40 frames.
    EXPECT_GE(cancel.furthest, 0.25);
    EXPECT_LE(cancel.furthest, 11.0 / 40 + 1e-9);
    // Nothing was back-projected: the one block of 40 frames never reached the adjoint.
    auto const* v = dynamic_cast<TypedImage<float> const*>(volume->get(0)->mem());
    EXPECT_EQ(*std::max_element(v->pointer(), v->pointer() + 16 * 16 * 16), 0.0f);
  }
}

// The normalisation of float volumes on the GPU (one dispatch) against the formula computed here, beside a
// volume that lives on the CPU only (the expression engine's path) in the same set.
// A float density, and the half-float count of views the fused normaliser keeps (whole numbers, the count's
// weight folded into N).
TEST_F(FDKGl, NormalisationOnTheGpuKeepsUnreachedVoxels) {
  TESSARIN_REQUIRE_GL();
  float const nan = std::nanf("");
  Eigen::Vector3i const size(9, 5, 3);
  std::size_t const count = std::size_t(size.prod());
  struct Case {
    char const* name;
    bool half;
    double N;
  };
  for (Case const c : {Case{"float density", false, 360.0}, Case{"half-float counts", true, 360.0 / 0.37}}) {
    SCOPED_TRACE(c.name);
    auto x = std::make_unique<SharedImageSet>();
    auto D = std::make_unique<SharedImageSet>();
    std::vector<float> xs(count), ds(count);
    for (std::size_t i = 0; i < count; ++i) {
      xs[i] = i % 7 == 3 ? nan : float(i) * 0.37f - 4.0f;
      if (c.half)
        ds[i] = i % 5 == 0 ? 0.0f : i % 5 == 1 ? -0.0f : float(i % 13 + 2000 * (i % 3 == 2));
      else
        ds[i] = i % 5 == 0 ? 0.0f : i % 5 == 1 ? -0.0f : i % 11 == 2 ? nan : float(i % 13) * 0.61f - 3.0f;
    }
    for (int k = 0; k < 2; ++k) {
      auto xm = TypedImage<float>::create(size, 1);
      std::copy(xs.begin(), xs.end(), xm->pointer());
      x->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(xm))));
      if (c.half) {
        auto dm = TypedImage<half>::create(size, 1);
        for (std::size_t i = 0; i < count; ++i) dm->pointer()[i] = half(ds[i]);
        D->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(dm))));
      } else {
        auto dm = TypedImage<float>::create(size, 1);
        std::copy(ds.begin(), ds.end(), dm->pointer());
        D->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(dm))));
      }
    }
    // Volume 0 on the GPU alone, volume 1 on the CPU alone.
    for (auto* set : {x.get(), D.get()}) {
      ASSERT_TRUE(set->get(0)->gl());
      ASSERT_TRUE(set->get(0)->makeExclusive(Image::Gpu));
    }
    EXPECT_EQ(fdkNormalize(*x, *D, c.N), 0);
    EXPECT_FALSE(x->get(0)->hasMem()) << "normalised where it lives";
    EXPECT_FALSE(x->get(1)->hasGl());
    for (int k = 0; k < 2; ++k) {
      float const* got = x->mem(k)->typed<float>()->pointer();
      for (std::size_t i = 0; i < count; ++i) {
        float const expected = ds[i] == 0.0f ? xs[i] : xs[i] * float(c.N) / ds[i];
        if (std::isnan(expected))
          EXPECT_TRUE(std::isnan(got[i])) << k << ' ' << i;
        else
          EXPECT_FLOAT_EQ(got[i], expected) << k << ' ' << i << ": x " << xs[i] << ", D " << ds[i];
      }
    }
  }
}

// A density over the same box with fewer slices (the short-scan normaliser of a few planar slices) only the GPU
// program reads, linearly between its slices. One it cannot take (a single slice is a 2-D texture, a copy in
// memory goes to the expression engine) leaves the volume at the scale before normalisation, 17% off in a short
// scan: the call fails and says so.
TEST_F(FDKGl, NormalisationFromFewerSlicesFailsWhereItCannotReadThem) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3i const size(16, 12, 16);
  double const N = 180.0;
  auto column = [](int x, int y) { return 2.0f + float((x + 2 * y) % 5); };
  struct Case {
    char const* name;
    int slices;
    bool onGpu, normalised;
  };
  for (Case const c : {Case{"four slices on the GPU", 4, true, true}, Case{"two slices on the GPU", 2, true, true},
                       Case{"one slice on the GPU", 1, true, false}, Case{"four slices in memory", 4, false, false}}) {
    SCOPED_TRACE(c.name);
    auto x = std::make_unique<SharedImageSet>();
    auto xm = TypedImage<float>::create(size, 1);
    for (std::size_t i = 0; i < xm->pixelCount(); ++i) xm->pointer()[i] = 1.0f + float(i % 7);
    x->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(xm))));
    ASSERT_TRUE(x->get(0)->gl());
    ASSERT_TRUE(x->get(0)->makeExclusive(Image::Gpu));
    auto D = std::make_unique<SharedImageSet>();
    auto dm = TypedImage<float>::create(Eigen::Vector3i(size.x(), size.y(), c.slices), 1);
    for (int z = 0; z < c.slices; ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int xi = 0; xi < size.x(); ++xi) dm->pointer()[(z * size.y() + y) * size.x() + xi] = column(xi, y);
    D->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(dm))));
    if (c.onGpu) {
      ASSERT_TRUE(D->get(0)->gl());
      ASSERT_TRUE(D->get(0)->makeExclusive(Image::Gpu));
    }
    Log::ScopedCapture log;
    long const untrusted = fdkNormalize(*x, *D, N);
    float const* got = x->mem(0)->typed<float>()->pointer();
    if (!c.normalised) {
      EXPECT_LT(untrusted, 0) << "a volume left unnormalised is reported as normalised";
      EXPECT_TRUE(log->contains(Log::Error, "CT.Solver.FDK", "is not normalised"));
      continue;
    }
    EXPECT_EQ(untrusted, 0);
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int xi = 0; xi < size.x(); ++xi) {
          std::size_t const i = (std::size_t(z) * size.y() + y) * size.x() + xi;
          EXPECT_FLOAT_EQ(got[i], float((1.0 + double(i % 7)) * N / column(xi, y))) << xi << ' ' << y << ' ' << z;
        }
  }
}

TEST_F(FDKGl, FourierAndDirectConvolutionGiveTheSameVolume) {
  TESSARIN_REQUIRE_GL();
  auto proj = project(scan());
  auto fourier = reconstruct(*proj, FDK::None, 100);
  auto direct = reconstruct(*proj, FDK::None, 100, GlConvolutionFilter::Method::Direct);
  auto const* a = dynamic_cast<TypedImage<float> const*>(fourier.volume->get(0)->mem());
  auto const* b = dynamic_cast<TypedImage<float> const*>(direct.volume->get(0)->mem());
  double err = 0, ref = 0;
  for (size_t i = 0; i < size_t(64 * 64 * 64); ++i) {
    err += (double(a->pointer()[i]) - b->pointer()[i]) * (double(a->pointer()[i]) - b->pointer()[i]);
    ref += double(b->pointer()[i]) * b->pointer()[i];
  }
  EXPECT_LE(std::sqrt(err / ref), 1e-4);
}

TEST(FDKConfig, SubsetSizeOffersTheCache) {
  auto proj = Tessarin::CT::Test::makeProjections(Tessarin::CT::Test::ScanSpec{});
  auto vol = makeVolume(4, false);
  LeastSquaresProblem problem(*vol, std::make_unique<GlCBCTProjector>(*vol, *proj), *proj);
  FDK fdk(problem);
  EXPECT_EQ(fdk.p_filterCacheMaxCost.attribute("enabled"), "false");
  fdk.p_subsetSize = 0;
  EXPECT_EQ(fdk.p_filterCacheMaxCost.attribute("enabled"), "true");
  fdk.p_filterCacheMaxCost = 3;
  EXPECT_EQ(fdk.filterCache().capacity(), 3);
  fdk.p_subsetSize = 100;
  EXPECT_EQ(fdk.p_filterCacheMaxCost.value(), 0);
  EXPECT_EQ(fdk.filterCache().capacity(), 1);
  fdk.p_additionalWeights = 7;
  EXPECT_EQ(fdk.solve(nullptr), WrongInput);
}

// --- filter cache ----------------------------------------------------------------------------------------

// A one-frame result whose destruction is observable.
std::unique_ptr<SharedImageSet> result(bool* destroyed, FDKFilterCache const* cache = nullptr, int* sizeSeen = nullptr) {
  auto r = Tessarin::CT::Test::makeProjections(Tessarin::CT::Test::ScanSpec{});
  r->signalDeleted.connect(nullptr, [=](Data const*) {
    *destroyed = true;
    if (cache && sizeSeen) *sizeSeen = cache->size();
  });
  return r;
}

TEST(FDKFilterCache, HitEvictAndInvalidate) {
  Log::ScopedCapture capture;
  auto a = Tessarin::CT::Test::makeProjections(Tessarin::CT::Test::ScanSpec{});
  auto b = Tessarin::CT::Test::makeProjections(Tessarin::CT::Test::ScanSpec{});
  // What the cache's results and signals write to outlives the cache, which destroys its results last.
  bool aGone = false, bGone = false, aAgain = false;
  std::vector<SharedImageSet const*> evicted;
  FDKFilterCache cache;
  cache.signalEvicted.connect(nullptr, [&](SharedImageSet const* s) { evicted.push_back(s); });

  // The same unchanged set twice: the same result object.
  SharedImageSet const* ra = cache.insert(*a, "k", result(&aGone));
  EXPECT_EQ(cache.find(*a, "k"), ra);
  EXPECT_EQ(cache.find(*b, "k"), nullptr);

  // Other filter settings do not match, and a new result replaces the old one in place.
  capture->clear();
  EXPECT_EQ(cache.find(*a, "other"), nullptr);
  ra = cache.insert(*a, "other", result(&aGone));
  EXPECT_TRUE(aGone);
  aGone = false;
  EXPECT_EQ(cache.size(), 1);
  EXPECT_TRUE(evicted.empty());

  // A changed frame makes the entry outdated.
  a->replace(0, a->getShared(1));
  EXPECT_EQ(cache.find(*a, "other"), nullptr);
  EXPECT_FALSE(cache.contains(*a));
  ra = cache.insert(*a, "other", result(&aGone));
  EXPECT_EQ(cache.find(*a, "other"), ra);
  aGone = false;

  // Capacity 1: B evicts A; the signal names A and A's result is gone.
  cache.insert(*b, "k", result(&bGone));
  EXPECT_TRUE(aGone);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], a.get());
  EXPECT_EQ(cache.find(*a, "other"), nullptr);
  EXPECT_EQ(cache.size(), 1);

  // Lowering the capacity evicts at once, least recently used first.
  cache.setCapacity(3);
  cache.insert(*a, "k", result(&aAgain));
  cache.find(*b, "k");
  cache.setCapacity(1);
  EXPECT_TRUE(aAgain);
  EXPECT_FALSE(bGone);
  EXPECT_EQ(evicted.back(), a.get());
  EXPECT_TRUE(cache.contains(*b));

  // A nonpositive capacity is refused.
  cache.setCapacity(0);
  EXPECT_EQ(cache.capacity(), 1);
  EXPECT_TRUE(capture->containsText("Nonpositive cache size requested, using 1 instead"));
}

TEST(FDKFilterCache, DeletedSetNeverMatches) {
  bool gone = false;
  FDKFilterCache cache;
  auto source = Tessarin::CT::Test::makeProjections(Tessarin::CT::Test::ScanSpec{});
  // Two sets in turn at one address holding the same frame objects: what an allocator may well do.
  alignas(SharedImageSet) unsigned char storage[sizeof(SharedImageSet)];
  auto fill = [&](SharedImageSet& set) {
    for (int i = 0; i < source->size(); ++i) set.add(source->getShared(i));
  };
  auto* a = new (storage) SharedImageSet();
  fill(*a);
  cache.insert(*a, "k", result(&gone));
  ASSERT_TRUE(cache.contains(*a));
  ASSERT_NE(cache.find(*a, "k"), nullptr);
  a->~SharedImageSet();
  auto* b = new (storage) SharedImageSet();
  ASSERT_EQ(static_cast<void*>(b), static_cast<void*>(storage));
  fill(*b);
  EXPECT_FALSE(cache.contains(*b));
  EXPECT_EQ(cache.find(*b, "k"), nullptr);
  EXPECT_TRUE(gone);  // purged with its result at the next look-up
  EXPECT_EQ(cache.size(), 0);
  b->~SharedImageSet();
}

TEST(FDKFilterCache, ClearDestroysEverythingWithoutEvicting) {
  int evictions = 0;
  bool gone[3] = {false, false, false};
  int seen[3] = {-1, -1, -1};
  FDKFilterCache cache;
  cache.setCapacity(3);
  cache.signalEvicted.connect(nullptr, [&](SharedImageSet const*) { ++evictions; });
  std::vector<std::unique_ptr<SharedImageSet>> sets;
  for (int i = 0; i < 3; ++i) {
    sets.push_back(Tessarin::CT::Test::makeProjections(Tessarin::CT::Test::ScanSpec{}));
    cache.insert(*sets.back(), "k", result(&gone[i], &cache, &seen[i]));
  }
  EXPECT_EQ(cache.size(), 3);
  cache.clear();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(gone[i]);
    EXPECT_EQ(seen[i], 0) << "a result's destructor saw the cache still holding entries";
    EXPECT_EQ(cache.find(*sets[i], "k"), nullptr);
  }
  EXPECT_EQ(evictions, 0);
  EXPECT_EQ(cache.capacity(), 3);
  cache.clear();
  EXPECT_EQ(cache.size(), 0);
  // The eviction signal still works after clearing.
  for (int i = 0; i < 4; ++i) cache.insert(*sets[i % 3], std::to_string(i), result(&gone[0]));
  EXPECT_EQ(evictions, 0);  // the fourth insert replaced set 0's entry
  auto extra = Tessarin::CT::Test::makeProjections(Tessarin::CT::Test::ScanSpec{});
  cache.insert(*extra, "k", result(&gone[0]));
  EXPECT_EQ(evictions, 1);
}

// --- update and normalisation kernels ------------------------------------------------------------------

template <typename T>
std::unique_ptr<SharedImageSet> setOf(std::vector<std::vector<double>> const& frames, int channels = 1) {
  auto set = std::make_unique<SharedImageSet>();
  for (auto const& f : frames) {
    int const n = int(f.size()) / channels;
    auto mem = TypedImage<T>::create(Eigen::Vector3i(n, 1, 1), channels);
    for (size_t i = 0; i < f.size(); ++i) mem->pointer()[i] = static_cast<T>(f[i]);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  return set;
}

template <typename T>
double at(SharedImageSet const& s, int frame, int i) {
  return double(dynamic_cast<TypedImage<T> const*>(s.get(frame)->mem())->pointer()[i]);
}

TEST(FDKKernels, UpdateAddsTheScaledAdjoint) {
  double const U = 3.141592653589793 / 360;
  // Double volume: exact; float volume: rounded once on the store.
  auto xd = setOf<double>({{1.0, 1.0}});
  auto xf = setOf<float>({{1.0, 1.0}});
  auto v = setOf<float>({{2.0, -1.0}});
  // The CPU path reads operands in the target's pixel type, as FDK's containers are.
  auto vd = setOf<double>({{2.0, -1.0}});
  EXPECT_EQ(CT::detail::evalInto(*fdkUpdateExpression(*xd, U, 1), *xd, vd.get()), CT::Success);
  EXPECT_EQ(CT::detail::evalInto(*fdkUpdateExpression(*xf, U, 1), *xf, v.get()), CT::Success);
  EXPECT_DOUBLE_EQ(at<double>(*xd, 0, 0), 1.0 + U * 2.0);
  EXPECT_NEAR(at<double>(*xd, 0, 0), 1.0174533, 1e-7);
  EXPECT_EQ(at<float>(*xf, 0, 0), float(1.0 + U * 2.0));
  EXPECT_DOUBLE_EQ(at<double>(*xd, 0, 1), 1.0 - U);

  // A one-image value applies to every image of x; unselected images stay.
  auto x = setOf<float>({{1, 1}, {1, 1}, {1, 1}});
  Selection sel;
  sel.setSelected(0, true);
  sel.setSelected(2, true);
  x->setSelection(sel);
  EXPECT_EQ(CT::detail::evalInto(*fdkUpdateExpression(*x, 0.5, 1), *x, v.get()), CT::Success);
  EXPECT_EQ(at<float>(*x, 0, 0), 2.0f);
  EXPECT_EQ(at<float>(*x, 1, 0), 1.0f);
  EXPECT_EQ(at<float>(*x, 2, 1), 0.5f);
  x->setSelection(Selection());
  EXPECT_EQ(CT::detail::evalInto(*fdkUpdateExpression(*x, 0.5, 1), *x, v.get()), CT::Success);
  EXPECT_EQ(at<float>(*x, 1, 0), 2.0f);  // an empty selection means all

  // Integer volumes round and saturate on the store.
  auto xi = setOf<std::uint8_t>({{2, 250}});
  auto vi = setOf<std::uint8_t>({{1.0, 100.0}});
  EXPECT_EQ(CT::detail::evalInto(*fdkUpdateExpression(*xi, 0.5, 1), *xi, vi.get()), CT::Success);
  EXPECT_EQ(at<std::uint8_t>(*xi, 0, 0), 3.0);
  EXPECT_EQ(at<std::uint8_t>(*xi, 0, 1), 255.0);

  // The whole-set form writes U * v.
  auto out = setOf<float>({{7, 7}});
  EXPECT_EQ(CT::detail::evalInto(*fdkScaledExpression(0.25, 1), *out, v.get()), CT::Success);
  EXPECT_EQ(at<float>(*out, 0, 0), 0.5f);
  EXPECT_EQ(at<float>(*out, 0, 1), -0.25f);
}

TEST(FDKKernels, NormalisationKeepsUnreachedVoxels) {
  double const nan = std::nan("");
  struct Case {
    double x, w;
    int n;
    double expected;
  };
  Case const cases[] = {{3, 2, 4, 6}, {3, 0.0, 4, 3}, {3, -0.0, 4, 3}, {3, 8, 4, 1.5}, {3, nan, 4, nan}};
  for (Case const& c : cases) {
    auto xf = setOf<float>({{c.x}});
    auto xd = setOf<double>({{c.x}});
    auto w = setOf<float>({{c.w}});
    auto wd = setOf<double>({{c.w}});
    EXPECT_EQ(fdkNormalize(*xf, *w, c.n), 0);
    EXPECT_EQ(fdkNormalize(*xd, *wd, c.n), 0);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(at<float>(*xf, 0, 0)));
      EXPECT_TRUE(std::isnan(at<double>(*xd, 0, 0)));
    } else {
      EXPECT_EQ(at<float>(*xf, 0, 0), float(c.expected)) << c.x << ' ' << c.w;
      EXPECT_EQ(at<double>(*xd, 0, 0), c.expected) << c.x << ' ' << c.w;
    }
  }
  // Integer volumes round half away from zero.
  auto xi = setOf<std::int16_t>({{5, -5, 9}});
  auto w = setOf<std::int16_t>({{2, 2, 0}});
  EXPECT_EQ(fdkNormalize(*xi, *w, 1), 0);
  EXPECT_EQ(at<std::int16_t>(*xi, 0, 0), 3.0);
  EXPECT_EQ(at<std::int16_t>(*xi, 0, 1), -3.0);
  EXPECT_EQ(at<std::int16_t>(*xi, 0, 2), 9.0);
  // Several channels: the condition is channel 0's, each channel is divided by its own weight.
  auto x2 = setOf<float>({{4, 6, 4, 6}}, 2);
  auto w2 = setOf<float>({{2, 4, 0, 5}}, 2);
  EXPECT_EQ(fdkNormalize(*x2, *w2, 3), 0);
  EXPECT_EQ(at<float>(*x2, 0, 0), 6.0f);
  EXPECT_EQ(at<float>(*x2, 0, 1), 4.5f);
  EXPECT_EQ(at<float>(*x2, 0, 2), 4.0f);
  EXPECT_EQ(at<float>(*x2, 0, 3), 6.0f);
}

}  // namespace fdk_test
