// Seconds per iteration of SART and MLEM with the GPU projector (subsets of 10 frames), for a volume of
// N^3 voxels from P projections of D x D pixels. Each run does two iterations; the second is timed on its
// own (between its pre- and post-iteration events), so the once-per-solve column and row sums are reported
// apart as setup seconds. Arguments: N, P, D. The case of the issue is 128, 360, 512.
#include "SolverBench.h"

#include "reconstruction/GlCBCTProjector.h"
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
  int const n = int(state.range(0)), frames = int(state.range(1)), det = int(state.range(2));
  auto b = Bench::coneBeamProjections(frames, det, [](std::size_t) { return 1.f; });
  double setup = 0, first = 0;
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
    state.SetIterationTime(std::chrono::duration<double>(clock->end - clock->start).count());
    first = std::chrono::duration<double>(clock->firstEnd - clock->solveStart).count();
    setup = first - std::chrono::duration<double>(clock->end - clock->start).count();
  }
  state.counters["setupSeconds"] = setup;
}

void BM_SARTIteration(benchmark::State& state) { run<CT::SART>(state, 0.f); }
void BM_MLEMIteration(benchmark::State& state) { run<CT::MLEM>(state, 1.f); }

BENCHMARK(BM_SARTIteration)->Args({64, 90, 256})->Args({128, 360, 512})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_MLEMIteration)->Args({64, 90, 256})->Args({128, 360, 512})->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
