// Throughput of the image expression engine: a = b * c + d on 256^3 float volumes on the CPU and on the
// GPU (the images already on the GPU, synchronised with glFinish), against a plain memcpy. All report the
// bytes read plus written per second.
#include "ImageMath/ImageMath.h"

#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

using namespace Tessarin;

namespace {

constexpr int kSize = 256;

std::shared_ptr<SharedImage> volume(float value) {
  auto img = TypedImage<float>::create(Eigen::Vector3i(kSize, kSize, kSize), 1);
  img->fill(value);
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img)));
}

void BM_MultiplyAdd(benchmark::State& state) {
  auto a = volume(0), b = volume(1.5f), c = volume(2.f), d = volume(3.f);
  ImageMath::ImageLeaf la(*a), lb(*b), lc(*c), ld(*d);
  for (auto _ : state) {
    la = lb * lc + ld;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 4 * a->mem()->byteSize());
}
BENCHMARK(BM_MultiplyAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultiplyAddGpu(benchmark::State& state) {
  static std::unique_ptr<GL::Context> context = GL::Context::create();
  if (!context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  auto a = volume(0), b = volume(1.5f), c = volume(2.f), d = volume(3.f);
  for (auto* img : {a.get(), b.get(), c.get(), d.get()}) img->gl();
  ImageMath::ImageLeaf la(*a), lb(*b), lc(*c), ld(*d);
  la = lb * lc + ld;  // compiles the program
  glFinish();
  for (auto _ : state) {
    la = lb * lc + ld;
    glFinish();
  }
  state.SetBytesProcessed(state.iterations() * 4 * std::int64_t(kSize) * kSize * kSize * sizeof(float));
  if (a->mem()->valueAt(1, 2, 3) != 6.0) state.SkipWithError("the GPU path did not compute b * c + d");
}
BENCHMARK(BM_MultiplyAddGpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  auto a = volume(0), b = volume(1.5f);
  MemImage* dst = a->mem();
  MemImage const* src = b->mem();
  for (auto _ : state) {
    std::memcpy(dst->data(), src->data(), src->byteSize());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * a->mem()->byteSize());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
