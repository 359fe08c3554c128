// Seconds per CG and per SART iteration (subsets of 10) with the GPU projector for N^3 voxels from P projections
// of D x D pixels (CG: one forward and one adjoint projection, two reductions and three volume updates per
// iteration; SART: the same projections a subset at a time). Each run does ten iterations (six at
// 360 x 512^2), the odd ones with the solver's projector switched to the pair the footprints replaced (the ray
// march with the voxel-driven backprojection): "rays_iteration_s", and x_rays_iteration the iteration over it
// (the goal is 1, at most 1.2). Before each iteration (outside its time) the same process times one forward
// plus one adjoint projection of the same sizes twice, on a projector of its own: in the solvers' own pair, the
// footprints ("pair_s"), and in the rays ("rays_s"), so every iteration has its references measured just
// before it on a machine whose load changes. Iterations 0 and 1 are the warm-ups; each time is the shortest of
// the others; x_projections is the iteration over the shortest of the footprint pairs (what an iteration
// cannot do without), x_rays over the shortest ray pair (a SART iteration's subsets cost it more than one
// whole pair, in either pair); x_projections_paired is the median of each iteration over its own footprint
// pair. setupSeconds is the time from the solve's start to its first iteration, firstIterationExcessSeconds
// how much longer the first iteration took than the footprints' shortest. x_reference is the iteration over
// one plain CPU backprojection of the same size (ReferenceBackprojection.h) run in this process: compare
// ratios, the machine is shared. Arguments: N, P, D; 128, 180, 256 is the peer comparison's case. The turned
// detector's case: its voxel columns drift across the detector's columns.
#include "ReferenceBackprojection.h"
#include "SolverBench.h"

#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/SART.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "BenchSize.h"
#include "support/GridPose.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using namespace Tessarin;
using Tessarin::Bench::Clock;

using Tessarin::Bench::IterationClock;

std::map<std::tuple<int, int, int>, double>& referenceSeconds() {
  static std::map<std::tuple<int, int, int>, double> s;
  return s;
}

void BM_ReferenceBackprojection(benchmark::State& state) {
  int const n = Tessarin::Bench::size(int(state.range(0)), 16), frames = Tessarin::Bench::size(int(state.range(1)), 8),
            det = Tessarin::Bench::size(int(state.range(2)), 32);
  Bench::ReferenceBackprojection reference(n, frames, det, det);
  referenceSeconds()[{n, frames, det}] = Bench::secondsPerRun(state, reference);
}

// The case's sizes (volume edge, frames, detector edge) and its projections; null without a GL context.
std::unique_ptr<SharedImageSet> projectionsOfCase(benchmark::State& state, int& n, int& frames, int& det,
                                                  double roll = 0) {
  if (!Bench::glContext()) {
    state.SkipWithError("no OpenGL context");
    return nullptr;
  }
  Bench::addShaderRepository();
  n = Tessarin::Bench::size(int(state.range(0)), 16), frames = Tessarin::Bench::size(int(state.range(1)), 8), det = Tessarin::Bench::size(int(state.range(2)), 32);
  auto b = Bench::coneBeamProjections(frames, det, [](std::size_t i) { return float((i * 2654435761u) % 1000) * 1e-3f; });
  CT::ConeBeamMetadata::get(*b)->geometry().detRotation = roll;
  return b;
}

/// The volume turned `tilt` degrees about x (its columns leave the scan's axis, as a tilted detector's or a
/// calibrated orbit's do): the returned set.
std::unique_ptr<SharedImageSet> tilted(std::unique_ptr<SharedImageSet> volume, double tilt) {
  if (tilt != 0) Tessarin::Test::turnGrid(*volume->get(0), Tessarin::Test::turnAboutX(tilt));
  return volume;
}

/// Before every iteration a forward and an adjoint projection of the iteration's sizes (a volume of 0.5 into
/// frames, those back into a volume) in the footprints and in the rays, timed apart from the iteration; then the
/// iteration's own time. The pairs' volumes and frames live on the GPU alone, as the iteration's own do. Odd
/// iterations run the solver's own projector in the rays: the same iteration with the pair the footprints
/// replaced (the solve puts its projectors in the footprints; a handler may switch them between iterations).
class InterleavedClock : public IterationClock {
public:
  InterleavedClock(int n, SharedImageSet const& b, int frames, int det, double tilt, CT::GlCBCTProjector const& solverProjector)
      : m_x(tilted(Bench::floatVolume(n, 0.5f), tilt)),
        m_y(Bench::coneBeamProjections(frames, det, [](std::size_t) { return 0.f; })),
        m_z(tilted(Bench::floatVolume(n, 0.f), tilt)), m_projector(*m_x, b), m_rays(*m_x, b),
        m_solverProjector(solverProjector) {
    CT::ConeBeamMetadata::get(*m_y)->geometry() = CT::ConeBeamMetadata::get(b)->geometry();
    m_projector.setFootprints(true);
    for (auto* set : {m_x.get(), m_y.get(), m_z.get()})
      for (int k = 0; k < set->size(); ++k)
        failed = failed || !set->get(k)->gl() || !set->get(k)->makeExclusive(Image::Gpu);
  }
  std::vector<double> pairs, rays, iterations;  // every iteration's, the odd ones' in the rays
  bool failed = false;

