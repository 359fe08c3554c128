// The README's pipeline on the demo's size in one process, as `tessarin pipeline` runs it: 360 float frames of
// 512 x 512 (377 MB) read from a NRRD file, converted to cone-beam data (the stack handed over, as a pipeline
// does with an input no later step reads), their projection matrices loaded from a "P_CV.txt" file and FDK into
// a 256^3 volume whose grid a volume file gives. Against the plain CPU reference backprojection of the same size
// run first in the same process (ReferenceBackprojection.h). The files are written once into a temporary folder.
// Counters: "x_reference" (the run's time over the reference's: the machine may be shared, compare the ratios),
// "peak_MiB" (the largest resident memory of the process during the run, sampled every 5 ms) and "added_MiB"
// (that over the memory held before the run); the whole pipeline also reports each step's seconds ("read_s",
// "convert_s", "matrices_s", "fdk_s", "readback_s") and the resident memory at its end ("..._MiB").
#include "PeakSampler.h"
#include "ReferenceBackprojection.h"
#include "SolverBench.h"

#include "Core/Properties.h"
#include "GL/GL.h"
#include "Lib/IO/ImageFile.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamUtils.h"
#include "io/ConvertToConeBeamData.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "plugin/Registration.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "reconstruction/solvers/FDK.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

namespace {

using namespace Tessarin;

int const kFrames = Tessarin::Bench::size(360, 8), kDet = Tessarin::Bench::size(512, 64), kVol = Tessarin::Bench::size(256, 64);

double& referenceSeconds() {
  static double s = 0;
  return s;
}

using Bench::PeakSampler;
using Bench::residentMiB;

/// projections.nrrd (the frames, values varying across the detector), P_CV.txt (their matrices on a circular
/// orbit) and grid.nrrd, written once. The benchmark's own layout: 1 mm pixels 1500 mm from the source, 1000 mm
/// to the axis, a 256^3 grid of 0.5 mm well inside the field of view. The demo's (`tessarin demo`, the README's
/// pipeline): a 768 mm detector 1000 mm from the source, 500 mm to the axis, a 256^3 grid of 1 mm whose corners
/// and ends lie outside the field of view, so FDK pads the frames and runs the normaliser; the grid holds values,
/// as the phantom the README's pipeline reads for its grid does.
struct Files {
  std::filesystem::path dir;
  std::string projections, grid;
  bool ok = false;

