// Seconds of a full X-ray 2D-3D registration on the headless context: three resolution levels (128^2 and
// 512^2 optimised), two analytic shots of 512^2 against the ellipsoid phantom voxelised at 128^3 (0.5 mm),
// from a 3 mm / 3 degree start. "vsCpuBackprojection" is that time over the shared CPU yardstick (a
// backprojection of the two shots into the 128^3 grid, ReferenceBackprojection.h) run in the same process;
// "errorMm" and "errorDeg" show that the run converged.
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "ReferenceBackprojection.h"
#include "registration/EllipsoidPhantom.h"
#include "BenchSize.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace Tessarin;
using namespace Tessarin::CT;

int const kVol = Tessarin::Bench::size(128, 64), kShot = Tessarin::Bench::size(512, 64);

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

std::unique_ptr<SharedImageSet> phantomVolume() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kVol, kVol, kVol), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(0.5), true);
  double const c = (kVol - 1) / 2.0;
  for (int z = 0; z < kVol; ++z)
    for (int y = 0; y < kVol; ++y)
      for (int x = 0; x < kVol; ++x)
        (*mem)[(std::size_t(z) * kVol + y) * kVol + x] = float(test::density({(x - c) / 2, (y - c) / 2, (z - c) / 2}));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
  set->setModality(Data::CT);
  return set;
}

// Seconds of the shared CPU yardstick: a voxel-driven backprojection of the two 512^2 shots into 128^3.
double cpuReferenceSeconds() {
  Tessarin::Bench::ReferenceBackprojection ref(kVol, 2, kShot, kShot);
  auto const t0 = std::chrono::steady_clock::now();
  ref.run();
  benchmark::DoNotOptimize(ref.volume.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ThreeLevelRegistration(benchmark::State& state) {
  if (!context()) return state.SkipWithError("no OpenGL context");
  static Repository_TessarinCT repository;
  static bool const added = (Resource::addRepository(&repository), true);
  (void)added;
  auto volume = phantomVolume();
  double const ref = cpuReferenceSeconds();
  double seconds = 0, mm = 0, deg = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto shots = test::shots(test::trueGeometry(), 2, kShot, kShot);
    XRay2D3DRegistrationAlgorithm reg(*shots, *volume);
    ConeBeamMetadata::get(*shots)->geometry().setIsoMatrix(
        Pose::eulerToMat(Eigen::Vector3d(1.8, -1.8, 1.6), Eigen::Vector3d(1.8, -1.8, 1.6)));
    reg.geometryChanged.emitSignal();
    // The levels are built by the first compute: built here, the timing stays the registration's own.
    if (!reg.prepare()) return state.SkipWithError("the levels could not be built");
    state.ResumeTiming();
    auto const t0 = std::chrono::steady_clock::now();
    reg.compute();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    if (reg.status() != Algorithm::Success) return state.SkipWithError("the registration failed");
    Eigen::Matrix4d const m = ConeBeamMetadata::get(*shots)->geometry().isoMatrix();
    mm = m.block<3, 1>(0, 3).norm();
    deg = Eigen::AngleAxisd(Eigen::Matrix3d(m.block<3, 3>(0, 0))).angle() * 180 / M_PI;
  }
  state.counters["seconds"] = seconds / runs;
  state.counters["vsCpuBackprojection"] = seconds / runs / ref;
  state.counters["errorMm"] = mm;
  state.counters["errorDeg"] = deg;
}

BENCHMARK(BM_ThreeLevelRegistration)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
