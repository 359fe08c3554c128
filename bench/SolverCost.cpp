// What a SART or CG solve costs a user on the scans users bring: CPU seconds per iteration (the whole process,
// llvmpipe's threads included), the set-up's CPU seconds, and the process's peak resident memory during the
// solve, against a peer toolkit's figures for the same solve on the same sizes.
// Cases (flat detector, 512 mm wide, SID 600 mm, SDD 1200 mm, a grid 256 mm wide):
//   upright      128^3 from 180 x 256^2, the scan about the grid's z axis;
//   turned       the same, the detector turned 2 degrees in its plane and the grid's y the rotation axis (a
//                calibrated C-arm's frames in the common file convention): solved in the grid turned so that
//                the axis is its z;
//   turnedAsGiven the turned case solved in the grid as given (the reference the turn is measured against);
//   fine         256^3 from 360 x 512^2;
//   fineAboutY   the same with the grid's y the rotation axis (the common file convention):
//                solved in the grid turned so that the axis is its z;
//   largeFrames  256^3 from 90 x 1024^2.
// The peer's figures are its whole solve's process CPU seconds over its iterations (set-up included) and its
// peak resident memory, measured by hand on the same sizes, each solver against the peer's same solver; 0 where
// it was not measured, and then no ratio is printed (the peer's SART on the turned cases and its memory there
// were not recorded). x_peer_cpu is our whole solve's CPU seconds over the iterations against the peer's (the
// goal is at most 1), x_peer_memory our peak over the peer's (the goal at most 1.5). cpu_iteration_s leaves the
// set-up out; setup_cpu_s is the set-up. On the upright case the peer's SART peaked at 180 MiB, its CG at 319.
// The peer solves in its own convention whatever the grid's axes: fine and fineAboutY share its figures.
// The frames hold a fixed pattern: the cost does not depend on their values. Iterations(1): at the real sizes
// a solve takes minutes on llvmpipe.
#include "BenchSize.h"
#include "PeakSampler.h"
#include "ProcessCpu.h"
#include "SolverBench.h"

#include "reconstruction/FDKTestSupport.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/SART.h"
#include "support/GridPose.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

namespace {

using namespace Tessarin;

struct CostCase {
  char const* name;
  int n, frames, det;
  double roll;        // degrees the detector is turned in its plane
  bool axisAlongY;    // the grid turned so that the rotation axis runs along its y
  bool turnedGrid;    // the solver may solve in a grid whose z is the rotation axis
  int iterations;
  double peerCpuPerIteration[2];  // SART, CG; 0: not measured
  double peerPeakMiB[2];
};

// clang-format off
CostCase const kCases[] = {
  {"upright",       128, 180, 256,  0, false, true,  10, {217.0 / 10, 130.0 / 10}, {180, 319}},
  {"turned",        128, 180, 256,  2, true,  true,  10, {0,          192.0 / 10}, {0, 0}},
  {"turnedAsGiven", 128, 180, 256,  2, true,  false, 10, {0,          192.0 / 10}, {0, 0}},
  {"fine",          256, 360, 512,  0, false, true,   3, {978.0 / 3,  0},          {1220, 0}},
  {"fineAboutY",    256, 360, 512,  0, true,  true,   3, {978.0 / 3,  0},          {1220, 0}},
  {"largeFrames",   256,  90, 1024, 0, false, true,   3, {0,          0},          {0, 0}},
};
// clang-format on

/// CPU seconds of the process at the solve's start and at its first iteration's.
class CpuClock : public CT::EventHandler {
public:
  double start = 0, first = 0;
  bool ignoresGridAxes() const override { return true; }

protected:
  void startImpl(SharedImageSet&, Event, Progress*) override { start = Bench::processCpuSeconds(); }
  void preIterationImpl(SharedImageSet&, Event e, Progress*) override {
    if (e.iteration == 0) first = Bench::processCpuSeconds();
  }
};

template <typename Solver>
void cost(benchmark::State& state, CostCase const& c) {
  if (!Bench::glContext()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  Bench::addShaderRepository();
  int const n = Bench::size(c.n, 16), frames = Bench::size(c.frames, 8), det = Bench::size(c.det, 32);
  int const iterations = Bench::size(c.iterations, 2);
  CT::Test::ScanSpec spec;
  spec.frames = frames;
  spec.width = spec.height = det;
  spec.detSizeX = spec.detSizeY = 512;
  spec.sdd = 1200;
  spec.spd = 600;
  spec.angleRange = 360.0 * (frames - 1) / frames;
  spec.detRotation = c.roll;
  auto b = CT::Test::makeProjections(spec, [](int f, int u, int v) { return float((f * 7 + u * 13 + v * 5) % 101) * 0.02f; });
  constexpr int kIndex = std::is_same_v<Solver, CT::SART> ? 0 : 1;
  double cpu = 0, setupCpu = 0;
  for (auto _ : state) {
    auto x = Bench::floatVolume(n, 0.f);
    x->get(0)->mem()->setSpacing(Eigen::Vector3d::Constant(256.0 / n), true);
    if (c.axisAlongY) Tessarin::Test::turnGrid(*x->get(0), Tessarin::Test::turnAboutX(90));
    Bench::PeakSampler peak;
    {
      auto projector = std::make_unique<CT::GlCBCTProjector>(*x, *b);
      CT::GlCBCTProjector const* counted = projector.get();
      CT::LeastSquaresProblem problem(*x, std::move(projector), *b);
      Solver solver(problem);
      if constexpr (std::is_same_v<Solver, CT::SART>) solver.subsetSize = 10;
      solver.maxIterations = iterations;
      solver.setTurnedGrid(c.turnedGrid);
      auto* clock = new CpuClock;
      solver.handlers().emplace_back(clock);
      auto const t0 = Bench::Clock::now();
      if (solver.solve(nullptr) != CT::Success) {
        state.SkipWithError("solve failed");
        return;
      }
      state.SetIterationTime(std::chrono::duration<double>(Bench::Clock::now() - t0).count());
      state.counters["turned"] = solver.turnedAxis() >= 0;
      state.counters["column_frames"] = double(counted->footprintColumnFrames());
      cpu = Bench::processCpuSeconds() - clock->start;
      setupCpu = clock->first - clock->start;
    }
    peak.report(state);
  }
  state.counters["cpu_s"] = cpu;
  state.counters["setup_cpu_s"] = setupCpu;
  state.counters["cpu_iteration_s"] = (cpu - setupCpu) / iterations;
  state.counters["iterations"] = iterations;
  if (!Bench::smoke() && c.peerCpuPerIteration[kIndex] > 0) {
    state.counters["peer_cpu_iteration_s"] = c.peerCpuPerIteration[kIndex];
    state.counters["x_peer_cpu"] = cpu / iterations / c.peerCpuPerIteration[kIndex];
  }
  if (!Bench::smoke() && c.peerPeakMiB[kIndex] > 0) {
    state.counters["peer_peak_MiB"] = c.peerPeakMiB[kIndex];
    state.counters["x_peer_memory"] = state.counters["peak_MiB"] / c.peerPeakMiB[kIndex];
  }
}

bool const registered = [] {
  for (CostCase const& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_SARTCost/") + c.name).c_str(),
                                 [&c](benchmark::State& state) { cost<CT::SART>(state, c); })
        ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
    benchmark::RegisterBenchmark((std::string("BM_CGCost/") + c.name).c_str(),
                                 [&c](benchmark::State& state) { cost<CT::CG>(state, c); })
        ->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
  }
  return true;
}();

}  // namespace