  explicit Files(bool demo) {
    dir = std::filesystem::temp_directory_path() /
          ("tessarin-pipeline-bench-" + std::to_string(getpid()) + (demo ? "-demo" : ""));
    std::filesystem::create_directories(dir);
    projections = (dir / "projections.nrrd").string();
    grid = (dir / "grid.nrrd").string();
    auto scan = Bench::coneBeamProjections(kFrames, kDet, [](std::size_t i) { return float(i % 1021) * 1e-3f; });
    auto& g = CT::ConeBeamMetadata::get(*scan)->geometry();
    double const pixel = demo ? 768.0 / kDet : 1.0;
    g.sourceDetDistance = demo ? 1000 : 1500;
    g.sourcePatDistance = demo ? 500 : 1000;
    g.detSizeX = g.detSizeY = pixel * kDet;
    for (int f = 0; f < scan->size(); ++f) scan->get(f)->setSpacing(Eigen::Vector3d(pixel, pixel, 1), true);
    auto volume = Bench::floatVolume(kVol, 0.f);
    volume->get(0)->setSpacing(Eigen::Vector3d::Constant(demo ? 256.0 / kVol : 0.5), true);
    if (demo) {
      float* v = volume->get(0)->mem()->typed<float>()->pointer();
      for (std::size_t i = 0; i < std::size_t(kVol) * kVol * kVol; ++i) v[i] = float(i % 977) * 1e-3f;
    }
    CT::ProjectionMatrixIoAlgorithm matrices(*scan);
    matrices.p_mode.setValue(CT::ProjectionMatrixIoAlgorithm::Save);
    matrices.p_path.setValue(Filesystem::Path(dir.string()));
    matrices.p_matrixFormat.setValue(CT::ProjectionMatrixIoAlgorithm::OpenCV);
    matrices.compute();
    ok = matrices.status() == Algorithm::Success && IO::saveImageSet(*scan, projections) &&
         IO::saveImageSet(*volume, grid) && std::filesystem::exists(dir / "P_CV.txt");
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Files& files(bool demo = false) {
  static Files f(false);
  if (!demo) return f;
  static Files d(true);
  return d;
}

void BM_ReferenceBackprojection(benchmark::State& state) {
  Bench::ReferenceBackprojection reference(kVol, kFrames, kDet, kDet);
  referenceSeconds() = Bench::secondsPerRun(state, reference);
  state.counters["threads"] = omp_get_max_threads();
}

void ratio(benchmark::State& state, double seconds) {
  if (referenceSeconds() > 0) state.counters["x_reference"] = seconds / double(state.iterations()) / referenceSeconds();
}

std::unique_ptr<SharedImageSet> read(std::string const& path) { return IO::loadImageSet(path); }

void BM_ReadProjections(benchmark::State& state) {
  if (!files().ok) return state.SkipWithError("the input files could not be written");
  double seconds = 0;
  PeakSampler peak;
  for (auto _ : state) {
    double const t0 = omp_get_wtime();
    auto set = read(files().projections);
    seconds += omp_get_wtime() - t0;
    if (!set || set->size() != kFrames) return state.SkipWithError("reading failed");
  }
  peak.report(state);
  ratio(state, seconds);
}

/// The read stack converted, its frames handed over.
std::unique_ptr<SharedImageSet> convert(SharedImageSet& stack) {
  CT::ConvertToConeBeamData convert(stack);
  convert.setInputsExpendable(true);
  convert.compute();
  if (convert.status() != Algorithm::Success) return nullptr;
  return convert.takeOutput().extractFirstImage();
}

void BM_ReadAndConvert(benchmark::State& state) {
  if (!files().ok) return state.SkipWithError("the input files could not be written");
  double seconds = 0;
  PeakSampler peak;
  for (auto _ : state) {
    double const t0 = omp_get_wtime();
    auto stack = read(files().projections);
    auto scan = stack ? convert(*stack) : nullptr;
    stack.reset();
    seconds += omp_get_wtime() - t0;
    if (!scan || scan->size() != kFrames) return state.SkipWithError("reading or converting failed");
  }
  peak.report(state);
  ratio(state, seconds);
}

/// Reading, conversion, matrices and FDK; the volume read back to the CPU as saving it would. Range 0: 0 the
/// benchmark's files, 1 the demo's (the user's case). "x_stack_volume": "added_MiB" over the float stack plus
/// the volume.
void BM_WholePipelineFDK(benchmark::State& state) {
  if (!Bench::glContext()) return state.SkipWithError("no OpenGL context");
  Bench::addShaderRepository();
  static bool const registered = (CT::Registration::registerCTFrameworkComponents(), true);
  (void)registered;
  Files& in = files(state.range(0) != 0);
  if (!in.ok) return state.SkipWithError("the input files could not be written");
  double seconds = 0;
  // Seconds and resident MiB at the end of each step, summed over the iterations.
  std::map<std::string, double> steps;
  PeakSampler peak;
  for (auto _ : state) {
    double const t0 = omp_get_wtime();
    double mark = t0;
    auto step = [&](char const* name) {
      double const now = omp_get_wtime();
      steps[std::string(name) + "_s"] += now - mark;
      steps[std::string(name) + "_MiB"] = double(residentMiB());
      mark = now;
    };
    auto stack = read(in.projections);
    auto grid = read(in.grid);
    step("read");
    auto scan = stack ? convert(*stack) : nullptr;
    stack.reset();
    step("convert");
    if (!scan || !grid) return state.SkipWithError("reading or converting failed");
    CT::ProjectionMatrixIoAlgorithm matrices(*scan);
    matrices.p_mode.setValue(CT::ProjectionMatrixIoAlgorithm::Load);
    matrices.p_path.setValue(Filesystem::Path((in.dir / "P_CV.txt").string()));
    matrices.p_matrixFormat.setValue(CT::ProjectionMatrixIoAlgorithm::OpenCV);
    matrices.compute();
    if (matrices.status() != Algorithm::Success) return state.SkipWithError("the matrices could not be loaded");
    step("matrices");
    auto recon = std::make_unique<CT::ReconstructionAlgorithm>(*scan, grid.get());
    Properties problem, solver;
    problem.setParam("problem", std::string("LeastSquaresProblem"));
    recon->configure(&problem);
    solver.setParam("solver", std::string("FDK"));
    recon->configure(&solver);
    recon->setInputsExpendable(true);
    recon->compute();
    if (recon->status() != Algorithm::Success) return state.SkipWithError("FDK failed");
    glFinish();
    step("fdk");
    // As the pipeline does: the algorithm and the data no later step reads go before the result is saved.
    auto volume = recon->takeOutput().extractFirstImage();
    recon.reset();
    scan.reset();
    grid.reset();
    if (!volume || !volume->mem(0)) return state.SkipWithError("no volume");
    step("readback");
    seconds += omp_get_wtime() - t0;
  }
  long const added = peak.added();
  peak.report(state);
  state.counters["x_stack_volume"] =
      double(added) / ((double(kFrames) * kDet * kDet + double(kVol) * kVol * kVol) * 4.0 / (1024.0 * 1024.0));
  for (auto const& [name, value] : steps)
    state.counters[name] = name.ends_with("_s") ? value / double(state.iterations()) : value;
  ratio(state, seconds);
  state.counters["GUPS"] = benchmark::Counter(double(kVol) * kVol * kVol * kFrames * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

/// FDK on a short scan held in memory, as a C-arm gives it: 360 float frames of 512 x 512 over 220 degrees (half
/// a turn plus the fan and 20 degrees) into 256^3, without (range 0 = 0) and with (1) short-scan weights, the
/// grid inside the field of view (range 1 = 5: 0.5 mm voxels) or reaching beyond it (15: 1.5 mm), where the
/// normaliser has to run, the rotation axis along the grid's z (range 2 = 0) or along its y (1: how most other
/// tools' files arrive). Counters: "x_reference", "x_unweighted" (a weighted run's time over the unweighted
/// run's on the same grid and axis, run just before it), "x_along_z" (an axis-along-y run's time over the same
/// run along z), "x_peak_along_z" (its added_MiB over that run's) and "added_MiB".
std::map<long, double>& unweightedSeconds() {
  static std::map<long, double> s;
  return s;
}
std::map<long, double>& weightedSeconds() {
  static std::map<long, double> s;
  return s;
}

// One FDK solve of `scan` into `volume` with the given redundancy weights, timed (timing resumed here) to the
// renderer's finish; negative when FDK fails.
double timedFdk(benchmark::State& state, SharedImageSet& volume, SharedImageSet& scan, int weights) {
  CT::LeastSquaresProblem problem(volume, std::make_unique<CT::GlCBCTProjector>(volume, scan), scan);
  CT::FDK fdk(problem);
  fdk.p_additionalWeights = weights;
  glFinish();
  state.ResumeTiming();
  double const t0 = omp_get_wtime();
  if (fdk.solve(nullptr) != CT::Success) return -1;
  glFinish();
  return omp_get_wtime() - t0;
}

void BM_ShortScanFDK(benchmark::State& state) {
  if (!Bench::glContext()) return state.SkipWithError("no OpenGL context");
  Bench::addShaderRepository();
  int const weights = int(state.range(0));
  double const spacing = double(state.range(1)) / 10.0;
  double seconds = 0;
  PeakSampler peak;
  for (auto _ : state) {
    state.PauseTiming();
    auto scan = Bench::coneBeamProjections(kFrames, kDet, [](std::size_t i) { return float(i % 1021) * 1e-3f; });
    auto& g = CT::ConeBeamMetadata::get(*scan)->geometry();
    g.sourceDetDistance = 1500;
    g.sourcePatDistance = 1000;
    g.detSizeX = g.detSizeY = kDet;
    g.angleRange = 220;
    for (int f = 0; f < scan->size(); ++f) scan->get(f)->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    auto volume = Bench::floatVolume(kVol, 0.f);
    volume->get(0)->setSpacing(Eigen::Vector3d::Constant(spacing), true);
    if (state.range(2) == 1) {
      // The grid's y is the world's z, the axis the scan turns about.
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      pose.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, -1, 0, 1, 0;
      volume->get(0)->setMatrixToWorld(pose);
    }
    double const s = timedFdk(state, *volume, *scan, weights);
    if (s < 0) return state.SkipWithError("FDK failed");
    seconds += s;
  }
  peak.report(state);
  ratio(state, seconds);
  double const perRun = seconds / double(state.iterations());
  long const grid = state.range(1) * 10 + state.range(2), alongZ = state.range(1) * 10;
  // The peaks of the same weights and grid along z and turned: turning must not hold a second volume. Over what
  // each run started from: the process's resident total grows with the runs before it.
  static std::map<long, double> peakAlongZ;
  long const peakKey = weights * 1000 + alongZ;
  if (state.range(2) == 0) peakAlongZ[peakKey] = state.counters["added_MiB"];
  else if (peakAlongZ[peakKey] > 0) state.counters["x_peak_along_z"] = state.counters["added_MiB"] / peakAlongZ[peakKey];
  if (weights == CT::FDK::None) unweightedSeconds()[grid] = perRun;
  else if (unweightedSeconds()[grid] > 0)
    state.counters["x_unweighted"] = perRun / unweightedSeconds()[grid];
  // The same case along z ran before it.
  if (state.range(2) == 1) {
    std::map<long, double>& along = weights == CT::FDK::None ? unweightedSeconds() : weightedSeconds();
    if (along[alongZ] > 0) state.counters["x_along_z"] = perRun / along[alongZ];
  } else if (weights != CT::FDK::None) {
    weightedSeconds()[alongZ] = perRun;
  }
  state.counters["threads"] = omp_get_max_threads();
}

// A grid large beside its frames, where the volume and not the frames sets the peak: FDK from 120 frames of
// 128^2 into 384^3 (200 mm, inside the field of view), the rotation axis along the grid's z (range 0 = 0) or its
// y (1: reconstructed turned), the result then read into memory as a save reads it. Counters: "added_MiB" and
// "x_peak_along_z" (the turned run's added_MiB over the run along z just before it; 1.0 is the goal: a turned
// grid once held a second volume on the GPU). A run after another reuses what the driver kept of the first one's
// memory (the turned run then read 36 MiB): for figures run each alone (--benchmark_filter=BM_LargeGridPeak/1).
int const kLargeGrid = Tessarin::Bench::size(384, 48), kLargeGridFrames = Tessarin::Bench::size(120, 8),
          kLargeGridDet = Tessarin::Bench::size(128, 32);

void BM_LargeGridPeak(benchmark::State& state) {
  if (!Bench::glContext()) return state.SkipWithError("no OpenGL context");
  Bench::addShaderRepository();
  static double alongZ = 0;
  long added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scan = Bench::coneBeamProjections(kLargeGridFrames, kLargeGridDet, [](std::size_t i) { return float(i % 61) * 1e-2f; });
    auto volume = Bench::floatVolume(kLargeGrid, 0.f);
    if (state.range(0) == 1) {
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      pose.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, -1, 0, 1, 0;
      volume->get(0)->setMatrixToWorld(pose);
    }
    PeakSampler peak;
    if (timedFdk(state, *volume, *scan, CT::FDK::None) < 0) return state.SkipWithError("FDK failed");
    if (!volume->mem(0)) return state.SkipWithError("no volume in memory");
    added = std::max(added, peak.added());
  }
  state.counters["added_MiB"] = double(added);
  if (state.range(0) == 0) alongZ = double(added);
  else if (alongZ > 0) state.counters["x_peak_along_z"] = double(added) / alongZ;
}

// The dental size: 400 float frames of 1024 x 768 pixels of 0.2 mm over 218 degrees (600 mm from the source,
// 400 mm to the axis), Parker weights, into 384^3 voxels of 0.2 mm, held in memory. Against the reference
// backprojection of the same size run just before it. Counters: "x_reference", "added_MiB", "x_frames_volume"
// ("added_MiB" over the frames plus the volume) and "GUPS" (voxel-views per second, to set beside 256^3's).
int const kDentalFrames = Tessarin::Bench::size(400, 8), kDentalW = Tessarin::Bench::size(1024, 64),
          kDentalH = Tessarin::Bench::size(768, 48), kDentalVol = Tessarin::Bench::size(384, 24);

double& dentalReferenceSeconds() {
  static double s = 0;
  return s;
}

void BM_DentalReferenceBackprojection(benchmark::State& state) {
  Bench::ReferenceBackprojection reference(kDentalVol, kDentalFrames, kDentalW, kDentalH);
  dentalReferenceSeconds() = Bench::secondsPerRun(state, reference);
  state.counters["threads"] = omp_get_max_threads();
}

void BM_DentalFDK(benchmark::State& state) {
  if (!Bench::glContext()) return state.SkipWithError("no OpenGL context");
  Bench::addShaderRepository();
  double const pixel = 0.2 * 1024 / kDentalW, voxel = 0.2 * 384 / kDentalVol;
  double seconds = 0;
  long added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakSampler peak;
    auto scan = std::make_unique<SharedImageSet>();
    for (int f = 0; f < kDentalFrames; ++f) {
      auto p = TypedImage<float>::create(Eigen::Vector3i(kDentalW, kDentalH, 1), 1);
      p->setSpacing(Eigen::Vector3d(pixel, pixel, 1), true);
      float* px = p->pointer();
      for (std::size_t i = 0; i < std::size_t(kDentalW) * kDentalH; ++i) px[i] = float((i + f) % 1021) * 1e-3f;
      scan->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(p))));
    }
    scan->setModalityOverride(Data::XRAY);
    scan->properties()->setParam("topDown", true);
    auto& g = scan->components().add(std::make_unique<CT::ConeBeamMetadata>())->geometry();
    g.sourceDetDistance = 600;
    g.sourcePatDistance = 400;
    g.detSizeX = pixel * kDentalW;
    g.detSizeY = pixel * kDentalH;
    g.angleRange = 218;
    g.useMatrices = false;
    auto volume = Bench::floatVolume(kDentalVol, 0.f);
    volume->get(0)->setSpacing(Eigen::Vector3d::Constant(voxel), true);
    double const s = timedFdk(state, *volume, *scan, CT::FDK::Parker);
    if (s < 0) return state.SkipWithError("FDK failed");
    seconds += s;
    added = std::max(added, peak.added());
  }
  double const perRun = seconds / double(state.iterations());
  if (dentalReferenceSeconds() > 0) state.counters["x_reference"] = perRun / dentalReferenceSeconds();
  state.counters["added_MiB"] = double(added);
  state.counters["x_frames_volume"] =
      double(added) / ((double(kDentalFrames) * kDentalW * kDentalH + std::pow(double(kDentalVol), 3)) * 4.0 /
                       (1024.0 * 1024.0));
  state.counters["GUPS"] = std::pow(double(kDentalVol), 3) * kDentalFrames * 1e-9 / perRun;
  state.counters["threads"] = omp_get_max_threads();
}

BENCHMARK(BM_ReferenceBackprojection)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadProjections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadAndConvert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WholePipelineFDK)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ShortScanFDK)
    ->Args({0, 5, 0})
    ->Args({1, 5, 0})
    ->Args({0, 15, 0})
    ->Args({1, 15, 0})
    ->Args({0, 15, 1})
    ->Args({1, 15, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK(BM_LargeGridPeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK(BM_DentalReferenceBackprojection)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DentalFDK)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
