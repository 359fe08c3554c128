// Throughput of the GPU cone-beam projector on the headless context (llvmpipe uses every core unless
// LP_NUM_THREADS says otherwise), against a plain OpenMP CPU backprojection of the same size run first in the
// same process (ReferenceBackprojection.h). 360 frames of 512 x 512 into 256^3 (and 128^3): backprojection,
// forward projection and a whole FDK run. Counters: GUPS (voxels x frames / s, in 1e9) and "x_reference",
// the run's time over the reference backprojection's (the machine may be shared: compare the ratios). The forward
// projection also runs one frame per draw over the whole box ("per_frame", the projector's former way) just
// before, on the same volume: "x_per_frame" is the batched run's time over that one's. The "phantom" volume is the
// Shepp-Logan head (the demo's), zeros around it as real volumes hold air, which the forward projection skips.
// Memory (PeakSampler.h): the forward projection reports "peak_MiB" and "added_MiB" over what the process held
// before the call; with "new_frames" the call starts, as a pipeline's forward step does, from a volume in memory
// only and writes a new set of frames held in memory only, made in the run, and "x_output_and_volume" is the added
// memory over those frames' and the volume's bytes (1.15 at most is the aim). The iterative solvers' forward
// projection, the footprints, runs against the rays of the same ones ("x_rays"). The footprints by columns run
// against their general path on the sizes the paths' limits sit at ("x_general", BM_FootprintPaths).
#include "ReferenceBackprojection.h"

#include "Core/Resource.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/Repository_TessarinCT.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/FDK.h"
#include "simulation/SheppLogan.h"

#include "PeakSampler.h"
#include "ProcessCpu.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>

#include <sys/resource.h>

namespace {

using namespace Tessarin;

int const kFrames = Tessarin::Bench::size(360, 8), kDet = Tessarin::Bench::size(512, 64);

GL::Context* context() {
  static std::unique_ptr<GL::Context> ctx = GL::Context::create();
  if (ctx) ctx->makeCurrent();
  return ctx.get();
}

/// The context made current and the plug-in's programs found; false (the benchmark skipped) without a context.
bool ready(benchmark::State& state) {
  if (!context()) {
    state.SkipWithError("no OpenGL context");
    return false;
  }
  static Repository_TessarinCT repository;
  static bool const added = (Resource::addRepository(&repository), true);
  (void)added;
  return true;
}

using Bench::processCpuSeconds;

/// Seconds of the reference backprojection per volume size, measured by BM_ReferenceBackprojection.
std::map<int, double>& referenceSeconds() {
  static std::map<int, double> s;
  return s;
}

/// A volume of n^3 voxels of 0.8 mm * 256 / n and 360 frames over 359 degrees; the detector sees the
/// whole volume (magnification 2).
struct Setup {
  SharedImageSet volume, projections;
  std::unique_ptr<SharedImageSet> phantom;
  explicit Setup(int n) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
    mem->setSpacing(Eigen::Vector3d::Constant(0.8 * 256 / n), true);
    std::fill(mem->pointer(), mem->pointer() + std::size_t(n) * n * n, 1.f);
    volume.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    CT::SheppLogan shepp;
    shepp.setParameters(0, 5126, n, 0.8 * 256, 0, 0);  // float, the same grid
    shepp.compute();
    phantom = shepp.takeOutput().extractFirstImage();
    for (int f = 0; f < kFrames; ++f) {
      auto p = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1);
      p->setSpacing(Eigen::Vector3d(0.8, 0.8, 1.0), true);
      std::fill(p->pointer(), p->pointer() + std::size_t(kDet) * kDet, 1.f);
      projections.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(p))));
    }
    projections.setModalityOverride(Data::XRAY);
    projections.properties()->setParam("topDown", true);
    auto& g = projections.components().add(std::make_unique<CT::ConeBeamMetadata>())->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 500;
    g.detSizeX = g.detSizeY = kDet * 0.8;
    g.angleRange = 359;
    g.useMatrices = false;
    volume.gl(0);
    if (phantom) phantom->gl(0);
    for (int f = 0; f < kFrames; ++f) projections.gl(f);
  }
};

Setup& setup(int n) {
  static std::map<int, std::unique_ptr<Setup>> setups;
  auto it = setups.find(n);
  if (it == setups.end()) {
    setups.clear();  // one size at a time: 360 frames are 377 MB on each side
    it = setups.emplace(n, std::make_unique<Setup>(n)).first;
  }
  return *it->second;
}