  /// The solve's start to its first iteration, the pair before it left out.
  double setup() const { return std::chrono::duration<double>(m_setupEnd - solveStart).count(); }
  /// Frames the footprint pair went through by columns (a scan about the grid's axis).
  long long columnFrames() const { return m_projector.footprintColumnFrames(); }

protected:
  void preIterationImpl(SharedImageSet& x, Event e, Progress* p) override {
    auto const t0 = Clock::now();
    if (e.iteration == 0) m_setupEnd = t0;
    failed = failed || m_projector.apply(*m_x, *m_y, nullptr) != CT::Success ||
             m_projector.applyAdjoint(*m_y, *m_z, nullptr) != CT::Success;
    auto const t1 = Clock::now();
    pairs.push_back(std::chrono::duration<double>(t1 - t0).count());
    failed = failed || m_rays.apply(*m_x, *m_y, nullptr) != CT::Success ||
             m_rays.applyAdjoint(*m_y, *m_z, nullptr) != CT::Success;
    rays.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    m_solverProjector.setFootprints(e.iteration % 2 == 0);
    IterationClock::preIterationImpl(x, e, p);
    m_start = Clock::now();
  }
  void postIterationImpl(SharedImageSet& x, Event e, Progress* p) override {
    iterations.push_back(std::chrono::duration<double>(Clock::now() - m_start).count());
    IterationClock::postIterationImpl(x, e, p);
  }

private:
  std::unique_ptr<SharedImageSet> m_x, m_y, m_z;
  CT::GlCBCTProjector m_projector, m_rays;
  CT::GlCBCTProjector const& m_solverProjector;
  Clock::time_point m_start, m_setupEnd;
};

template <typename Solver>
void iterations(benchmark::State& state, double roll = 0, double tilt = 0) {
  int n = 0, frames = 0, det = 0;
  auto b = projectionsOfCase(state, n, frames, det, roll);
  if (!b) return;
  double setup = 0, excess = 0, iteration = 0, raysIteration = 0, pair = 0, rays = 0, pairedMedian = 0,
         columnFrames = 0;
  for (auto _ : state) {
    auto x = tilted(Bench::floatVolume(n, 0.f), tilt);
    auto projector = std::make_unique<CT::GlCBCTProjector>(*x, *b);
    CT::GlCBCTProjector const& solverProjector = *projector;
    CT::LeastSquaresProblem problem(*x, std::move(projector), *b);
    Solver solver(problem);
    if constexpr (std::is_same_v<Solver, CT::SART>) solver.subsetSize = 10;
    // More samples where they are cheap: the load changes from one second to the next. Iterations 0 and 1 are
    // the warm-ups of the footprints and the rays.
    int const iterations = double(frames) * det * det > 3e7 ? 6 : 10;
    solver.maxIterations = iterations;
    auto* clock = new InterleavedClock(n, *b, frames, det, tilt, solverProjector);
    solver.handlers().emplace_back(clock);
    if (solver.solve(nullptr) != CT::Success || clock->failed || clock->iterations.size() != std::size_t(iterations)) {
      state.SkipWithError("solve failed");
      return;
    }
    // Each later footprints' iteration over the pair just before it, the median of those.
    std::vector<double> paired, own, old;
    for (std::size_t k = 2; k < clock->iterations.size(); ++k) {
      (k % 2 ? old : own).push_back(clock->iterations[k]);
      if (k % 2 == 0 && clock->pairs[k] > 0) paired.push_back(clock->iterations[k] / clock->pairs[k]);
    }
    std::sort(paired.begin(), paired.end());
    pairedMedian = paired.empty() ? 0.0
                   : paired.size() % 2 ? paired[paired.size() / 2]
                                       : 0.5 * (paired[paired.size() / 2 - 1] + paired[paired.size() / 2]);
    iteration = *std::min_element(own.begin(), own.end());
    raysIteration = *std::min_element(old.begin(), old.end());
    pair = *std::min_element(clock->pairs.begin() + 1, clock->pairs.end());
    rays = *std::min_element(clock->rays.begin() + 1, clock->rays.end());
    state.SetIterationTime(iteration);
    setup = clock->setup();
    columnFrames = double(clock->columnFrames());
    excess = clock->iterations.front() - iteration;
  }
  state.counters["setupSeconds"] = setup;
  state.counters["firstIterationExcessSeconds"] = excess;
  state.counters["pair_s"] = pair;
  state.counters["column_frames"] = columnFrames;
  state.counters["rays_s"] = rays;
  if (rays > 0) state.counters["x_rays"] = iteration / rays;
  state.counters["rays_iteration_s"] = raysIteration;
  if (raysIteration > 0) state.counters["x_rays_iteration"] = iteration / raysIteration;
  auto ref = referenceSeconds().find({n, frames, det});
  if (ref != referenceSeconds().end() && ref->second > 0) state.counters["x_reference"] = iteration / ref->second;
  if (pair > 0) state.counters["x_projections"] = iteration / pair;
  state.counters["x_projections_paired"] = pairedMedian;
}

BENCHMARK(BM_ReferenceBackprojection)->Args({64, 90, 32})->Args({64, 90, 256})->Args({128, 180, 256})->Args({128, 360, 512})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
void BM_CGIteration(benchmark::State& state) { iterations<CT::CG>(state); }
void BM_SARTIteration(benchmark::State& state) { iterations<CT::SART>(state); }

BENCHMARK(BM_CGIteration)->Args({64, 90, 32})->Args({64, 90, 256})->Args({128, 180, 256})->Args({128, 360, 512})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
// The detector turned 3 degrees in its plane: the voxel columns drift across its columns.
void BM_CGIterationTurnedDetector(benchmark::State& state) { iterations<CT::CG>(state, 3.0); }
BENCHMARK(BM_CGIterationTurnedDetector)->Args({128, 180, 256})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
// The grid tilted 3 degrees out of the detector's plane: its columns drift and change depth.
void BM_CGIterationTiltedGrid(benchmark::State& state) { iterations<CT::CG>(state, 0.0, 3.0); }
BENCHMARK(BM_CGIterationTiltedGrid)->Args({128, 180, 256})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

BENCHMARK(BM_SARTIteration)->Args({128, 180, 256})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
