// FDK on the headless GL context.
// - Ramp filtering cost: FDK of two W x W views into a 64^3 volume (the backprojection is negligible there),
//   W = 512, 2048, 4096, through the FFT and (as the reference) through the direct GPU convolution. Counter
//   "ns_per_pixel": nanoseconds per detector pixel. BM_RampFilterScaling runs 512 and 2048 in one process and
//   reports their per-pixel ratio (the FFT's W log W growth keeps it near 1.2).
// - Throughput: 360 projections of 512 x 512 into a 256^3 volume, the whole run and the backprojection alone.
//   Counters: seconds per run and GUPS (voxel updates per second: voxels times frames, in 1e9).
// - CPU frame filter: one 512 x 512 frame weighted by the ray cosine and ramp-filtered on one thread, as FDK's
//   workers do for frames held in memory (the kernel FDK builds for that width). Counter "ms_per_frame".
#include "Core/Resource.h"
#include "GL/GlConvolutionFilter.h"
#include "GL/Context.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/solvers/FDK.h"
#include "reconstruction/weights/GeometricLeaves.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

int const kFrames = Tessarin::Bench::size(360, 8), kDet = Tessarin::Bench::size(512, 64), kVol = Tessarin::Bench::size(256, 64);

struct GlEnvironment {
  std::unique_ptr<GL::Context> context;
  Repository_TessarinCT repository;
  GlEnvironment() {
    context = GL::Context::create();
    if (context) context->makeCurrent();
    Resource::addRepository(&repository);
  }
  ~GlEnvironment() { Resource::removeRepository(&repository); }
};

GlEnvironment& environment() {
  static GlEnvironment e;
  return e;
}

struct Setup {
  GL::Context* context = environment().context.get();
  std::unique_ptr<SharedImageSet> projections, volume;

  Setup() {
    projections = std::make_unique<SharedImageSet>();
    for (int f = 0; f < kFrames; ++f) {
      auto mem = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1);
      mem->setSpacing(Eigen::Vector3d(0.8, 0.8, 1.0), true);
      std::fill(mem->pointer(), mem->pointer() + kDet * kDet, 1.0f);
      projections->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    }
    projections->setModalityOverride(Data::XRAY);
    projections->properties()->setParam("topDown", true);
    auto& g = projections->components().add(std::make_unique<ConeBeamMetadata>())->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 500;
    g.detSizeX = g.detSizeY = kDet * 0.8;
    g.angleRange = 359;
    g.useMatrices = false;
    auto vol = TypedImage<float>::create(Eigen::Vector3i(kVol, kVol, kVol), 1);
    vol->setSpacing(Eigen::Vector3d::Constant(0.8), true);
    volume = std::make_unique<SharedImageSet>();
    volume->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(vol))));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state) {
  double const updates = double(kVol) * kVol * kVol * kFrames;
  state.counters["GUPS"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FDKWholeRun(benchmark::State& state) {
  Setup& s = setup();
  if (!s.context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  LeastSquaresProblem problem(*s.volume, std::make_unique<GlCBCTProjector>(*s.volume, *s.projections),
                              *s.projections);
  FDK fdk(problem);
  for (auto _ : state) benchmark::DoNotOptimize(fdk.solve(nullptr));
  report(state);
}

void BM_Backprojection(benchmark::State& state) {
  Setup& s = setup();
  if (!s.context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  GlCBCTProjector A(*s.volume, *s.projections);
  for (auto _ : state) benchmark::DoNotOptimize(A.applyAdjoint(*s.projections, *s.volume, nullptr));
  report(state);
}

// Views of w x w pixels (0.4 mm at the detector, 0.2 mm at the axis) and a 64^3 volume of 0.2 mm voxels.
struct TwoViews {
  std::unique_ptr<SharedImageSet> projections, volume;
  explicit TwoViews(int w, int frames = 2) {
    projections = std::make_unique<SharedImageSet>();
    for (int f = 0; f < frames; ++f) {
      auto mem = TypedImage<float>::create(Eigen::Vector3i(w, w, 1), 1);
      mem->setSpacing(Eigen::Vector3d(0.4 * 512 / w, 0.4 * 512 / w, 1.0), true);
      float* p = mem->pointer();
      for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x) p[std::size_t(y) * w + x] = float((x * 7 + y * 3) % 11) * 0.1f;
      projections->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    }
    projections->setModalityOverride(Data::XRAY);
    projections->properties()->setParam("topDown", true);
    auto& g = projections->components().add(std::make_unique<ConeBeamMetadata>())->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 500;
    g.detSizeX = g.detSizeY = 0.4 * 512;
    g.angleRange = frames > 2 ? 359 : 180;
    g.useMatrices = false;
    auto vol = TypedImage<float>::create(Eigen::Vector3i(64, 64, 64), 1);
    vol->setSpacing(Eigen::Vector3d::Constant(0.2), true);
    volume = std::make_unique<SharedImageSet>();
    volume->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(vol))));
  }
  // Seconds of one FDK run.
  double run(GlConvolutionFilter::Method method) {
    LeastSquaresProblem problem(*volume, std::make_unique<GlCBCTProjector>(*volume, *projections), *projections);
    FDK fdk(problem);
    fdk.convolution().gpuFilter().setMethod(method);
    auto const t0 = std::chrono::steady_clock::now();
    Status const s = fdk.solve(nullptr);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return s == Success ? seconds : -1.0;
  }
};

