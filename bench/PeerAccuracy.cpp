// Reconstruction accuracy on an analytic case, against a peer toolkit's figure where it was measured on this case.
// The modified 3-D
// Shepp-Logan head (ten ellipsoids, values 0..1: shell 1, brain 0.2, small inserts 0.3) scaled so that its
// -1..1 field is the grid's 256 mm; a grid of 128^3 voxels of 2 mm; 180 views over a full turn on a flat
// detector of 256 x 256 pixels of 2 mm, 600 mm from the source to the axis and 1200 mm to the detector (a voxel
// projects onto about two pixels). The frames are exact line integrals (analytic chords, the mean of 4 x 4 rays
// over each pixel), not our projector's output; the truth is the phantom's mean over each voxel (4^3 samples).
// Each solver starts from its default start (0; MLEM 1, it cannot leave 0) with the settings a user passes
// (subsets of 10 for the ordered-subsets solvers) and nothing else.
// Counters: mae (mean absolute error over the voxels every view sees whole: inside the fan's circle and the
// cone), psnr (dB, peak 1 = the phantom's largest value over the RMSE there), x_peer (our mae over the peer's on
// the same frames, truth and field, written out as files and solved by the peer with the same subsets and
// iterations; the goal is at most 1.05; only where the peer was run on this case), wall_s and cpu_s of the solve (CPU of the
// whole process, llvmpipe's threads included), setup_s (the solve's start to its first iteration: column and row
// sums, sensitivity, first residual), iteration_s (the rest over the iterations), x_cg10 (CG at 20 iterations
// over CG at 10; below 1 is the goal).
// The case (frames, truth) is built once per process before the first solve, outside every time.
// TESSARIN_ACCURACY_DUMP=DIR writes truth.f32 and NAME.f32 (raw float volumes, x fastest) there for a look at
// the error. Iterations(1): a solve at this size takes a minute or more on llvmpipe; SART and CG at 10 and 20
// run by default, SQS and MLEM with TESSARIN_ACCURACY_ALL=1.
// The fine case (TESSARIN_ACCURACY_FINE=1): the same head in a 256^3 grid of 1 mm voxels from 180 views of 128^2
// pixels of 4 mm, half a pixel a voxel (binned frames into a fine grid), truth over 2^3 samples a voxel; SART and
// CG 10 with the footprints by columns where they serve, and again with the general footprints forced. Counters
// there: mae, lowest and highest (over all voxels, against the phantom's peak of 1), x_general (mae over that of
// the general footprints' solve).
#include "BenchSize.h"
#include "ProcessCpu.h"
#include "SolverBench.h"

#include "reconstruction/FDKTestSupport.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"
#include "reconstruction/solvers/SQS.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using namespace Tessarin;

// A rotated ellipsoid in the phantom's convention: p lies inside when R p - centre is inside the radii.
struct Ellipsoid {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d centre, radii;
  double value;
};

// The modified Shepp-Logan head in the -1..1 field: value, semi-axes, centre, Euler angles phi theta psi (deg).
// clang-format off
constexpr std::array<std::array<double, 10>, 10> kHead = {{
  { 1.0,  0.69,   0.92,  0.81,  0.0,   0.0,     0.0,   0.0,  0.0, 0.0},
  {-0.8,  0.6624, 0.874, 0.78,  0.0,  -0.0184,  0.0,   0.0,  0.0, 0.0},
  {-0.2,  0.11,   0.31,  0.22,  0.22,  0.0,     0.0, -18.0,  0.0, 10.0},
  {-0.2,  0.16,   0.41,  0.28, -0.22,  0.0,     0.0,  18.0,  0.0, 10.0},
  { 0.1,  0.21,   0.25,  0.41,  0.0,   0.35,   -0.15,  0.0,  0.0, 0.0},
  { 0.1,  0.046,  0.046, 0.05,  0.0,   0.1,     0.25,  0.0,  0.0, 0.0},
  { 0.1,  0.046,  0.046, 0.05,  0.0,  -0.1,     0.25,  0.0,  0.0, 0.0},
  { 0.1,  0.046,  0.023, 0.05, -0.08, -0.605,   0.0,   0.0,  0.0, 0.0},
  { 0.1,  0.023,  0.023, 0.02,  0.0,  -0.606,   0.0,   0.0,  0.0, 0.0},
  { 0.1,  0.023,  0.046, 0.02,  0.06, -0.605,   0.0,   0.0,  0.0, 0.0},
}};
// clang-format on