void report(benchmark::State& state, int n, double seconds) {
  double const updates = double(n) * n * n * kFrames;
  state.counters["GUPS"] = benchmark::Counter(updates * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  auto const ref = referenceSeconds().find(n);
  if (ref != referenceSeconds().end() && ref->second > 0)
    state.counters["x_reference"] = seconds / double(state.iterations()) / ref->second;
}

void BM_ReferenceBackprojection(benchmark::State& state) {
  int const n = Tessarin::Bench::size(static_cast<int>(state.range(0)), 16);
  Bench::ReferenceBackprojection reference(n, kFrames, kDet, kDet);
  referenceSeconds()[n] = Bench::secondsPerRun(state, reference);
  state.counters["GUPS"] = benchmark::Counter(double(n) * n * n * kFrames * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = omp_get_max_threads();
}

template <typename F>
void timed(benchmark::State& state, int n, F&& f) {
  if (!ready(state)) return;
  Setup& s = setup(n);
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    double const t0 = omp_get_wtime(), c0 = processCpuSeconds();
    if (f(s) != CT::Success) state.SkipWithError("the projector failed");
    seconds += omp_get_wtime() - t0;
    cpu += processCpuSeconds() - c0;
  }
  state.counters["process_cpu_s"] = cpu / double(state.iterations());
  report(state, n, seconds);
}

void BM_Backprojection(benchmark::State& state) {
  timed(state, Tessarin::Bench::size(static_cast<int>(state.range(0)), 16), [](Setup& s) {
    CT::GlCBCTProjector A(s.volume, s.projections);
    return A.applyAdjoint(s.projections, s.volume, nullptr);
  });
}

/// Seconds of the per-frame forward projection per volume size and volume (0 ones, 1 phantom).
std::map<std::pair<int, int>, double>& perFrameSeconds() {
  static std::map<std::pair<int, int>, double> s;
  return s;
}

/// The set's first image as a new set holding it in memory only.
std::unique_ptr<SharedImageSet> memoryCopy(SharedImageSet const& set) {
  auto copy = set.clone(SharedImageSet::NoImages);
  MemImage const* mem = set.mem(0);
  if (!copy || !mem) return nullptr;
  copy->add(std::make_shared<SharedImage>(mem->clone()));
  return copy;
}

/// Arguments: volume size, volume (0 ones, 1 phantom), 1 for one frame per draw over the whole box, 1 for a new
/// set of frames in memory from a volume in memory.
void BM_ForwardProjection(benchmark::State& state) {
  int const n = Tessarin::Bench::size(static_cast<int>(state.range(0)), 16);
  bool const sparse = state.range(1) != 0, perFrame = state.range(2) != 0, newFrames = state.range(3) != 0;
  double seconds = 0, added = 0, ratio = 0;
  timed(state, n, [&](Setup& s) {
    SharedImageSet& source = sparse && s.phantom ? *s.phantom : s.volume;
    std::unique_ptr<SharedImageSet> copy = newFrames ? memoryCopy(source) : nullptr;
    if (newFrames && !copy) return CT::ProcessingError;
    SharedImageSet& volume = copy ? *copy : source;
    double bytes = double(volume.get(0)->descriptor().byteSize().value_or(0));
    Bench::PeakSampler peak;
    std::unique_ptr<SharedImageSet> created;
    if (newFrames) {
      created = CT::detail::cloneContainer(
          s.projections, CT::detail::cloneDescriptors(s.projections, PixelType::Float, 1), true);
      if (!created) return CT::ProcessingError;
      for (int i = 0; i < created->size(); ++i) bytes += double(created->get(i)->descriptor().byteSize().value_or(0));
    }
    SharedImageSet& out = created ? *created : s.projections;
    CT::GlCBCTProjector A(volume, out);
    if (perFrame) {
      A.setMaxFramesPerForwardPass(1);
      A.setSkipEmptySpace(false);
    }
    double const t0 = omp_get_wtime();
    auto const status = A.apply(volume, out, nullptr);
    seconds += omp_get_wtime() - t0;
    double const mib = double(peak.added());
    added = std::max(added, mib);
    ratio = std::max(ratio, mib * double(1 << 20) / bytes);
    return status;
  });
  state.counters["added_MiB"] = added;
  if (newFrames) state.counters["x_output_and_volume"] = ratio;
  auto const key = std::make_pair(n, int(sparse));
  if (perFrame) {
    perFrameSeconds()[key] = seconds / double(state.iterations());
  } else if (auto const it = perFrameSeconds().find(key); it != perFrameSeconds().end() && it->second > 0) {
    if (!newFrames) state.counters["x_per_frame"] = seconds / double(state.iterations()) / it->second;
  }
}

/// Seconds of the ray-driven forward projection of ones per volume size (BM_RayForwardOfOnes).
std::map<int, double>& raySeconds() {
  static std::map<int, double> s;
  return s;
}

/// The forward projection of ones, rays and the footprints (the iterative solvers'),
/// each over the whole box: "x_rays" is the footprints' time over the rays' just before.
void BM_RayForwardOfOnes(benchmark::State& state) {
  int const n = Tessarin::Bench::size(static_cast<int>(state.range(0)), 16);
  double seconds = 0;
  timed(state, n, [&](Setup& s) {
    CT::GlCBCTProjector A(s.volume, s.projections);
    double const t0 = omp_get_wtime();
    auto const status = A.apply(s.volume, s.projections, nullptr);
    seconds += omp_get_wtime() - t0;
    return status;
  });
  raySeconds()[n] = seconds / double(state.iterations());
}

void BM_FootprintForwardOfOnes(benchmark::State& state) {
  int const n = Tessarin::Bench::size(static_cast<int>(state.range(0)), 16);
  double seconds = 0;
  timed(state, n, [&](Setup& s) {
    CT::GlCBCTProjector A(s.volume, s.projections);
    A.setFootprints(true);
    double const t0 = omp_get_wtime();
    auto const status = A.apply(s.volume, s.projections, nullptr);
    seconds += omp_get_wtime() - t0;
    return status;
  });
  if (auto const it = raySeconds().find(n); it != raySeconds().end() && it->second > 0)
    state.counters["x_rays"] = seconds / double(state.iterations()) / it->second;
}

/// Milliseconds per frame of the forward projection of a 16^3 ball into 2000 frames of 16 x 16, held in memory,
/// with the parametric geometry (argument 0) or with per-frame source and detector components and no generator
/// (1), as a series of files brings them, and so with frames of stored 16-bit numbers with a rescale (2):
/// "x_parametric" is a per-frame run's time over the parametric one's.
std::map<int, double>& smallFrameSeconds() {
  static std::map<int, double> s;
  return s;
}

void BM_SmallFramesForward(benchmark::State& state) {
  if (!ready(state)) return;
  bool const perFrame = state.range(0) != 0;
  int const frames = Tessarin::Bench::size(2000, 50);
  SharedImageSet volume, projections;
  auto mem = TypedImage<float>::create(Eigen::Vector3i(16, 16, 16), 1);
  std::fill(mem->pointer(), mem->pointer() + 16 * 16 * 16, 1.f);
  volume.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  for (int f = 0; f < frames; ++f) {
    std::unique_ptr<MemImage> p;
    if (state.range(0) == 2) {
      // Stored numbers with a rescale, as a series of X-ray files holds them.
      ImageDescriptor d(PixelType::UShort, Eigen::Vector3i(16, 16, 1), 1);
      d.setShift(-1000.0);
      d.setScale(10.0);
      p = MemImage::create(d);
      std::memset(p->data(), 0, 512);
    } else {
      auto t = TypedImage<float>::create(Eigen::Vector3i(16, 16, 1), 1);
      std::fill(t->pointer(), t->pointer() + 256, 0.f);
      p = std::move(t);
    }
    p->setSpacing(Eigen::Vector3d(2.0, 2.0, 1.0), true);
    projections.add(std::make_shared<SharedImage>(std::move(p)));
  }
  auto* meta = projections.components().add(std::make_unique<CT::ConeBeamMetadata>());
  auto& g = meta->geometry();
  g.sourceDetDistance = 400;
  g.sourcePatDistance = 200;
  g.detSizeX = g.detSizeY = 32;
  g.angleRange = 360;
  g.useMatrices = false;
  if (perFrame) {
    meta->syncToModernGeometry();
    meta->clearGenerators();
  }
  double seconds = 0;
  for (auto _ : state) {
    CT::GlCBCTProjector A(volume, projections);
    double const t0 = omp_get_wtime();
    if (A.apply(volume, projections, nullptr) != CT::Success) state.SkipWithError("the projector failed");
    seconds += omp_get_wtime() - t0;
  }
  double const perRun = seconds / double(state.iterations());
  state.counters["ms_per_frame"] = 1e3 * perRun / frames;
  smallFrameSeconds()[int(state.range(0))] = perRun;
  if (perFrame && smallFrameSeconds().count(0) && smallFrameSeconds()[0] > 0)
    state.counters["x_parametric"] = perRun / smallFrameSeconds()[0];
}

/// The footprint pair by columns against the general footprints on the same data, in the same process, on the
/// sizes the paths' limits sit at: a voxel wider than a pixel and narrower, a fine grid whose bands walk their
/// entries in parts, and frames of 1024^2 that go by bands without column sums. Counters: CPU seconds of a
/// forward and a transpose by columns ("cpu_s") and by the general footprints ("general_cpu_s"), their ratio
/// ("x_general"), and the band walks a frame.
void BM_FootprintPaths(benchmark::State& state) {
  if (!ready(state)) return;
  int const n = Tessarin::Bench::size(int(state.range(0)), 16), pixels = Tessarin::Bench::size(int(state.range(1)), 16);
  int const frames = Tessarin::Bench::size(int(state.range(3)), 2);
  double const voxelOverPixel = double(state.range(2)) / 4;
  constexpr double kSid = 600, kSdd = 1200, kDetector = 256;
  SharedImageSet volume, back, projections, values;
  auto makeVolume = [&](SharedImageSet& set, float value) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i::Constant(n), 1);
    mem->setSpacing(Eigen::Vector3d::Constant(voxelOverPixel * kDetector / pixels * kSid / kSdd), true);
    std::fill(mem->pointer(), mem->pointer() + mem->pixelCount(), value);
    set.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  };
  makeVolume(volume, 1.f);
  makeVolume(back, 0.f);
  for (SharedImageSet* set : {&projections, &values}) {
    for (int f = 0; f < frames; ++f) {
      auto t = TypedImage<float>::create(Eigen::Vector3i(pixels, pixels, 1), 1);
      t->setSpacing(Eigen::Vector3d(kDetector / pixels, kDetector / pixels, 1.0), true);
      std::fill(t->pointer(), t->pointer() + t->pixelCount(), 1.f);
      set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(t))));
    }
    auto& g = set->components().add(std::make_unique<CT::ConeBeamMetadata>())->geometry();
    g.sourceDetDistance = kSdd;
    g.sourcePatDistance = kSid;
    g.detSizeX = g.detSizeY = kDetector;
    g.angleRange = 360;
    g.useMatrices = false;
  }
  CT::GlCBCTProjector A(volume, projections);
  A.setFootprints(true);
  // Both halves once, to make the table and the programs; then timed.
  auto pair = [&](bool columns) {
    A.setFootprintColumns(columns);
    double const t0 = processCpuSeconds();
    if (A.apply(volume, projections, nullptr) != CT::Success || A.applyAdjoint(values, back, nullptr) != CT::Success)
      state.SkipWithError("the projector failed");
    glFinish();
    return processCpuSeconds() - t0;
  };
  pair(true);
  double byColumns = 0, general = 0;
  long long walks = 0;
  for (auto _ : state) {
    long long const w0 = A.footprintBandWalks();
    byColumns += pair(true);
    walks += A.footprintBandWalks() - w0;
    general += pair(false);
  }
  double const runs = double(state.iterations());
  state.counters["cpu_s"] = byColumns / runs;
  state.counters["general_cpu_s"] = general / runs;
  state.counters["x_general"] = general > 0 ? byColumns / general : 0;
  state.counters["walks_a_frame"] = double(walks) / (runs * frames);
}

