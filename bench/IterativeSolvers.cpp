// Seconds per iteration of SART and MLEM with the GPU projector (subsets of 10 frames), for a volume of
// N^3 voxels from P projections of D x D pixels. Each run does two iterations; the second is timed on its
// own (between its pre- and post-iteration events). setupSeconds is the time from the solve's start to its
// first iteration (the once-per-solve column and row sums), firstIterationExcessSeconds how much longer the
// first iteration took than the second. Arguments: N, P, D; 128, 180, 256 is the peer comparison's case.
#include "SolverBench.h"

#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace Tessarin;
using Tessarin::Bench::Clock;

using Tessarin::Bench::IterationClock;

template <typename Solver>
void run(benchmark::State& state, float start) {
  if (!Bench::glContext()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  Bench::addShaderRepository();
  int const n = Tessarin::Bench::size(int(state.range(0)), 16), frames = Tessarin::Bench::size(int(state.range(1)), 8),
            det = Tessarin::Bench::size(int(state.range(2)), 32);
  auto b = Bench::coneBeamProjections(frames, det, [](std::size_t) { return 1.f; });
  double setup = 0, excess = 0;
  for (auto _ : state) {
    auto x = Bench::floatVolume(n, start);
    CT::LeastSquaresProblem problem(*x, std::make_unique<CT::GlCBCTProjector>(*x, *b), *b);
    Solver solver(problem);
    solver.subsetSize = 10;
    solver.maxIterations = 2;
    auto* clock = new IterationClock;
    solver.handlers().emplace_back(clock);
    if (solver.solve(nullptr) != CT::Success) {
      state.SkipWithError("solve failed");
      return;
    }
    state.SetIterationTime(clock->iterationSeconds());
    setup = clock->setupSeconds();
    excess = clock->firstIterationExcess();
  }
  state.counters["setupSeconds"] = setup;
  state.counters["firstIterationExcessSeconds"] = excess;
}

void BM_SARTIteration(benchmark::State& state) { run<CT::SART>(state, 0.f); }
void BM_MLEMIteration(benchmark::State& state) { run<CT::MLEM>(state, 1.f); }

BENCHMARK(BM_SARTIteration)->Args({64, 90, 256})->Args({128, 180, 256})->Args({128, 360, 512})
    ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MLEMIteration)->Args({64, 90, 256})->Args({128, 360, 512})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
