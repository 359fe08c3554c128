// A polychromatic spectral simulation of a 128^3 CT (a water cylinder with a bone rod) into 180 frames of
// 256 x 256, beside a plain forward projection of a float volume of the same size into the same frames and
// the OpenMP reference backprojection (ReferenceBackprojection.h), all in this process. Counters:
// "s_per_frame", "x_forward" (the run over the forward projection) and "x_reference". The intensity
// conversion of the same 180 frames is timed on its own (BM_IntensityConversion).
#include "ReferenceBackprojection.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryGenerator.h"
#include "plugin/Registration.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "simulation/spectral/Spectral.h"
#include "simulation/spectral/SpectralXRaySimulation.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

namespace {

using namespace Tessarin;

int const kN = Tessarin::Bench::size(128, 64), kFrames = Tessarin::Bench::size(180, 8), kDet = Tessarin::Bench::size(256, 64);

// Seconds per run of the two yardsticks, written by their benchmarks and read by report(). Zero
// means that the yardstick has not run, and its ratio is then left out.
double g_reference = 0, g_forward = 0;

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  static Repository_TessarinCT repository;
  static bool added = (Resource::addRepository(&repository), true);
  (void)added;
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

// Every z slice is the same: 0 inside a disc of radius 55 voxels, 1200 in a rod of radius 8 and
// -1000 elsewhere. The radii do not scale with kN: at 64 the slice's corners lie about 44.5 voxels
// from the centre, so no -1000 voxel remains.
std::unique_ptr<SharedImageSet> ctVolume() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kN, kN, kN), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  float* p = mem->pointer();
  double const c = (kN - 1) / 2.0;
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int x = 0; x < kN; ++x) {
        double const r2 = (x - c) * (x - c) + (y - c) * (y - c);
        // The rod is centred 20 voxels off the axis and reaches at most 28 from it, wholly inside
        // the disc. It therefore has to be tested before the disc, or the disc's 0 would hide it.
        double const rod = (x - c - 20) * (x - c - 20) + (y - c) * (y - c);
        *p++ = rod < 64 ? 1200.f : r2 < 55 * 55 ? 0.f : -1000.f;
      }
  auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(mem)));
  set->setModalityOverride(Data::CT);
  return set;
}

// Expects the total over all iterations, not the time of one, and divides by the count itself. A
// run of 9 s with 180 frames gives 0.05 s per frame.
void report(benchmark::State& state, double seconds) {
  double const perRun = seconds / double(state.iterations());
  state.counters["s_per_frame"] = perRun / kFrames;
  if (g_forward > 0) state.counters["x_forward"] = perRun / g_forward;
  if (g_reference > 0) state.counters["x_reference"] = perRun / g_reference;
}

void BM_ReferenceBackprojection(benchmark::State& state) {
  Bench::ReferenceBackprojection reference(kN, kFrames, kDet, kDet);
  g_reference = Bench::secondsPerRun(state, reference);
}

void BM_ForwardProjection(benchmark::State& state) {
  if (!context()) return state.SkipWithError("no OpenGL context");
  auto volume = ctVolume();
  SharedImageSet projections;
  for (int f = 0; f < kFrames; ++f) {
    auto p = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1);
    p->setSpacing(Eigen::Vector3d(300.0 / kDet, 300.0 / kDet, 1.0), true);
    projections.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(p))));
  }
  // The magnification at the centre is 1200 / 500 = 2.4, so the 110 mm wide cylinder casts a
  // shadow of about 266 mm and fits the 300 mm detector. The detector size here has to agree with
  // the pixel spacing set above, 300 / kDet.
  auto& g = projections.components().add(std::make_unique<CT::ConeBeamMetadata>())->geometry();
  g.sourceDetDistance = 1200;
  g.sourcePatDistance = 500;
  g.detSizeX = g.detSizeY = 300;
  g.angleRange = 180;
  g.useMatrices = false;
  // Asking for the GL copy before the loop keeps the volume's upload out of the measured time.
  volume->gl(0);
  double seconds = 0;
  for (auto _ : state) {
    double const t0 = omp_get_wtime();
    // Built inside the timed span, so the projector's set-up counts towards each run.
    CT::GlCBCTProjector A(*volume, projections);
    if (A.apply(*volume, projections, nullptr) != CT::Success) state.SkipWithError("the projector failed");
    // Reading the last frame back on the CPU makes the clock wait for the rendering instead of
    // stopping once the commands are queued.
    projections.mem(kFrames - 1);
    seconds += omp_get_wtime() - t0;
  }
  // Has to be stored before report() is called, which then finds it non-zero and gives x_forward
  // as 1 for this benchmark.
  g_forward = seconds / double(state.iterations());
  report(state, seconds);
}

void BM_SpectralSimulation(benchmark::State& state) {
  if (!context()) return state.SkipWithError("no OpenGL context");
  // The check keeps the generators from being registered again when they are already in the
  // factory.
  if (!CT::geometryGeneratorFactory().hasType("ParametricGeometryGenerator")) CT::Registration::registerGeometryGenerators();
  auto ct = ctVolume();
  CT::SpectralXRaySimulation sim(ct.get(), {});
  sim.p_simulationMode = CT::SpectralXRaySimulation::Polychromatic;
  sim.p_frames = kFrames;
  sim.p_width = kDet;
  sim.p_height = kDet;
  double seconds = 0;
  for (auto _ : state) {
    double const t0 = omp_get_wtime();
    sim.compute();
    seconds += omp_get_wtime() - t0;
    if (sim.status() != Algorithm::Success) state.SkipWithError("the simulation failed");
    // The output is taken after the clock has been read, so handing it over and freeing it cost no
    // measured time.
    benchmark::DoNotOptimize(sim.takeOutput());
  }
  report(state, seconds);
}

void BM_IntensityConversion(benchmark::State& state) {
  if (!context()) return state.SkipWithError("no OpenGL context");
  std::vector<float> e, w;
  if (!CT::Spectral::loadXRaySpectrum(1.0f, 120.0f, 7.0f, e, w)) return state.SkipWithError("no spectrum");
  SharedImageSet densities, intensities;
  for (int f = 0; f < kFrames; ++f) {
    auto d = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 2);
    // The two channels are interleaved per pixel: channel 0 rises along x to just under 0.1,
    // channel 1 along y to just under 0.01. k / kDet is an integer division that yields the row;
    // with kDet = 256, k = 513 is column 1 of row 2.
    for (std::size_t k = 0; k < std::size_t(kDet) * kDet; ++k) {
      d->pointer()[2 * k] = 0.1f * float(k % kDet) / kDet;
      d->pointer()[2 * k + 1] = 0.01f * float(k / kDet) / kDet;
    }
    densities.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(d))));
    intensities.add(std::make_shared<SharedImage>(
        std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1))));
  }
  double seconds = 0;
  for (auto _ : state) {
    double const t0 = omp_get_wtime();
    // The two keys go with the two channels of each density frame, so their number has to change
    // together with the channel count above.
    if (!CT::Spectral::intDensityToIntensity({"H2O", "Al"}, e, w, densities, intensities))
      state.SkipWithError("the conversion failed");
    intensities.mem(kFrames - 1);
    seconds += omp_get_wtime() - t0;
  }
  report(state, seconds);
}

// Benchmarks run in the order they are registered, so both yardsticks come before the runs that
// are divided by them. A filter that leaves one out also drops its ratio from the later reports.
BENCHMARK(BM_ReferenceBackprojection)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ForwardProjection)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SpectralSimulation)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IntensityConversion)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
