// Calibration simulation and device-model fit, in seconds.
// - BM_CalibrationSimulation: 36 frames of 1024 x 1024 over 200 degrees of the default 24-bead helix on the
//   headless context (argument: 0 distortions off, 1 lens and random distortion on). Reference: the same sweep
//   drawn on one CPU thread from the analytic chords through the beads (tests/calibration/BeadSweep.h).
// - BM_DeviceFit: the device-model fit of 36 frames and 24 beads of 1024 x 1024 from known device parameters
//   (tests/calibration/DeviceSweep.h). Reference: 100
//   dense normal-equation solves of the fit's Jacobian size.
#include "BenchSize.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"

#include "../tests/calibration/BeadSweep.h"
#include "../tests/calibration/DeviceSweep.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "plugin/Repository_TessarinCT.h"

#include <Eigen/Cholesky>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>

namespace {

using namespace Tessarin;
using namespace Tessarin::CT;
using Clock = std::chrono::steady_clock;

// 36 frames of the sweep; two in a smoke run.
int const kFrames = Tessarin::Bench::size(36, 2);

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

double referenceSweepSeconds() {
  static double const s = [] {
    Testing::BeadSweep sweep;
    sweep.width = sweep.height = 1024;
    sweep.frames = kFrames;
    sweep.pixelSize = 400.0 / 1024;
    sweep.beads = 24;
    sweep.beadRadius = 2.5;
    sweep.deltaAngle = 360.0 / 23;
    sweep.diameter = 100;
    auto const start = Clock::now();
    for (int j = 0; j < sweep.frames; ++j) benchmark::DoNotOptimize(sweep.drawFrame(j, 1));
    return seconds(start);
  }();
  return s;
}

void BM_CalibrationSimulation(benchmark::State& state) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  static Repository_TessarinCT repository;
  static bool added = (Resource::addRepository(&repository), true);
  (void)added;
  double total = 0;
  for (auto _ : state) {
    ConeBeamCalibrationSimulationAlgorithm sim;
    Properties p;
    sim.configuration(&p);
    p.setParam("seed", 1ull);
    p.subProperties("Projections")->setParam("numberOfFrames", kFrames);
    p.subProperties("Geometry")->setParam("angleRange", 200.0);
    p.subProperties("Distortion")->setParam("addCameraDistortion", state.range(0) != 0);
    p.subProperties("Distortion")->setParam("addElecMagDistortion", state.range(0) != 0);
    sim.configure(&p);
    Log::ScopedCapture quiet;
    auto const start = Clock::now();
    sim.compute();
    total += seconds(start);
    if (sim.status() != Algorithm::Success) state.SkipWithError("simulation failed");
  }
  double const mean = total / static_cast<double>(state.iterations());
  state.counters["seconds"] = mean;
  state.counters["ratio_to_cpu_chords"] = mean / referenceSweepSeconds();
}
BENCHMARK(BM_CalibrationSimulation)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

double referenceSolveSeconds(int rows, int cols) {
  Eigen::MatrixXd J = Eigen::MatrixXd::Random(rows, cols);
  Eigen::VectorXd e = Eigen::VectorXd::Random(rows);
  auto const start = Clock::now();
  for (int k = 0; k < 100; ++k) {
    Eigen::MatrixXd N = J.transpose() * J;
    N.diagonal().array() += 0.01;
    Eigen::VectorXd d = N.ldlt().solve(J.transpose() * e);
    benchmark::DoNotOptimize(d);
  }
  return seconds(start);
}

void BM_DeviceFit(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Testing::DeviceSweep sweep(Properties(), 1024);  // its constructor is explicit: not {}
    state.ResumeTiming();
    Log::ScopedCapture quiet;
    auto const start = Clock::now();
    bool const ok = sweep.ran && sweep.calibration->optimizeDeviceParameters(Testing::DeviceSweep::mask(24), true, true);
    total += seconds(start);
    if (!ok) state.SkipWithError("fit failed");
  }
  double const mean = total / static_cast<double>(state.iterations());
  state.counters["seconds"] = mean;
  state.counters["ratio_to_dense_solves"] = mean / referenceSolveSeconds(2 * 36 * 24, 13);
}
BENCHMARK(BM_DeviceFit)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
