// Forward and back projection throughput of the GPU cone-beam projector, in giga voxel-updates per second
// (voxels x frames / s), on the headless context (llvmpipe uses every core unless LP_NUM_THREADS says
// otherwise). Arguments: volume edge, frames; detector 512 x 512.
#include "reconstruction/GlCBCTProjector.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"

#include <benchmark/benchmark.h>

namespace {

using namespace Tessarin;

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

struct Setup {
  SharedImageSet volume, projections;
  Setup(int n, int frames, int det) {
    static Repository_TessarinCT repository;
    static bool added = (Resource::addRepository(&repository), true);
    (void)added;
    auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
    mem->setSpacing(Eigen::Vector3d::Constant(200.0 / n), true);
    std::fill(mem->pointer(), mem->pointer() + std::size_t(n) * n * n, 1.f);
    volume.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    for (int f = 0; f < frames; ++f) {
      auto p = TypedImage<float>::create(Eigen::Vector3i(det, det, 1), 1);
      std::fill(p->pointer(), p->pointer() + std::size_t(det) * det, 1.f);
      projections.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(p))));
    }
    auto* md = projections.components().add(std::make_unique<CT::ConeBeamMetadata>());
    md->geometry().sourceDetDistance = 1000;
    md->geometry().sourcePatDistance = 500;
    md->geometry().detSizeX = md->geometry().detSizeY = 400;
    md->geometry().angleRange = 360;
    volume.gl(0);
    for (int f = 0; f < frames; ++f) projections.gl(f);
  }
};

void run(benchmark::State& state, bool adjoint) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  int const n = static_cast<int>(state.range(0)), frames = static_cast<int>(state.range(1));
  Setup s(n, frames, 512);
  CT::GlCBCTProjector A(s.volume, s.projections);
  for (auto _ : state) {
    CT::Status st = adjoint ? A.applyAdjoint(s.projections, s.volume, nullptr) : A.apply(s.volume, s.projections, nullptr);
    if (st != CT::Success) state.SkipWithError("projector failed");
  }
  double const updates = double(n) * n * n * frames;
  state.counters["GUPS"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Backprojection(benchmark::State& state) { run(state, true); }
void BM_ForwardProjection(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_Backprojection)->Args({128, 360})->Args({256, 360})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForwardProjection)->Args({128, 360})->Args({256, 360})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
