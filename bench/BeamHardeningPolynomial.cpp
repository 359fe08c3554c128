// The single-material correction (order-4 polynomial) over 360 uint16 projections of 512 x 512 into a new
// float set, on the CPU (one pool job per projection) and on the GPU (the projections and the target already
// there, synchronised with glFinish), in bytes read plus written per second. Beside it, in the same process:
// the same formula as a hand-written OpenMP loop (the ceiling of the CPU path), a parallel memcpy (this
// machine's copy rate) and the engine's a = b·c + d over the same number of float pixels.
#include "corrections/beamhardening/BeamHardeningKernels.h"

#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace Tessarin;

namespace {

int const kFrames = Tessarin::Bench::size(360, 8);
int const kSide = Tessarin::Bench::size(512, 64);
std::int64_t const kPixels = std::int64_t(kFrames) * kSide * kSide;
std::int64_t const kBytes = kPixels * (sizeof(std::uint16_t) + sizeof(float));
Eigen::VectorXd const kCoefficients = (Eigen::VectorXd(4) << 0.5, 1.0, 1e-4, -2e-9).finished();

GL::Context* glContext() {
  static std::unique_ptr<GL::Context> context = GL::Context::create();
  if (context && !context->isCurrent()) context->makeCurrent();
  return context.get();
}

template <typename T>
std::unique_ptr<SharedImageSet> frames(int count, double value) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < count; ++i) {
    auto img = TypedImage<T>::create(Eigen::Vector3i(kSide, kSide, 1), 1);
    img->fill(T(value + i % 7));
    set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  }
  return set;
}

double polynomial(double p) {
  Eigen::VectorXd const& c = kCoefficients;
  return ((c[0] + c[1] * p) + c[2] * std::pow(p, 2)) + c[3] * std::pow(p, 3);
}

/// Frame i holds the polynomial of its projection value (within single precision: the GPU computes in float).
bool checked(SharedImageSet const& out) {
  for (int i = 0; i < out.size(); i += 37) {
    auto const* v = static_cast<float const*>(out.img(i)->mem()->data());
    double want = polynomial(1000.0 + i % 7);
    for (float got : {v[0], v[kSide * kSide - 1]})
      if (!(std::abs(got - want) <= 1e-5 * std::abs(want))) return false;
  }
  return true;
}

void correction(benchmark::State& state, bool gpu) {
  auto p = frames<std::uint16_t>(kFrames, 1000);
  auto out = frames<float>(kFrames, 0);
  if (gpu)
    for (int i = 0; i < kFrames; ++i) {
      p->img(i)->gl();
      out->img(i)->gl();
    }
  CT::BeamHardening::writeSingleMaterialCorrection(*out, *p, kCoefficients);  // GPU program built outside the timing
  if (gpu) glFinish();
  for (auto _ : state) {
    CT::BeamHardening::writeSingleMaterialCorrection(*out, *p, kCoefficients);
    if (gpu) glFinish();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  if (!checked(*out)) state.SkipWithError("the correction did not write the polynomial");
}

void BM_Order4Cpu(benchmark::State& state) { correction(state, false); }
BENCHMARK(BM_Order4Cpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Order4Gpu(benchmark::State& state) {
  if (!glContext()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  correction(state, true);
}
BENCHMARK(BM_Order4Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The same formula by hand, frames split among the OpenMP threads.
void BM_Order4Loop(benchmark::State& state) {
  auto p = frames<std::uint16_t>(kFrames, 1000);
  auto out = frames<float>(kFrames, 0);
  Eigen::VectorXd const c = kCoefficients;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int f = 0; f < kFrames; ++f) {
      auto const* src = static_cast<std::uint16_t const*>(p->img(f)->mem()->data());
      auto* dst = static_cast<float*>(out->img(f)->mem()->data());
      for (int i = 0; i < kSide * kSide; ++i) {
        double v = src[i];
        dst[i] = float(((c[0] + c[1] * v) + c[2] * (v * v)) + c[3] * (v * v * v));
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  if (!checked(*out)) state.SkipWithError("the loop did not write the polynomial");
}
BENCHMARK(BM_Order4Loop)->Unit(benchmark::kMillisecond)->UseRealTime();

/// a = b·c + d over the same number of float pixels (four float volumes' bytes per pixel).
void BM_MultiplyAddCpu(benchmark::State& state) {
  auto a = frames<float>(kFrames, 0), b = frames<float>(kFrames, 1.5), c = frames<float>(kFrames, 2),
       d = frames<float>(kFrames, 3);
  ImageMath::Array<SharedImageSet> la(*a);
  ImageMath::Array<SharedImageSet const> lb(*b), lc(*c), ld(*d);
  for (auto _ : state) {
    if (!(la = lb * lc + ld)) {
      state.SkipWithError("the assignment was refused");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPixels * 4 * std::int64_t(sizeof(float)));
}
BENCHMARK(BM_MultiplyAddCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Parallel copy of as many bytes as the correction moves: the machine's copy rate.
void BM_MemcpyParallel(benchmark::State& state) {
  std::size_t const half = std::size_t(kBytes / 2);
  std::unique_ptr<char[]> src(new char[half]), dst(new char[half]);
  std::memset(src.get(), 1, half);
  std::memset(dst.get(), 0, half);
  for (auto _ : state) {
#pragma omp parallel
    {
      std::int64_t const n = omp_get_num_threads(), t = omp_get_thread_num();
      std::int64_t const begin = std::int64_t(half) * t / n, end = std::int64_t(half) * (t + 1) / n;
      std::memcpy(dst.get() + begin, src.get() + begin, std::size_t(end - begin));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * std::int64_t(half));
}
BENCHMARK(BM_MemcpyParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
