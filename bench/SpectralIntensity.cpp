// Polychromatic intensity conversion: 100 frames of 512 x 512, the 120 kV spectrum behind 5 mm Al,
// on the headless context. The look-up path (two materials) and the expression path (three materials,
// GPU copies present) report seconds per run and their ratio to one copy of the same data through
// memory (a plain memcpy of input and output, run first in the same process): one pass over the data
// cannot beat that copy.
#include "simulation/spectral/Spectral.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "plugin/Repository_TessarinCT.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <numeric>

namespace {

using namespace Tessarin;

int const kFrames = Tessarin::Bench::size(100, 8), kSize = Tessarin::Bench::size(512, 64);

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  static Repository_TessarinCT repository;
  static bool added = (Resource::addRepository(&repository), true);
  (void)added;
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

double g_copySeconds = 0;

std::size_t bytesOf(int materials) { return std::size_t(kFrames) * kSize * kSize * 4 * (materials + 1); }

void BM_CopyReference(benchmark::State& state) {
  std::size_t const bytes = bytesOf(int(state.range(0)));
  std::vector<char> a(bytes, 1), b(bytes, 0);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    g_copySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["GB/s"] = double(bytes) / g_copySeconds * 1e-9;
}

std::unique_ptr<SharedImageSet> frames(int channels, float value) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < kFrames; ++f) {
    auto img = TypedImage<float>::create(Eigen::Vector3i(kSize, kSize, 1), channels);
    float* p = img->pointer();
    for (std::size_t i = 0; i < std::size_t(kSize) * kSize * channels; ++i) p[i] = value * float(i % 977) / 977.0f;
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(img))));
  }
  for (int f = 0; f < kFrames; ++f) set->gl(f);
  return set;
}

void BM_Intensity(benchmark::State& state) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  int const materials = int(state.range(0));
  std::vector<std::string> keys{"H2O", "Al", "Bone_Cortical_(ICRP)"};
  keys.resize(std::size_t(materials));
  std::vector<float> e, w;
  if (!CT::Spectral::loadXRaySpectrum(1, 120, 7, e, w)) {
    state.SkipWithError("no 120 kV spectrum");
    return;
  }
  CT::Spectral::applyPrefilter(e, "Al", 5, 0.0027f, w);
  float sum = std::accumulate(w.begin(), w.end(), 0.0f);
  for (float& x : w) x /= sum;
  auto in = frames(materials, 0.05f);
  auto out = frames(1, 0.0f);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!CT::Spectral::intDensityToIntensity(keys, e, w, *in, *out)) state.SkipWithError("conversion failed");
    out->get(kFrames - 1)->mem();  // the last frame back on the CPU: the work is done
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["s"] = seconds;
  if (g_copySeconds > 0) state.counters["x copy"] = seconds / g_copySeconds;
}

BENCHMARK(BM_CopyReference)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Intensity)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyReference)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Intensity)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