/// The head scaled by `half` mm (the field's half edge).
std::vector<Ellipsoid> sheppLogan(double half) {
  std::vector<Ellipsoid> out;
  for (auto const& r : kHead) {
    double const k = std::numbers::pi / 180.0, phi = r[7] * k, theta = r[8] * k, psi = r[9] * k;
    double const sf = std::sin(phi), cf = std::cos(phi), st = std::sin(theta), ct = std::cos(theta);
    double const sp = std::sin(psi), cp = std::cos(psi);
    Ellipsoid e;
    e.rotation << cp * cf - ct * sf * sp, cp * sf + ct * cf * sp, sp * st,  //
        -sp * cf - ct * sf * cp, -sp * sf + ct * cf * cp, cp * st,          //
        st * sf, -st * cf, ct;
    e.radii = Eigen::Vector3d(r[1], r[2], r[3]) * half;
    e.centre = Eigen::Vector3d(r[4], r[5], r[6]) * half;
    e.value = r[0];
    out.push_back(e);
  }
  return out;
}

double value(std::vector<Ellipsoid> const& phantom, Eigen::Vector3d const& p) {
  double v = 0;
  for (auto const& e : phantom)
    if ((e.rotation * p - e.centre).cwiseQuotient(e.radii).squaredNorm() <= 1.0) v += e.value;
  return v;
}

/// The exact integral of the phantom along the whole line p + t d.
double lineIntegral(std::vector<Ellipsoid> const& phantom, Eigen::Vector3d const& p, Eigen::Vector3d const& d) {
  double const length = d.norm();
  double v = 0;
  for (auto const& e : phantom) {
    Eigen::Vector3d const q = (e.rotation * p - e.centre).cwiseQuotient(e.radii),
                          k = (e.rotation * d).cwiseQuotient(e.radii);
    double const a = k.squaredNorm(), b = 2 * q.dot(k), c = q.squaredNorm() - 1, disc = b * b - 4 * a * c;
    if (disc > 0) v += e.value * std::sqrt(disc) / a * length;
  }
  return v;
}

/// fn(i) for i in 0..count-1 on the machine's cores (at most 8: it is shared).
template <typename Fn>
void parallelFor(int count, Fn const& fn) {
  int const threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) fn(i);
    });
  for (auto& t : pool) t.join();
}

struct CaseSpec {
  int n, frames, det, sub, samples;
  double pixel;  // mm
};

struct Case {
  int n = 128;
  double voxel = 2.0;
  std::unique_ptr<SharedImageSet> projections;
  std::vector<float> truth;
  std::vector<char> field;  ///< voxels every view sees whole
  long long fieldVoxels = 0;
};

