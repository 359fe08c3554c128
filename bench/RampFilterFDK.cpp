// FDK throughput on the headless GL context: 360 projections of 512 x 512 into a 256^3 volume, the whole run
// and the backprojection alone. Counters: seconds per run and GUPS (voxel updates per second: voxels times
// frames, in 1e9).
#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/solvers/FDK.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

constexpr int kFrames = 360, kDet = 512, kVol = 256;

struct Setup {
  std::unique_ptr<GL::Context> context;
  Repository_TessarinCT repository;
  std::unique_ptr<SharedImageSet> projections, volume;

  Setup() {
    context = GL::Context::create();
    if (context) context->makeCurrent();
    Resource::addRepository(&repository);
    projections = std::make_unique<SharedImageSet>();
    for (int f = 0; f < kFrames; ++f) {
      auto mem = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1);
      mem->setSpacing(Eigen::Vector3d(0.8, 0.8, 1.0), true);
      std::fill(mem->pointer(), mem->pointer() + kDet * kDet, 1.0f);
      projections->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    }
    projections->setModalityOverride(Data::XRAY);
    projections->properties()->setParam("topDown", true);
    auto& g = projections->components().add(std::make_unique<ConeBeamMetadata>())->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 500;
    g.detSizeX = g.detSizeY = kDet * 0.8;
    g.angleRange = 359;
    g.useMatrices = false;
    auto vol = TypedImage<float>::create(Eigen::Vector3i(kVol, kVol, kVol), 1);
    vol->setSpacing(Eigen::Vector3d::Constant(0.8), true);
    volume = std::make_unique<SharedImageSet>();
    volume->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(vol))));
  }
  ~Setup() { Resource::removeRepository(&repository); }
};

Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state) {
  double const updates = double(kVol) * kVol * kVol * kFrames;
  state.counters["GUPS"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FDKWholeRun(benchmark::State& state) {
  Setup& s = setup();
  if (!s.context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  LeastSquaresProblem problem(*s.volume, std::make_unique<GlCBCTProjector>(*s.volume, *s.projections),
                              *s.projections);
  FDK fdk(problem);
  for (auto _ : state) benchmark::DoNotOptimize(fdk.solve(nullptr));
  report(state);
}

void BM_Backprojection(benchmark::State& state) {
  Setup& s = setup();
  if (!s.context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  GlCBCTProjector A(*s.volume, *s.projections);
  for (auto _ : state) benchmark::DoNotOptimize(A.applyAdjoint(*s.projections, *s.volume, nullptr));
  report(state);
}

}  // namespace

BENCHMARK(BM_FDKWholeRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Backprojection)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
