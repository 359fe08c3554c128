// Seconds per frame of the grid-based distortion correction on a rendered 600 x 600 bead-grid shot: the frame
// preparation (the constructor) and the whole run (preparation, detection, grid, cleaning, inpainting,
// deformation, bake), each as a ratio against a plain bilinear resampling of the same frame onto the
// 1024 x 1024 working grid, run in the same process: the least work any preparation has to do.
#include "calibration/distortion/GridBasedDistortionCorrection.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

namespace {

using namespace Tessarin;

int const kSide = Tessarin::Bench::size(600, 200);

std::shared_ptr<SharedImage> shot() {
  auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(kSide, kSide, 1))));
  image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1), true);
  TypedImage<float>& m = *image->typedMem<float>();
  double const a = 7.0 * 3.14159265358979 / 180, pitch = 24.0;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      Eigen::Vector2d const w = image->pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>();
      if (w.norm() > 140) continue;
      Eigen::Vector2d const p = w * (1 - 2e-6 * w.squaredNorm());
      double const u = (std::cos(a) * p.x() + std::sin(a) * p.y()) / pitch, v = (-std::sin(a) * p.x() + std::cos(a) * p.y()) / pitch;
      double const d = pitch * std::hypot(u - std::round(u), v - std::round(v));
      m.at(x, y) = float(1000 - 600 * std::clamp((2.25 - d) / 0.5, 0.0, 1.0));
    }
  image->setDirtyMem();
  return image;
}

// The reference: one bilinear pass from the shot onto a 1024 x 1024 grid.
double referenceSeconds(MemImage const& in) {
  auto const start = std::chrono::steady_clock::now();
  std::vector<float> out(1024 * 1024);
  TypedImage<float> const& src = *in.typed<float>();
  double const scale = double(kSide - 1) / 1023;
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1024; ++x) {
      double const qx = x * scale, qy = y * scale;
      int const x0 = std::min(int(qx), kSide - 2), y0 = std::min(int(qy), kSide - 2);
      double const fx = qx - x0, fy = qy - y0;
      out[std::size_t(y) * 1024 + x] = float((1 - fy) * ((1 - fx) * src.at(x0, y0) + fx * src.at(x0 + 1, y0)) +
                                             fy * ((1 - fx) * src.at(x0, y0 + 1) + fx * src.at(x0 + 1, y0 + 1)));
    }
  benchmark::DoNotOptimize(out.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(benchmark::State& state, bool whole) {
  Log::setConsoleEnabled(false);
  double total = 0, reference = 0;
  for (auto _ : state) {
    SharedImageSet input(shot());
    reference += referenceSeconds(*input.mem(0));
    auto const start = std::chrono::steady_clock::now();
    CT::GridBasedDistortionCorrection correction(input);
    if (whole) correction.compute();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["ratio"] = total / reference;
}

void Preparation(benchmark::State& state) { run(state, false); }
void WholeRun(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(Preparation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(WholeRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