Case buildCase(CaseSpec const& cs) {
  Case c;
  int const frames = cs.frames, det = cs.det, sub = cs.sub;
  c.n = cs.n;
  c.voxel = 256.0 / c.n;
  double const half = 0.5 * c.n * c.voxel;
  auto const phantom = sheppLogan(half);

  CT::Test::ScanSpec spec;
  spec.frames = frames;
  spec.width = spec.height = det;
  spec.detSizeX = spec.detSizeY = cs.pixel * det;
  spec.sdd = 1200;
  spec.spd = 600;
  spec.angleRange = 360.0 * (frames - 1) / frames;
  c.projections = CT::Test::makeProjections(spec);
  auto& set = *c.projections;
  // Each pixel: the mean over sub x sub rays spread evenly over its area.
  parallelFor(frames, [&](int f) {
    CT::Test::fillPixelMeans(set, f, sub, [&](Eigen::Vector3d const& source, Eigen::Vector3d const& direction) {
      return lineIntegral(phantom, source, direction);
    });
  });
  for (int f = 0; f < frames; ++f) set.get(f)->setDirtyMem();

  // The truth: each voxel's mean over 4^3 points; the field: the voxel's in-plane half diagonal inside the
  // circle the fan covers, its top and bottom inside the cone where it comes nearest to the source.
  int const n = c.n, samples = cs.samples;
  double const fanRadius = spec.spd * std::sin(std::atan(0.5 * spec.detSizeX / spec.sdd));
  c.truth.assign(std::size_t(n) * n * n, 0.f);
  c.field.assign(c.truth.size(), 0);
  parallelFor(n, [&](int z) {
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        Eigen::Vector3d const centre = (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant((n - 1) / 2.0)) * c.voxel;
        double sum = 0;
        for (int k = 0; k < samples; ++k)
          for (int j = 0; j < samples; ++j)
            for (int i = 0; i < samples; ++i)
              sum += value(phantom, centre + (Eigen::Vector3d(i, j, k) + Eigen::Vector3d::Constant(0.5 - 0.5 * samples)) *
                                                 (c.voxel / samples));
        std::size_t const idx = (std::size_t(z) * n + y) * n + x;
        c.truth[idx] = float(sum / (samples * samples * samples));
        double const r = centre.head<2>().norm() + c.voxel * std::sqrt(0.5);
        double const top = std::abs(centre.z()) + 0.5 * c.voxel;
        c.field[idx] = r <= fanRadius && top <= (spec.spd - r) * 0.5 * spec.detSizeY / spec.sdd;
      }
  });
  c.fieldVoxels = std::count(c.field.begin(), c.field.end(), char(1));
  return c;
}

Case& theCase() {
  static Case c = buildCase({Bench::size(128, 16), Bench::size(180, 12), Bench::size(256, 32), Bench::size(4, 1), 4,
                             Bench::size(2.0, 16.0)});
  return c;
}

Case& fineCase() {
  static Case c = buildCase({Bench::size(256, 32), Bench::size(180, 12), Bench::size(128, 16), 1, 2,
                             Bench::size(4.0, 32.0)});
  return c;
}

std::unique_ptr<SharedImageSet> zeroVolume(Case const& c) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(c.n, c.n, c.n), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(c.voxel), true);
  std::fill(mem->pointer(), mem->pointer() + std::size_t(c.n) * c.n * c.n, 0.f);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

void dump(std::string const& name, float const* v, std::size_t count) {
  char const* dir = std::getenv("TESSARIN_ACCURACY_DUMP");
  if (!dir || !*dir) return;
  std::ofstream(std::string(dir) + "/" + name + ".f32", std::ios::binary)
      .write(reinterpret_cast<char const*>(v), std::streamsize(count * sizeof(float)));
}

std::map<std::string, double>& maeOf() {
  static std::map<std::string, double> m;
  return m;
}

/// The peer's in-field error on this very case; 0 where it was not measured here. A figure from another case
/// (another phantom, field or rays) says nothing about this one.
struct Peer {
  double mae = 0;
};

