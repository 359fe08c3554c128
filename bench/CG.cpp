// Seconds per CG iteration with the GPU projector for N^3 voxels from P projections of D x D pixels (one
// forward and one adjoint projection, two reductions and three volume updates per iteration). Each run does
// two iterations and times the second between its pre- and post-iteration events; setupSeconds is the time
// from the solve's start to its first iteration (one adjoint projection from the zero start), and
// firstIterationExcessSeconds how much longer the first iteration took than the second. x_reference is the iteration over one plain CPU
// backprojection of the same size (ReferenceBackprojection.h) run in this process, and x_projections the
// iteration over one forward plus one adjoint projection of the same sizes on the same projector (what an
// iteration cannot do without): compare ratios, the machine is shared. Arguments: N, P, D; 128, 180, 256 is
// the peer comparison's case.
#include "ReferenceBackprojection.h"
#include "SolverBench.h"

#include "reconstruction/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/solvers/CG.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <tuple>

namespace {

using namespace Tessarin;
using Tessarin::Bench::Clock;

using Tessarin::Bench::IterationClock;

std::map<std::tuple<int, int, int>, double>& referenceSeconds() {
  static std::map<std::tuple<int, int, int>, double> s;
  return s;
}

void BM_ReferenceBackprojection(benchmark::State& state) {
  int const n = int(state.range(0)), frames = int(state.range(1)), det = int(state.range(2));
  Bench::ReferenceBackprojection reference(n, frames, det, det);
  referenceSeconds()[{n, frames, det}] = Bench::secondsPerRun(state, reference);
}

std::map<std::tuple<int, int, int>, double>& projectionSeconds() {
  static std::map<std::tuple<int, int, int>, double> s;
  return s;
}

// The case's sizes (volume edge, frames, detector edge) and its projections; null without a GL context.
std::unique_ptr<SharedImageSet> projectionsOfCase(benchmark::State& state, int& n, int& frames, int& det) {
  if (!Bench::glContext()) {
    state.SkipWithError("no OpenGL context");
    return nullptr;
  }
  Bench::addShaderRepository();
  n = int(state.range(0)), frames = int(state.range(1)), det = int(state.range(2));
  return Bench::coneBeamProjections(frames, det, [](std::size_t i) { return float((i * 2654435761u) % 1000) * 1e-3f; });
}

// One forward and one adjoint projection, the second of two pairs (the first compiles the programs).
void BM_ForwardAndAdjoint(benchmark::State& state) {
  int n = 0, frames = 0, det = 0;
  auto b = projectionsOfCase(state, n, frames, det);
  if (!b) return;
  auto x = Bench::floatVolume(n, 0.5f);
  auto y = Bench::coneBeamProjections(frames, det, [](std::size_t) { return 0.f; });
  auto z = Bench::floatVolume(n, 0.f);
  CT::GlCBCTProjector projector(*x, *b);
  double seconds = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      auto const t0 = Clock::now();
      if (projector.apply(*x, *y, nullptr) != CT::Success || projector.applyAdjoint(*y, *z, nullptr) != CT::Success) {
        state.SkipWithError("projection failed");
        return;
      }
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.SetIterationTime(seconds);
  }
  projectionSeconds()[{n, frames, det}] = seconds;
}

void BM_CGIteration(benchmark::State& state) {
  int n = 0, frames = 0, det = 0;
  auto b = projectionsOfCase(state, n, frames, det);
  if (!b) return;
  double setup = 0, excess = 0, iteration = 0;
  for (auto _ : state) {
    auto x = Bench::floatVolume(n, 0.f);
    CT::LeastSquaresProblem problem(*x, std::make_unique<CT::GlCBCTProjector>(*x, *b), *b);
    CT::CG solver(problem);
    solver.maxIterations = 2;
    auto* clock = new IterationClock;
    solver.handlers().emplace_back(clock);
    if (solver.solve(nullptr) != CT::Success) {
      state.SkipWithError("solve failed");
      return;
    }
    iteration = clock->iterationSeconds();
    state.SetIterationTime(iteration);
    setup = clock->setupSeconds();
    excess = clock->firstIterationExcess();
  }
  state.counters["setupSeconds"] = setup;
  state.counters["firstIterationExcessSeconds"] = excess;
  auto ref = referenceSeconds().find({n, frames, det});
  if (ref != referenceSeconds().end() && ref->second > 0) state.counters["x_reference"] = iteration / ref->second;
  auto proj = projectionSeconds().find({n, frames, det});
  if (proj != projectionSeconds().end() && proj->second > 0) state.counters["x_projections"] = iteration / proj->second;
}

BENCHMARK(BM_ReferenceBackprojection)->Args({64, 90, 256})->Args({128, 180, 256})->Args({128, 360, 512})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ForwardAndAdjoint)->Args({64, 90, 256})->Args({128, 180, 256})->Args({128, 360, 512})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CGIteration)->Args({64, 90, 256})->Args({128, 180, 256})->Args({128, 360, 512})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