void BM_FDKWholeRun(benchmark::State& state) {
  timed(state, Tessarin::Bench::size(static_cast<int>(state.range(0)), 16), [](Setup& s) {
    CT::LeastSquaresProblem problem(s.volume, std::make_unique<CT::GlCBCTProjector>(s.volume, s.projections),
                                    s.projections);
    CT::FDK fdk(problem);
    return fdk.solve(nullptr);
  });
}

BENCHMARK(BM_ReferenceBackprojection)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Backprojection)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ForwardProjection)
    ->ArgNames({"n", "phantom", "per_frame", "new_frames"})
    ->Args({128, 0, 1, 0})
    ->Args({128, 0, 0, 0})
    ->Args({256, 0, 1, 0})
    ->Args({256, 0, 0, 0})
    ->Args({256, 1, 1, 0})
    ->Args({256, 1, 0, 0})
    ->Args({256, 1, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_RayForwardOfOnes)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FootprintForwardOfOnes)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallFramesForward)->ArgName("per_frame")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FootprintPaths)
    ->ArgNames({"n", "pixels", "voxel_over_pixel_x4", "frames"})
    ->Args({128, 256, 8, 16})
    ->Args({128, 64, 2, 16})
    ->Args({256, 128, 2, 8})
    ->Args({256, 1024, 16, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_FDKWholeRun)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
