// CPU throughput of the image expression engine: a = b * c + d on 256^3 float volumes, against a plain
// memcpy. Both report the bytes read plus written per second.
#include "ImageMath/ImageMath.h"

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
