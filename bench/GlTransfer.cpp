// Upload and download bandwidth of a 256^3 float volume between memory and a 3-D texture, so that
// GPU paths know what a CPU/GPU round trip costs. Reports bytes per second (GB/s in the output).
#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/Texture.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

int const kSide = Tessarin::Bench::size(256, 64);

Tessarin::GL::Context* context() {
  static std::unique_ptr<Tessarin::GL::Context> c = Tessarin::GL::Context::create();
  return c.get();
}

void BM_UploadVolume(benchmark::State& state) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  auto tex = Tessarin::GL::Texture::create3D(kSide, kSide, kSide, GL_FLOAT, 1);
  std::vector<float> data(tex.byteSize() / sizeof(float), 1.5f);
  for (auto _ : state) {
    tex.upload(data.data());
    Tessarin::GL::finish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(tex.byteSize()));
}

void BM_DownloadVolume(benchmark::State& state) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  auto tex = Tessarin::GL::Texture::create3D(kSide, kSide, kSide, GL_FLOAT, 1);
  std::vector<float> data(tex.byteSize() / sizeof(float), 1.5f);
  tex.upload(data.data());
  for (auto _ : state) {
    tex.download(data.data());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(tex.byteSize()));
}

BENCHMARK(BM_UploadVolume)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadVolume)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