void rampFilter(benchmark::State& state, GlConvolutionFilter::Method method) {
  if (!environment().context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  int const w = int(state.range(0));
  TwoViews views(w);
  views.run(method);  // programs compiled, kernel spectra made
  double seconds = 0;
  for (auto _ : state) {
    double const t = views.run(method);
    if (t < 0) {
      state.SkipWithError("FDK failed");
      return;
    }
    state.SetIterationTime(t);
    seconds += t;
  }
  state.counters["ns_per_pixel"] = seconds / double(state.iterations()) / (2.0 * w * w) * 1e9;
}

void BM_RampFilterFourier(benchmark::State& state) { rampFilter(state, GlConvolutionFilter::Method::Auto); }
void BM_RampFilterDirect(benchmark::State& state) { rampFilter(state, GlConvolutionFilter::Method::Direct); }

// The weighting and filtering of the demo's projections: 360 frames of 512 x 512 (into 64^3, so the
// backprojection costs little).
void BM_RampFilterDemoFrames(benchmark::State& state) {
  if (!environment().context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  TwoViews views(512, 360);
  for (auto _ : state) state.SetIterationTime(views.run(GlConvolutionFilter::Method::Auto));
  state.counters["ns_per_pixel"] =
      benchmark::Counter(360.0 * 512 * 512 * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RampFilterScaling(benchmark::State& state) {
  if (!environment().context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  TwoViews small(512), large(2048);
  small.run(GlConvolutionFilter::Method::Auto);
  large.run(GlConvolutionFilter::Method::Auto);
  double ratio = 0;
  for (auto _ : state) {
    // The best of three runs each: the machine is shared.
    double a = 1e30, b = 1e30;
    for (int k = 0; k < 3; ++k) {
      a = std::min(a, small.run(GlConvolutionFilter::Method::Auto));
      b = std::min(b, large.run(GlConvolutionFilter::Method::Auto));
    }
    ratio = (b / (2048.0 * 2048.0)) / (a / (512.0 * 512.0));
    state.counters["s_512"] = a;
    state.counters["s_2048"] = b;
  }
  state.counters["per_pixel_ratio_2048_512"] = ratio;
}

void BM_RampFilterCpuFrame(benchmark::State& state) {
  if (!environment().context) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  int const w = 512, frames = 16;
  TwoViews views(w, frames);
  LeastSquaresProblem problem(*views.volume, std::make_unique<GlCBCTProjector>(*views.volume, *views.projections),
                              *views.projections);
  FDK fdk(problem);
  // The solve builds the kernel for this geometry.
  if (fdk.solve(nullptr) != Success || !fdk.convolution().prepareCpu(w)) {
    state.SkipWithError("no CPU filter");
    return;
  }
  using ConstSetLeaf = ImageMath::Array<SharedImageSet const, void, false>;
  CosProjectionAngle const cosine(*views.projections);
  auto const weighted = ((ImageMath::makeScalar(0.5) * cosine) * ConstSetLeaf(*views.projections)).sharedPolyWrapper();
  std::shared_ptr<MemImage> into(TypedImage<float>::create(Eigen::Vector3i(w, w, 1), 1));
  into->setSpacing(views.projections->get(0)->descriptor().spacing(), true);
  int f = 0;
  double seconds = 0;
  long count = 0;
  for (auto _ : state) {
    auto e = weighted->convertToSharedImgExpr(static_cast<unsigned long>(f));
    f = (f + 1) % frames;
    auto const t0 = std::chrono::steady_clock::now();
    bool const ok = fdk.convolution().cpuFrame(*e, into);
    double const t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("CPU filter refused the frame");
      return;
    }
    state.SetIterationTime(t);
    seconds += t;
    ++count;
  }
  state.counters["ms_per_frame"] = seconds / double(std::max(count, 1L)) * 1e3;
}

}  // namespace

BENCHMARK(BM_RampFilterCpuFrame)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();
BENCHMARK(BM_RampFilterFourier)
    ->Arg(512)
    ->Arg(Tessarin::Bench::size(2048, 256))
    ->Arg(Tessarin::Bench::size(4096, 128))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_RampFilterDirect)->Arg(Tessarin::Bench::size(512, 64))->Arg(Tessarin::Bench::size(1024, 128))->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RampFilterDemoFrames)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RampFilterScaling)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FDKWholeRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Backprojection)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
