// The X-ray operations on a frame stack of the demo's size (180 float frames of 256 x 256, 11.8 M pixels, as
// separate images, held in memory): XRayUndoLogConversion and XRaySampling against a plain OpenMP copy of the
// same pixels run first in this process ("ratio_to_copy": seconds per call over the copy's seconds), and
// beside each the way they ran before, one thread team per frame (the image expressions' per-frame reductions
// and assignment; one warp per frame), for comparison in the same run.
#include "ml/AppearanceKernels.h"
#include "ml/XRaySamplingOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"

#include "Lib/ImageResamplingAlgorithm.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "ML/DataItem.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

using namespace Tessarin;

int const kFrames = Tessarin::Bench::size(180, 8), kSide = Tessarin::Bench::size(256, 64);

double g_copySeconds = 0;  // per copy of the whole stack

std::shared_ptr<SharedImageSet> frames() {
  auto set = std::make_shared<SharedImageSet>();
  for (int f = 0; f < kFrames; ++f) {
    auto m = TypedImage<float>::create(Eigen::Vector3i(kSide, kSide, 1), 1);
    m->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    float* p = m->pointer();
    for (std::size_t i = 0; i < m->elementCount(); ++i) p[i] = float((i * 2654435761u + f) % 5000) * 1e-3f;
    set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(m))));
  }
  return set;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void finish(benchmark::State& state, double seconds, bool reference = false) {
  double const perCall = seconds / double(state.iterations());
  state.counters["Mpix_per_s"] = double(kFrames) * kSide * kSide / perCall / 1e6;
  if (!reference && g_copySeconds > 0) state.counters["ratio_to_copy"] = perCall / g_copySeconds;
}

// The reference, run first: every pixel read and written once, one team over the frames.
void BM_CopyReference(benchmark::State& state) {
  auto in = frames(), out = frames();
  double seconds = 0;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
    for (int f = 0; f < kFrames; ++f) {
      float const* a = in->get(f)->typedMem<float>()->pointer();
      float* b = out->get(f)->typedMem<float>()->pointer();
      std::copy(a, a + std::size_t(kSide) * kSide, b);
    }
    seconds += since(t0);
    benchmark::ClobberMemory();
  }
  g_copySeconds = seconds / double(state.iterations());
  finish(state, seconds, true);
}
BENCHMARK(BM_CopyReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UndoLog(benchmark::State& state) {
  auto set = frames();
  CT::XRayUndoLogConversionOperation op;
  double seconds = 0;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    set = op.process(set);
    seconds += since(t0);
    benchmark::ClobberMemory();
  }
  finish(state, seconds);
}
BENCHMARK(BM_UndoLog)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same formula through the image expressions: a reduction team per frame and channel, a job per frame.
void BM_UndoLogThroughExpressions(benchmark::State& state) {
  auto set = frames();
  double seconds = 0;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    double const max = ImageMath::SetLeaf(*set).max().maxCoeff();
    double const min = ImageMath::SetLeaf(*set).min().minCoeff();
    ImageMath::SetLeaf target(*set);
    if (!(target = CT::AppearanceKernels::undoLogExpr(ImageMath::SetLeaf(*set), min, max))) {
      state.SkipWithError("the assignment was refused");
      return;
    }
    seconds += since(t0);
    benchmark::ClobberMemory();
  }
  finish(state, seconds);
}
BENCHMARK(BM_UndoLogThroughExpressions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XRaySampling(benchmark::State& state) {
  CT::XRaySamplingOperation op;
  op.p_rotation = 10.0;
  ML::DataItem item;
  item.set("xray", frames());
  double seconds = 0;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    op.process(item);
    seconds += since(t0);
    benchmark::ClobberMemory();
  }
  finish(state, seconds);
}
BENCHMARK(BM_XRaySampling)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same warps one frame after another, each with its own team over its rows.
void BM_XRaySamplingTeamPerFrame(benchmark::State& state) {
  auto set = frames();
  ImageDescriptorWorld grid = set->get(0)->descriptorWorld();
  Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
  turn.block<2, 2>(0, 0) << std::cos(0.17), -std::sin(0.17), std::sin(0.17), std::cos(0.17);
  grid.setMatrixToWorld(grid.matrixToWorld() * turn);
  double seconds = 0;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) benchmark::DoNotOptimize(ImageResamplingAlgorithm::warp(*set->get(f), grid, true));
    seconds += since(t0);
  }
  finish(state, seconds);
}
BENCHMARK(BM_XRaySamplingTeamPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