template <typename Solver>
void accuracy(benchmark::State& state, std::string const& name, int iterations, Peer peer, bool fine = false,
              bool general = false) {
  if (!Bench::glContext()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  Bench::addShaderRepository();
  Case& c = fine ? fineCase() : theCase();
  static bool const dumped = (dump("truth", c.truth.data(), c.truth.size()), true);
  (void)dumped;
  double mae = 0, psnr = 0, wall = 0, cpu = 0, setup = 0, lowest = 0, highest = 0;
  for (auto _ : state) {
    auto x = zeroVolume(c);
    auto projector = std::make_unique<CT::GlCBCTProjector>(*x, *c.projections);
    if (general) projector->setFootprintColumns(false);
    CT::LeastSquaresProblem problem(*x, std::move(projector), *c.projections);
    Solver solver(problem);
    if constexpr (!std::is_same_v<Solver, CT::CG>) solver.subsetSize = 10;
    solver.maxIterations = iterations;
    auto* clock = new Bench::IterationClock;
    solver.handlers().emplace_back(clock);
    double const cpu0 = Bench::processCpuSeconds();
    auto const t0 = Bench::Clock::now();
    if (solver.solve(nullptr) != CT::Success) {
      state.SkipWithError("solve failed");
      return;
    }
    wall = std::chrono::duration<double>(Bench::Clock::now() - t0).count();
    cpu = Bench::processCpuSeconds() - cpu0;
    state.SetIterationTime(wall);
    setup = clock->setupSeconds();
    auto const* t = dynamic_cast<TypedImage<float> const*>(x->get(0)->mem());
    if (!t) {
      state.SkipWithError("no float result");
      return;
    }
    double absSum = 0, sqSum = 0;
    auto const [lo, hi] = std::minmax_element(t->pointer(), t->pointer() + c.truth.size());
    lowest = *lo, highest = *hi;
    for (std::size_t i = 0; i < c.truth.size(); ++i)
      if (c.field[i]) {
        double const e = double(t->pointer()[i]) - c.truth[i];
        absSum += std::abs(e);
        sqSum += e * e;
      }
    mae = absSum / double(c.fieldVoxels);
    psnr = 20 * std::log10(1.0 / std::sqrt(sqSum / double(c.fieldVoxels)));
    dump(name, t->pointer(), c.truth.size());
  }
  maeOf()[name] = mae;
  state.counters["mae"] = mae;
  state.counters["psnr"] = psnr;
  state.counters["wall_s"] = wall;
  state.counters["cpu_s"] = cpu;
  state.counters["setup_s"] = setup;
  state.counters["iteration_s"] = (wall - setup) / iterations;
  state.counters["field_voxels"] = double(c.fieldVoxels);
  if (peer.mae > 0) state.counters["x_peer"] = mae / peer.mae;
  if (fine) {
    state.counters["lowest"] = lowest;
    state.counters["highest"] = highest;
    std::string const other = general ? name.substr(0, name.size() - 7) : name + "General";
    if (general && maeOf().count(other)) state.counters["x_general"] = maeOf()[other] / mae;
  }
  if (name == "CG20" && maeOf().count("CG10") && maeOf()["CG10"] > 0) state.counters["x_cg10"] = mae / maeOf()["CG10"];
}

// The peer's SART 10 on this case's frames (subsets of 10, from 0). Its CG was not run on them: no ratio.
void BM_SART(benchmark::State& state) {
  accuracy<CT::SART>(state, "SART10", 10, Bench::smoke() ? Peer{} : Peer{0.0123});
}
void BM_CG(benchmark::State& state) {
  int const it = int(state.range(0));
  accuracy<CT::CG>(state, "CG" + std::to_string(it), it, {});
}
void BM_SQS(benchmark::State& state) { accuracy<CT::SQS>(state, "SQS10", 10, {}); }
void BM_MLEM(benchmark::State& state) { accuracy<CT::MLEM>(state, "MLEM10", 10, {}); }

BENCHMARK(BM_SART)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CG)->Arg(10)->Arg(20)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
// SQS and MLEM take about five minutes each here (shared machine, load 35-50): only on request
// (TESSARIN_ACCURACY_ALL=1) and in the smoke run, which keeps them building and running.
template <typename Solver>
void fine(benchmark::State& state) {
  std::string const name = std::is_same_v<Solver, CT::SART> ? "FineSART10" : "FineCG10";
  accuracy<Solver>(state, state.range(0) ? name + "General" : name, 10, {}, true, state.range(0) != 0);
}

bool requested(char const* variable) {
  char const* v = std::getenv(variable);
  return v && *v && std::string(v) != "0";
}

// Four solves of a 256^3 grid: only on request, and in the smoke run.
bool const fineRegistered = [] {
  if (!Bench::smoke() && !requested("TESSARIN_ACCURACY_FINE")) return false;
  for (auto* b : {benchmark::RegisterBenchmark("BM_FineSART", fine<CT::SART>),
                  benchmark::RegisterBenchmark("BM_FineCG", fine<CT::CG>)})
    b->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
  return true;
}();

bool const optionalRegistered = [] {
  char const* all = std::getenv("TESSARIN_ACCURACY_ALL");
  if (!Bench::smoke() && !(all && *all && std::string(all) != "0")) return false;
  benchmark::RegisterBenchmark("BM_SQS", BM_SQS)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
  benchmark::RegisterBenchmark("BM_MLEM", BM_MLEM)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
  return true;
}();

}  // namespace
