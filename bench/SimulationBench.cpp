// Cone-beam simulation throughput: frames per second of a simulated acquisition (legacy projector, one
// full-screen pass per frame, plus the Poisson noise pass when asked), on the headless context.
// Arguments: volume edge, detector edge, frames, noise (0/1).
#include "simulation/ConeBeamSimulation.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "plugin/Repository_TessarinCT.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

namespace {

using namespace Tessarin;

// The context is created on the first call and kept for the life of the process, but it is made
// current on each call. A null return means creation failed, and the benchmark then skips itself.
GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

void BM_ConeBeamSimulation(benchmark::State& state) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  static Repository_TessarinCT repository;
  // Being a static initialiser, the comma expression registers the repository once, although this
  // function is entered again for each argument set.
  static bool added = (Resource::addRepository(&repository), true);
  (void)added;
  int const n = Tessarin::Bench::size(int(state.range(0)), 16), det = Tessarin::Bench::size(int(state.range(1)), 32),
            frames = Tessarin::Bench::size(int(state.range(2)), 4);
  auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  // The spacing shrinks as n grows, so the cube keeps a 160 mm edge at any size: n = 256 gives
  // 0.625 mm voxels.
  mem->setSpacing(Eigen::Vector3d::Constant(160.0 / n), true);
  std::fill(mem->pointer(), mem->pointer() + std::size_t(n) * n * n, 0.01f);
  SharedImage volume(std::unique_ptr<MemImage>(std::move(mem)));
  CT::ConeBeamSimulation sim(volume, nullptr);
  sim.setGeometryPreset(CT::ConeBeamSimulation::FullScan);
  sim.p_width = det;
  sim.p_height = det;
  sim.p_frames = frames;
  sim.p_addPoissonNoise = state.range(3) != 0;
  sim.p_randomSeed = 1ull;
  for (auto _ : state) {
    sim.compute();
    if (sim.status() != Algorithm::Success) state.SkipWithError("simulation failed");
  }
  // The counter holds the frames of one iteration; the flag multiplies by the iteration count and
  // divides by the elapsed time. With 100 frames, 4 iterations in 20 s report 20 frames/s.
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ConeBeamSimulation)
    ->Args({256, 512, 100, 0})
    ->Args({256, 512, 100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
