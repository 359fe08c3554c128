// Throughput of the image expression engine on 256^3 float volumes: the assignment a = b * c + d and the
// reduction sum(b * c), each on the CPU and on the GPU (the images already on the GPU, synchronised with
// glFinish or by the reduction's download), against plain copies. All report the bytes the formula reads
// plus writes per second.
//
// The CPU paths run on every OpenMP thread and read three volumes for each one they write, so they may well
// beat a memcpy (one read per write) in bytes per second; their ceiling is the same formula as a plain
// OpenMP loop. Each assignment iteration adds another constant and the whole target is checked for the
// last one afterwards, so an iteration that wrote nothing, or only part of the volume, would show.
#include "ImageMath/ImageMath.h"

#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

using namespace Tessarin;

namespace {

int const kSize = Tessarin::Bench::size(256, 64);
std::int64_t const kVolumeBytes = std::int64_t(kSize) * kSize * kSize * sizeof(float);

std::shared_ptr<SharedImage> volume(float value) {
  auto img = TypedImage<float>::create(Eigen::Vector3i(kSize, kSize, kSize), 1);
  img->fill(value);
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img)));
}

/// One context for the process, current on the benchmark thread; null when none can be made.
GL::Context* glContext() {
  static std::unique_ptr<GL::Context> context = GL::Context::create();
  if (context && !context->isCurrent()) context->makeCurrent();
  return context.get();
}

/// Every voxel holds `value` (checked after the timing: the whole target was written).
bool allEqual(SharedImage const& image, float value) {
  auto const* p = static_cast<float const*>(image.mem()->data());
  return std::all_of(p, p + kVolumeBytes / sizeof(float), [value](float v) { return v == value; });
}

/// Runs a = b * c + d + k with k = 0, 1, 2, ... and checks that the last iteration's value arrived.
void multiplyAdd(benchmark::State& state, bool gpu) {
  auto a = volume(0), b = volume(1.5f), c = volume(2.f), d = volume(3.f);
  if (gpu)
    for (auto* img : {a.get(), b.get(), c.get(), d.get()}) img->gl();
  ImageMath::ImageLeaf la(*a), lb(*b), lc(*c), ld(*d);
  if (!(la = lb * lc + ld + 0.0)) {  // a GPU program is compiled here, outside the timing
    state.SkipWithError("the assignment was refused");
    return;
  }
  if (gpu) glFinish();
  double k = 0;
  for (auto _ : state) {
    if (!(la = lb * lc + ld + k)) {
      state.SkipWithError("the assignment was refused");
      return;
    }
    if (gpu) glFinish();
    benchmark::ClobberMemory();
    k += 1;
  }
  state.SetBytesProcessed(state.iterations() * 4 * kVolumeBytes);
  if (!allEqual(*a, static_cast<float>(6.0 + (k - 1))))
    state.SkipWithError("the assignment did not write b * c + d + k");
}

void BM_MultiplyAdd(benchmark::State& state) { multiplyAdd(state, false); }
BENCHMARK(BM_MultiplyAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultiplyAddGpu(benchmark::State& state) {
  if (!glContext()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  multiplyAdd(state, true);
}
BENCHMARK(BM_MultiplyAddGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

/// sum(b * c): Either routing puts it on the GPU exactly when b and c have GPU copies.
void sumOfProducts(benchmark::State& state, bool gpu) {
  auto b = volume(1.5f), c = volume(2.f);
  if (gpu)
    for (auto* img : {b.get(), c.get()}) img->gl();
  ImageMath::ImageLeaf lb(*b), lc(*c);
  double sum = (lb * lc).sum()[0];
  for (auto _ : state) {
    sum = (lb * lc).sum()[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * 2 * kVolumeBytes);
  if (std::abs(sum - 3.0 * kSize * kSize * kSize) > 1e-6 * sum) state.SkipWithError("wrong sum of b * c");
}

void BM_SumOfProducts(benchmark::State& state) { sumOfProducts(state, false); }
BENCHMARK(BM_SumOfProducts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SumOfProductsGpu(benchmark::State& state) {
  if (!glContext()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  sumOfProducts(state, true);
}
BENCHMARK(BM_SumOfProductsGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

/// sum over a set of 360 CPU frames of 256^2 (a projection stack): one small image a job, which must not
/// start a thread team of its own inside every job. Compare its bytes per second with a plain memcpy.
void BM_SumOfFrameStack(benchmark::State& state) {
  SharedImageSet set;
  for (int i = 0; i < 360; ++i) {
    auto img = TypedImage<float>::create(Eigen::Vector3i(kSize, kSize, 1), 1);
    img->fill(0.5f);
    set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  }
  ImageMath::Array<SharedImageSet> leaf(set);
  double sum = 0;
  for (auto _ : state) {
    sum = leaf.sum()[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * 360 * std::int64_t(kSize) * kSize * sizeof(float));
  if (std::abs(sum - 0.5 * 360 * kSize * kSize) > 1e-6 * sum) state.SkipWithError("wrong sum of the frames");
}
BENCHMARK(BM_SumOfFrameStack)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The same formula as a hand-written loop over slabs of slices, split among the OpenMP threads as the
/// engine splits them: the engine's ceiling for this formula.
void BM_MultiplyAddLoop(benchmark::State& state) {
  auto a = volume(0), b = volume(1.5f), c = volume(2.f), d = volume(3.f);
  auto* pa = static_cast<float*>(a->mem()->data());
  auto const* pb = static_cast<float const*>(b->mem()->data());
  auto const* pc = static_cast<float const*>(c->mem()->data());
  auto const* pd = static_cast<float const*>(d->mem()->data());
  std::int64_t const slice = std::int64_t(kSize) * kSize;
  double k = 0;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int z = 0; z < kSize; ++z)
      for (std::int64_t i = z * slice; i < (z + 1) * slice; ++i)
        pa[i] = static_cast<float>(double(pb[i]) * double(pc[i]) + double(pd[i]) + k);
    benchmark::ClobberMemory();
    k += 1;
  }
  state.SetBytesProcessed(state.iterations() * 4 * kVolumeBytes);
  if (!allEqual(*a, static_cast<float>(6.0 + (k - 1)))) state.SkipWithError("the loop did not write b * c + d + k");
}
BENCHMARK(BM_MultiplyAddLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  auto a = volume(0), b = volume(1.5f);
  MemImage* dst = a->mem();
  MemImage const* src = b->mem();
  for (auto _ : state) {
    std::memcpy(dst->data(), src->data(), src->byteSize());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kVolumeBytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The copy split into one contiguous block per OpenMP thread: the bandwidth the CPU paths can reach.
void BM_MemcpyParallel(benchmark::State& state) {
  auto a = volume(0), b = volume(1.5f);
  auto* dst = static_cast<char*>(a->mem()->data());
  auto const* src = static_cast<char const*>(b->mem()->data());
  std::int64_t const bytes = kVolumeBytes;
  for (auto _ : state) {
#pragma omp parallel
    {
      std::int64_t const n = omp_get_num_threads(), t = omp_get_thread_num();
      std::int64_t const begin = bytes * t / n, end = bytes * (t + 1) / n;
      std::memcpy(dst + begin, src + begin, std::size_t(end - begin));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kVolumeBytes);
}
BENCHMARK(BM_MemcpyParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
