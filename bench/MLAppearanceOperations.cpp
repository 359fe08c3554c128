// Megavoxels per second of the image appearance operations (XRayFixture, XRayUndoLogConversion,
// SmoothCTEdges) on a 256^3 float volume, in place, on the CPU (every OpenMP thread) and on the GPU (the
// volume already on the GPU, synchronised with glFinish), against a plain OpenMP loop of the edge fade run
// in the same process: the ceiling of the CPU path.
#include "ml/SmoothCTEdgesOperation.h"
#include "ml/XRayFixtureOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"

#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace Tessarin;

namespace {

int const kSize = Tessarin::Bench::size(256, 64);
double const kVoxels = double(kSize) * kSize * kSize;

GL::Context* glContext() {
  static std::unique_ptr<GL::Context> context = GL::Context::create();
  if (context && !context->isCurrent()) context->makeCurrent();
  return context.get();
}

std::shared_ptr<SharedImageSet> volume() {
  auto img = TypedImage<float>::create(Eigen::Vector3i(kSize, kSize, kSize), 1);
  for (std::size_t i = 0; i < img->elementCount(); ++i) img->pointer()[i] = float(i % 251) * 0.01f;
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  return set;
}

template <typename Op>
void run(benchmark::State& state, bool gpu) {
  if (gpu && !glContext()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  auto set = volume();
  if (gpu) set->uploadGl();
  Op op;
  op.process(set);  // programs are compiled here, outside the timing
  if (gpu) glFinish();
  for (auto _ : state) {
    op.process(set);
    if (gpu) glFinish();
  }
  if (gpu != set->get(0)->isGlCurrent()) state.SkipWithError("ran on the other device");
  state.counters["Mvox/s"] = benchmark::Counter(state.iterations() * kVoxels / 1e6, benchmark::Counter::kIsRate);
}

void BM_XRayFixture(benchmark::State& s) { run<CT::XRayFixtureOperation>(s, false); }
void BM_XRayFixtureGpu(benchmark::State& s) { run<CT::XRayFixtureOperation>(s, true); }
void BM_XRayUndoLogConversion(benchmark::State& s) { run<CT::XRayUndoLogConversionOperation>(s, false); }
void BM_XRayUndoLogConversionGpu(benchmark::State& s) { run<CT::XRayUndoLogConversionOperation>(s, true); }
void BM_SmoothCTEdges(benchmark::State& s) { run<CT::SmoothCTEdgesOperation>(s, false); }
void BM_SmoothCTEdgesGpu(benchmark::State& s) { run<CT::SmoothCTEdgesOperation>(s, true); }
BENCHMARK(BM_XRayFixture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XRayFixtureGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XRayUndoLogConversion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XRayUndoLogConversionGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmoothCTEdges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmoothCTEdgesGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The edge fade as a hand-written OpenMP loop over slices (weights per axis precomputed).
void BM_SmoothCTEdgesLoop(benchmark::State& state) {
  auto set = volume();
  float* p = static_cast<float*>(set->mem(0)->data());
  std::vector<double> b(kSize);
  for (int i = 0; i < kSize; ++i) b[std::size_t(i)] = std::abs((i + 0.5) / kSize - 0.5);
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int z = 0; z < kSize; ++z)
      for (int y = 0; y < kSize; ++y) {
        float* row = p + (std::size_t(z) * kSize + y) * kSize;
        double const bzy = std::max(b[std::size_t(z)], b[std::size_t(y)]);
        for (int x = 0; x < kSize; ++x) {
          double w = std::clamp((0.5 - std::max(bzy, b[std::size_t(x)])) / 0.05, 0.0, 1.0);
          row[x] = static_cast<float>((double(row[x]) + 1024.0) * w);
        }
      }
    benchmark::ClobberMemory();
  }
  state.counters["Mvox/s"] = benchmark::Counter(state.iterations() * kVoxels / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmoothCTEdgesLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
