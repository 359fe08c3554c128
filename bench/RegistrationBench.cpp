// 2D-3D registration throughput on the headless context: DRRs rendered per second and cost evaluations
// (two shots: two DRRs, their read-back and NCC) per second, for a 128^3 volume and 256^2 shots. The
// reference, run in the same process, is a plain CPU axis-aligned ray sum of the same volume (128^3
// reads, one DRR); "vsCpuSum" is the time of one GPU DRR over that reference.
#include "registration/Gl2D3DRegistration.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "plugin/Repository_TessarinCT.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace Tessarin;
using namespace Tessarin::CT;

int const kVol = Tessarin::Bench::size(128, 64), kShot = Tessarin::Bench::size(256, 64);

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

struct Scene {
  std::unique_ptr<SharedImageSet> volume = std::make_unique<SharedImageSet>();
  std::unique_ptr<SharedImageSet> shots = CT::Utils::makeConeBeamData();
  Scene() {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kVol, kVol, kVol), 1);
    mem->setSpacing(Eigen::Vector3d::Constant(0.5), true);
    for (std::size_t i = 0; i < mem->elementCount(); ++i) (*mem)[i] = float((i * 2654435761u) % 1000) * 1e-5f;
    volume->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
    for (int f = 0; f < 2; ++f) {
      auto shot = TypedImage<float>::create(Eigen::Vector3i(kShot, kShot, 1), 1);
      for (std::size_t i = 0; i < shot->elementCount(); ++i) (*shot)[i] = float(i % 97);
      shots->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(shot))));
    }
    ConeBeamGeometry& g = ConeBeamMetadata::get(*shots)->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 500;
    g.detSizeX = g.detSizeY = 160;
    g.angleRange = 90;
    g.useMatrices = false;
  }
};

// Seconds of the plain CPU reference: one axis-aligned ray sum through the volume.
double cpuReferenceSeconds(SharedImageSet const& volume) {
  float const* v = volume.get(0)->typedMem<float>()->pointer();
  std::vector<float> out(std::size_t(kVol) * kVol);
  auto const t0 = std::chrono::steady_clock::now();
  for (int rep = 0; rep < 5; ++rep)
    for (int z = 0; z < kVol; ++z)
      for (int y = 0; y < kVol; ++y)
        for (int x = 0; x < kVol; ++x) out[std::size_t(y) * kVol + x] += v[(std::size_t(z) * kVol + y) * kVol + x];
  benchmark::DoNotOptimize(out.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 5;
}

void setUp(benchmark::State& state) {
  static Repository_TessarinCT repository;
  static bool added = (Resource::addRepository(&repository), true);
  (void)added;
  (void)state;
}

void BM_DrrRender(benchmark::State& state) {
  if (!context()) return state.SkipWithError("no OpenGL context");
  setUp(state);
  Scene s;
  double const ref = cpuReferenceSeconds(*s.volume);
  Gl2D3DRegistration reg(s.shots.get(), s.volume.get());
  reg.initDrr();
  int n = 0;
  auto const t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!reg.computeDrr(n++ % 2)) return state.SkipWithError("no DRR");
    benchmark::DoNotOptimize(reg.drr(0)->get(0)->mem());  // waits for the pass
  }
  double const per = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(n);
  state.counters["DRR/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["vsCpuSum"] = per / ref;
}

void BM_CostEvaluation(benchmark::State& state) {
  if (!context()) return state.SkipWithError("no OpenGL context");
  setUp(state);
  Scene s;
  Gl2D3DRegistration reg(s.shots.get(), s.volume.get());
  reg.p_parameterMode = Gl2D3DRegistration::Global;
  ConeBeamGeometry& g = ConeBeamMetadata::get(*s.shots)->geometry();
  for (auto _ : state) benchmark::DoNotOptimize(reg.evaluate(17, g.parameters(), nullptr));
  state.counters["evaluations/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DrrRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CostEvaluation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
