// Seconds per iteration of SART and MLEM with the GPU projector (subsets of 10 frames), for a volume of
// N^3 voxels from P projections of D x D pixels. Each run does two iterations; the second is timed on its
// own (between its pre- and post-iteration events), so the once-per-solve column and row sums are reported
// apart as setup seconds. Arguments: N, P, D. The case of the issue is 128, 360, 512.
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
using Clock = std::chrono::steady_clock;

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

std::unique_ptr<SharedImageSet> floatVolume(int n, float value) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(200.0 / n), true);
  std::fill(mem->pointer(), mem->pointer() + std::size_t(n) * n * n, value);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

std::unique_ptr<SharedImageSet> projections(int frames, int det) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto p = TypedImage<float>::create(Eigen::Vector3i(det, det, 1), 1);
    p->setSpacing(Eigen::Vector3d(400.0 / det, 400.0 / det, 1), true);
    std::fill(p->pointer(), p->pointer() + std::size_t(det) * det, 1.f);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(p))));
  }
  set->setModalityOverride(Data::XRAY);
  set->properties()->setParam("topDown", true);
  auto* md = set->components().add(std::make_unique<CT::ConeBeamMetadata>());
  md->geometry().sourceDetDistance = 1000;
  md->geometry().sourcePatDistance = 500;
  md->geometry().detSizeX = md->geometry().detSizeY = 400;
  md->geometry().angleRange = 360.0 * (frames - 1) / frames;
  md->geometry().useMatrices = false;
  return set;
}

/// Wall time of the second iteration.
class IterationClock : public CT::EventHandler {
public:
  Clock::time_point solveStart, start, end;

protected:
  void startImpl(SharedImageSet&, Event, Progress*) override { solveStart = Clock::now(); }
  void preIterationImpl(SharedImageSet&, Event e, Progress*) override {
    if (e.iteration == 1) start = Clock::now();
  }
  void postIterationImpl(SharedImageSet&, Event e, Progress*) override {
    if (e.iteration == 0) firstEnd = Clock::now();
    if (e.iteration == 1) end = Clock::now();
  }

public:
  Clock::time_point firstEnd;
};

template <typename Solver>
void run(benchmark::State& state, float start) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  static Repository_TessarinCT repository;
  static bool added = (Resource::addRepository(&repository), true);
  (void)added;
  int const n = int(state.range(0)), frames = int(state.range(1)), det = int(state.range(2));
  auto b = projections(frames, det);
  double setup = 0, first = 0;
  for (auto _ : state) {
    auto x = floatVolume(n, start);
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
