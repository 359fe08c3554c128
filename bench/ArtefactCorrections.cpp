// Artefact corrections at real sizes. HU calibration of a 512^3 float volume into uint16, in bytes moved
// per second (read + write), beside a plain OpenMP copy of the same bytes run first in this process (the
// machine's copy rate: "ratio_to_copy" is HU GB/s over copy GB/s). Ring artefact reduction of a
// 512 x 512 x 256 float volume at 0.5 mm (polar grid 1137 x 362), in seconds per slice.
#include "reconstruction/hu/HUCalibrationAlgorithm.h"
#include "corrections/ring/RingArtifactReduction.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace {

int const kEdge = Tessarin::Bench::size(512, 64);

using namespace Tessarin;

Tessarin::GL::Context* context() {
  static std::unique_ptr<Tessarin::GL::Context> c = Tessarin::GL::Context::create();
  return c.get();
}

double g_copyRate = 0;  // bytes per second of the reference copy

std::unique_ptr<SharedImageSet> volume(int w, int h, int d, double spacing) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(w, h, d), 1);
  m->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  float* p = m->pointer();
  std::size_t const n = m->elementCount();
#pragma omp parallel for schedule(static)
  for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(n); ++i) p[i] = float((std::size_t(i) * 2654435761u) % 4096) / 1024.f;
  auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(m))));
  set->setModality(Data::CT);
  return set;
}

// The reference, run first: 512^3 floats read and 512^3 uint16 written, as the calibration moves them, with no
// mapping.
void BM_CopyReferenceTimed(benchmark::State& state) {
  std::size_t const n = std::size_t(kEdge) * kEdge * kEdge;
  std::vector<float> in(n, 1.f);
  std::vector<std::uint16_t> out(n);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(n); ++i) out[std::size_t(i)] = std::uint16_t(in[std::size_t(i)]);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out.data());
  }
  double const bytes = double(n) * (sizeof(float) + sizeof(std::uint16_t));
  g_copyRate = bytes * double(state.iterations()) / seconds;
  state.counters["GB_per_s"] = g_copyRate / 1e9;
}

// Argument: 0 piecewise linear, 1 through the spline.
void BM_HUCalibration(benchmark::State& state) {
  auto set = volume(kEdge, kEdge, kEdge, 1.0);
  CT::HUCalibrationAlgorithm hu(*set);
  hu.p_useSplineInterp.setValue(state.range(0) != 0);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    hu.compute();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(hu.takeOutput());
  }
  double const bytes = double(kEdge) * kEdge * kEdge * (sizeof(float) + sizeof(std::uint16_t));
  double const rate = bytes * double(state.iterations()) / seconds;
  state.counters["GB_per_s"] = rate / 1e9;
  if (g_copyRate > 0) state.counters["ratio_to_copy"] = rate / g_copyRate;
}

void BM_RingArtifactReduction(benchmark::State& state) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  int const slices = Tessarin::Bench::size(int(state.range(0)), 8);
  auto set = volume(kEdge, kEdge, slices, 0.5);
  CT::RingArtifactReduction ring(*set);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ring.compute();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["s_per_slice"] = seconds / double(state.iterations()) / slices;
  state.counters["angles"] = ring.polarGrid().width();
  state.counters["radii"] = ring.polarGrid().height();
}

BENCHMARK(BM_CopyReferenceTimed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HUCalibration)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RingArtifactReduction)->Arg(256)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
